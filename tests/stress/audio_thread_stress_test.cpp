// The library under load on the real SDL2, with SDL's own audio thread
// playing into the private PulseAudio server's four-channel sink.
//
// The game thread calls ds_haptic, ds_haptic_loop, ds_speaker_push,
// ds_set_trigger, ds_set_lightbar and ds_commit as fast as it can for a
// bounded time (a trigger changes every frame, so nearly every commit sends a
// block, and the colour, so nearly every commit sets SDL's LED); SDL's
// audio thread runs the mixer; a third thread pushes SDL_QUIT at a random
// moment, so the quit watch resets the library on that thread while the game
// thread is anywhere in an export; the main thread pumps events as a host
// does. A watchdog fails the test if it does not end within its bound.
// Afterwards the library must be in its reset state and the virtual pad must
// have got the neutral block as the last block it got.
//
// The test links the library's objects over the real platform layer, so it
// can read the library's counters for the figures it prints. Build it with
// the tsan preset to have ThreadSanitizer watch the three threads.
//
// PADBRIDGE_STRESS_SECONDS (default 3) sets the load time, PADBRIDGE_STRESS_SEED
// the moment of the quit (printed on every run, so a failure can be rerun).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <math.h>
#include <mutex>
#include <random>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <thread>
#include <vector>

#include "guest_memory.h"
#include "controller/controller.h"
#include "effects/effects.h"
#include "haptics/haptics.h"
#include "haptics/mixer.h"
#include "haptics/stream.h"
#include "host/guest.h"
#include "speaker/speaker.h"
#include "virtual_dualsense.h"

#define STRESS_EXPORTS(X)                                                                  \
    X(ds_set_trigger) X(ds_set_lightbar) X(ds_commit) X(ds_is_connected) X(ds_haptics_enable)                \
    X(ds_haptics_available) X(ds_haptic) X(ds_haptic_loop) X(ds_speaker_config)            \
    X(ds_speaker_available) X(ds_speaker_push)
#define STRESS_DECLARE(name) extern "C" void name(uint8_t *rdram, guest_context *ctx);
STRESS_EXPORTS(STRESS_DECLARE)
#undef STRESS_DECLARE

namespace {

using clock_type = std::chrono::steady_clock;

// Fails the test, from its own thread, if it is not stopped within its bound:
// a deadlock ends in a message and an abort instead of a hung ctest.
class watchdog {
public:
    watchdog(std::chrono::seconds bound, const char *what)
        : thread_([this, bound, what] {
              std::unique_lock<std::mutex> hold(mutex_);
              if (!stopped_cv_.wait_for(hold, bound, [this] { return stopped_; })) {
                  fprintf(stderr, "watchdog: %s did not end within %lld s (deadlock?)\n", what,
                          (long long)bound.count());
                  fflush(stderr);
                  abort();
              }
          })
    {
    }

    ~watchdog()
    {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stopped_ = true;
        }
        stopped_cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable stopped_cv_;
    bool stopped_ = false;
    std::thread thread_;
};

struct guest {
    guest_context regs{};
    guest_memory_block memory;

    void call(void (*fn)(uint8_t *, guest_context *), int64_t a0 = 0, int64_t a1 = 0,
              int64_t a2 = 0, int64_t a3 = 0)
    {
        regs.gpr[reg_a0] = (uint64_t)a0;
        regs.gpr[reg_a1] = (uint64_t)a1;
        regs.gpr[reg_a2] = (uint64_t)a2;
        regs.gpr[reg_a3] = (uint64_t)a3;
        fn(memory.bytes, &regs);
    }

    uint64_t query(void (*fn)(uint8_t *, guest_context *))
    {
        regs.gpr[reg_v0] = ~0ull;
        fn(memory.bytes, &regs);
        return regs.gpr[reg_v0];
    }

    // A 440 Hz stereo tone at guest address 0x80100000 onward, in the word
    // order the host keeps guest memory in.
    void write_tone(int frames)
    {
        for (int k = 0; k < frames; ++k) {
            int16_t value = (int16_t)(12000.0 * sin(2.0 * 3.14159265358979 * 440.0 * k / 48000.0));
            for (int half = 0; half < 2; ++half)
                guest_write_halfword(memory.bytes, 0x80100000u + 4u * (uint32_t)k + 2u * (uint32_t)half,
                                     value);
        }
    }
};

unsigned env_unsigned(const char *name, unsigned fallback)
{
    const char *text = getenv(name);
    return text != nullptr && *text != 0 ? (unsigned)strtoul(text, nullptr, 10) : fallback;
}

}  // namespace

TEST(stress, quit_at_a_random_moment_under_full_load)
{
    if (getenv("PULSE_SERVER") == nullptr)
        GTEST_SKIP() << "PULSE_SERVER is not set: start the private server (scripts/lib/pulse.sh)";
    const unsigned seconds = env_unsigned("PADBRIDGE_STRESS_SECONDS", 3);
    const unsigned seed = env_unsigned("PADBRIDGE_STRESS_SEED", std::random_device{}());
    printf("stress: seed %u (PADBRIDGE_STRESS_SEED=%u reruns this quit moment)\n", seed, seed);
    watchdog bound(std::chrono::seconds(seconds + 30), "the stress test");

    SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "0");
    ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER | SDL_INIT_AUDIO), 0) << SDL_GetError();
    virtual_dualsense pad;
    ASSERT_TRUE(pad.attach()) << SDL_GetError();

    guest game;
    const int batch_frames = 800;  // one 60 Hz frame of 48000 Hz audio
    game.write_tone(16 * batch_frames);

    // Up before the load starts: HD haptics and the speaker feed on one stream,
    // past the server's start-up, so that SDL's audio thread runs steadily.
    game.call(ds_haptics_enable, 1);
    game.call(ds_speaker_config, 1, 80, 0);
    auto deadline = clock_type::now() + std::chrono::seconds(10);
    while ((stream.device.load() == 0 || mixer.callback_count.load() < 16) &&
           clock_type::now() < deadline) {
        game.call(ds_commit);
        SDL_PumpEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(stream.device.load(), 0u) << "no stream on the DualSense sink";
    ASSERT_GE(mixer.callback_count.load(), 16) << "SDL's audio thread is not calling the mixer";
    const SDL_AudioDeviceID device = stream.device.load();
    pad.clear();

    std::mt19937 random(seed);
    const auto load_time = std::chrono::milliseconds(1000 * seconds);
    // Anywhere between 5 % and 95 % of the load time.
    const auto quit_after = std::chrono::microseconds(std::uniform_int_distribution<long long>(
        50000LL * seconds, 950000LL * seconds)(random));

    std::atomic<bool> game_done{false}, quit_pushing{false};
    std::atomic<bool> quit_seen_by_host{false};
    std::atomic<unsigned long long> calls{0};
    unsigned long long calls_before_quit = 0;
    int32_t buffers_before_quit = 0;
    const int32_t callbacks_before = mixer.callback_count.load();
    const int32_t batches_before = speaker.batch_count;
    const int32_t voices_before = haptics.event_count;
    const auto start = clock_type::now();
    clock_type::time_point quit_at;

    std::thread quitter([&] {
        std::this_thread::sleep_until(start + quit_after);
        quit_at = clock_type::now();
        calls_before_quit = calls.load(std::memory_order_relaxed);
        buffers_before_quit = mixer.callback_count.load() - callbacks_before;
        SDL_Event quit;
        memset(&quit, 0, sizeof quit);
        quit.type = SDL_QUIT;
        quit_pushing = true;
        SDL_PushEvent(&quit);  // SDL runs the event watches right here, on this thread
    });

    // The game thread commits as fast as it can, not once a frame: once the
    // quit is on its way it stops short of the 120 commits after which the
    // library takes the game for one that went on (50 here, 1 last frame and
    // 60 more below).
    std::thread game_thread([&] {
        for (unsigned i = 0, racing = 0; clock_type::now() - start < load_time && racing < 50; ++i) {
            racing += quit_pushing;
            game.call(ds_haptic, 3, 40 + (i % 400), 0x0140 | ((i % 3) << 8), 5 + (i % 40));
            game.call(ds_haptic_loop, i % 4, 3, 60 + (i % 200), (int64_t)(i % 101));
            game.call(ds_speaker_push, 0x80100000 + 4 * batch_frames * (i % 16), batch_frames,
                      48000);
            game.call(ds_set_trigger, 0, 1, (int64_t)(0x00FF00 | (i & 0xFF)));
            game.call(ds_set_lightbar, (int64_t)(i & 0xFF), (int64_t)((i >> 8) & 0xFF), 40, 1);
            game.call(ds_commit);
            calls.fetch_add(6, std::memory_order_relaxed);
        }
        game_done = true;
    });

    // The host's own loop on the main thread.
    while (!game_done) {
        SDL_PumpEvents();
        SDL_Event event;
        while (SDL_PollEvent(&event))
            if (event.type == SDL_QUIT)
                quit_seen_by_host = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    game_thread.join();
    quitter.join();
    // The game's last frame.
    game.call(ds_commit);
    const std::vector<uint8_t> neutral = dualsense_neutral_block();
    const led_record sdl_colour = sdl_player_colour(SDL_GameControllerGetPlayerIndex(pad.host_handle));
    wait_for_restore(pad, sdl_colour);  // what came is checked below
    const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
    const double quit_moment = std::chrono::duration<double>(quit_at - start).count();
    SDL_PumpEvents();
    SDL_Event event;
    while (SDL_PollEvent(&event))
        if (event.type == SDL_QUIT)
            quit_seen_by_host = true;

    std::vector<effects_record> seen = pad.effects_seen();
    // Figures for docs/reliability.md: the load while the stream was open
    // (up to the quit), and everything the game thread did in the bound.
    printf("stress: quit at %.3f s: %llu export calls (%.0f per second), %d buffers mixed "
           "(%.0f per second), %d batches queued, %d voices started, %zu blocks sent; "
           "%llu calls in all in %.2f s\n",
           quit_moment, calls_before_quit, (double)calls_before_quit / quit_moment,
           buffers_before_quit, buffers_before_quit / quit_moment,
           speaker.batch_count - batches_before, haptics.event_count - voices_before, seen.size(),
           calls.load(), elapsed);

    EXPECT_TRUE(quit_seen_by_host);
    EXPECT_EQ(controller.shut_down.load(), 1);
    EXPECT_EQ(stream.device.load(), 0u);
    EXPECT_EQ(game.query(ds_haptics_available), 0u);
    EXPECT_EQ(game.query(ds_speaker_available), 0u);
    EXPECT_EQ(game.query(ds_is_connected), 0u);
    EXPECT_EQ(SDL_GetAudioDeviceStatus(device), SDL_AUDIO_STOPPED);  // closed, not just paused

    // The neutral block went out, and nothing after it (a commit that raced
    // the quit sends it once more after its own block).
    int neutral_count = 0;
    for (const effects_record &record : seen)
        neutral_count += std::vector<uint8_t>(record.bytes, record.bytes + 47) == neutral;
    EXPECT_GE(neutral_count, 1);
    EXPECT_LE(neutral_count, 2);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(std::vector<uint8_t>(seen.back().bytes, seen.back().bytes + 47), neutral)
        << "a block reached the pad after the neutral one";
    for (const effects_record &record : seen)
        EXPECT_EQ(record.size, 47);
    // And SDL's player colour went last to SDL's LED state.
    std::vector<led_record> leds = pad.leds_seen();
    ASSERT_FALSE(leds.empty());
    EXPECT_TRUE(leds.back() == sdl_colour)
        << "a colour of the game's reached SDL after the reset's";

    // Both ring indices in range and the queue within its trim bound.
    int32_t queued = ring_queued(speaker_queue.write_index.load(), speaker_queue.read_index.load());
    EXPECT_GE(speaker_queue.write_index.load(), 0);
    EXPECT_LT(speaker_queue.write_index.load(), speaker_ring_size);
    EXPECT_GE(speaker_queue.read_index.load(), 0);
    EXPECT_LT(speaker_queue.read_index.load(), speaker_ring_size);
    EXPECT_LE(queued, 9600);

    // The library stays quiet afterwards, whatever the guest does, for as
    // long as the game is on its way out.
    size_t blocks = pad.effects_seen().size();
    for (int i = 0; i < 60; ++i) {
        game.call(ds_set_lightbar, i, i, i, 1);
        game.call(ds_haptics_enable, 1);
        game.call(ds_commit);
    }
    EXPECT_EQ(pad.effects_seen().size(), blocks);
    EXPECT_EQ(stream.device.load(), 0u);

    pad.detach();
    SDL_Quit();
}
