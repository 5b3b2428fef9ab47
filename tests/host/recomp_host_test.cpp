// The conformance suite against the real recomp runtime: the test mod (built
// with the mod template's flags and packed by RecompModTool with the complete
// mod.toml from docs/mod-authors.md) is loaded through the runtime's
// ModContext the way a game starts its mods, and its code runs through the
// live recompiler on a game thread of its own while the main thread pumps
// SDL's events. The real SDL2 drives SDL's virtual DualSense; the controller
// sink of the private PulseAudio server records what the stream played. The
// same suite runs on Windows: the runtime built with mingw-w64, the host and
// padbridge.dll under wine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <math.h>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "librecomp/addresses.hpp"
#include "librecomp/game.hpp"
#include "librecomp/mods.hpp"
#include "librecomp/overlays.hpp"
#include "ultramodern/ultramodern.hpp"
#include "recompiler/live_recompiler.h"

#include "capture.h"
#include "conformance_shared.h"
#include "guest_memory.h"
#include "host_files.h"
#include "virtual_dualsense.h"

// The runtime's own version, which recomp::start sets from the game's
// configuration; a mod's minimum_recomp_version is checked against it.
extern recomp::Version project_version;
// The runtime's mod context: a global, destroyed (freeing the mods' native
// libraries) by static destruction once the game's main has returned.
extern std::unique_ptr<recomp::mods::ModContext> mod_context;

namespace {

// The mod's identity as the guide's mod.toml gives it (read at configure time).
const char game_id[] = GUIDE_GAME_ID;
const char mod_id[] = GUIDE_MOD_ID;
const char mod_file[] = GUIDE_MOD_FILENAME ".nrm";
const char *const base_events[] = {"pb_frame", nullptr};

typedef std::array<uint8_t, 47> block;

// The message box a game shows when its mods fail to load, as the runtime
// words it (librecomp's recomp.cpp).
std::string message_box_text(recomp::mods::ModContext &context,
                             const std::vector<recomp::mods::ModLoadErrorDetails> &errors)
{
    std::string text = "Error loading mods:\n\n";
    for (const auto &error : errors) {
        auto details = context.get_details_for_mod(error.mod_id);
        text += details ? details->display_name : error.mod_id;
        text += ": " + recomp::mods::error_to_string(error.error);
        if (!error.error_param.empty())
            text += " (" + error.error_param + ")";
        text += "\n";
    }
    return text;
}

uint32_t read_word(const uint8_t *rdram, uint32_t guest_address)
{
    uint32_t value;
    memcpy(&value, rdram + guest_offset(guest_address), sizeof value);
    return value;
}

// The process-wide part of a game's start: once per process, and every test
// runs in a process of its own.
void start_runtime()
{
    // The flagship game's release at the time of testing; the guide's
    // minimum_recomp_version (the template's) is below it.
    project_version = recomp::Version{1, 2, 2, ""};
    N64Recomp::live_recompiler_init();
    recomp::overlays::register_base_events(base_events);
}

bool is_reset_block(const effects_record &record);

class recomp_host : public ::testing::Test {
protected:
    std::string mods_dir;
    virtual_dualsense pad;
    std::unique_ptr<recomp::mods::ModContext> context;
    uint8_t *rdram = nullptr;
    recomp_context guest{};
    std::string load_message;  // empty when the mods loaded
    std::atomic<bool> game_done{false};

    void SetUp() override
    {
        start_runtime();
        SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "0");
        ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        ASSERT_TRUE(pad.attach()) << SDL_GetError();
        mods_dir = make_temp_dir();
        ASSERT_FALSE(mods_dir.empty());
        rdram = guest_memory_map();
        ASSERT_NE(rdram, nullptr);
        // A game thread's stack in game memory, as the game gives its threads.
        guest.r29 = 0x80400000 - 0x10;
        guest.f_odd = &guest.f0.u32h;
    }

    void TearDown() override
    {
        context.reset();
        pad.detach();
        SDL_Quit();
        guest_memory_unmap(rdram);
    }

    // Puts the mod of `variant` and a library file in the mods folder.
    void install(const char *variant, const char *library)
    {
        ASSERT_TRUE(copy_file(native_path(std::string(CONFORMANCE_MODS) + "/" + variant + "/" + mod_file),
                              mods_dir + "/" + mod_file));
        if (library != nullptr)
            ASSERT_TRUE(copy_file(native_path(library), library_in_mods()));
        // Shipped beside the library, as the guide says; the runtime must
        // skip it (scan() fails the test on any error opening the folder).
        ASSERT_TRUE(copy_file(native_path(PADBRIDGE_LICENSE_PATH), mods_dir + "/LICENSE"));
    }

    std::string library_in_mods() const { return mods_dir + path_separator + library_file_name; }
    std::string log_in_mods() const { return mods_dir + path_separator + "padbridge.log"; }

    // Opens the mods folder and enables the test mod, as the game's mod menu
    // leaves it.
    void scan()
    {
        context = std::make_unique<recomp::mods::ModContext>();
        context->register_game(game_id);
        std::vector<recomp::mods::ModOpenErrorDetails> open_errors = context->scan_mod_folder(mods_dir);
        for (const auto &error : open_errors)
            ADD_FAILURE() << error.mod_path << ": " << recomp::mods::error_to_string(error.error) << " "
                          << error.error_param;
        context->enable_mod(mod_id, true, false);
    }

    // Runs `game` on a game thread of its own after loading the mods there,
    // as the runtime does; meanwhile this thread pumps SDL's events (and
    // runs `on_main` between pumps).
    void run_game(const std::function<void()> &game, const std::function<void()> &on_main = nullptr)
    {
        std::thread thread([&] {
            recomp::GameEntry entry{};
            entry.mod_game_id = game_id;
            uint32_t ram_used = 0;
            std::vector<recomp::mods::ModLoadErrorDetails> errors =
                context->load_mods(entry, rdram, recomp::mod_rdram_start, ram_used);
            if (!errors.empty())
                load_message = message_box_text(*context, errors);
            else {
                recomp::init_heap(rdram, recomp::mod_rdram_start + ram_used);
                game();
            }
            game_done = true;
        });
        while (!game_done) {
            SDL_Event event;
            while (SDL_PollEvent(&event)) {
            }
            if (on_main)
                on_main();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        thread.join();
    }

    // One frame of the game: fires the event the mod listens to, then waits
    // for the next 60 Hz tick.
    void frame(int number, int phase, int action = ACTION_NONE)
    {
        auto next = std::chrono::steady_clock::now() + std::chrono::microseconds(16667);
        guest.r4 = (gpr)(int64_t)number;
        guest.r5 = (gpr)(int64_t)phase;
        guest.r6 = (gpr)(int64_t)action;
        recomp_trigger_event(rdram, &guest, 0);
        std::this_thread::sleep_until(next);
    }

    // Runs the game with the window closed in between: `before` on the game
    // thread, then SDL_QUIT pushed on the main thread (where the runtime
    // pumps events) as the close button does, then `after` on the game
    // thread.
    void run_game_closing_the_window(const std::function<void()> &before, const std::function<void()> &after)
    {
        std::atomic<int> stage{0};  // 1: close the window; 2: closed
        run_game(
            [&] {
                before();
                stage = 1;
                while (stage != 2)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                after();
            },
            [&] {
                if (stage != 1)
                    return;
                SDL_Event quit;
                memset(&quit, 0, sizeof quit);
                quit.type = SDL_QUIT;
                SDL_PushEvent(&quit);
                stage = 2;
            });
    }

    uint32_t mailbox(int word) { return read_word(rdram, MAILBOX_ADDRESS + 4u * (uint32_t)word); }

    // What the runtime does when it drops its mods: a rescan of the mods
    // folder closes every opened mod and frees its native libraries.
    void drop_mods()
    {
        context->unload_mods();
        context->scan_mod_folder(mods_dir);
        SDL_PumpEvents();
    }

    bool pad_received(const block &expected)
    {
        for (const effects_record &record : pad.effects_seen())
            if (record.size == 47 && memcmp(record.bytes, expected.data(), 47) == 0)
                return true;
        return false;
    }

    // In the game: idle frames until the mod's stream is open (the mod turns
    // HD mode and the speaker feed on in its first frame), then half a
    // second for it to settle. False when it never opened within 10 s.
    bool play_until_stream_open(int &number)
    {
        for (int k = 0; k < 600 && (mailbox(MAILBOX_SPEAKER) != 1 || mailbox(MAILBOX_HAPTICS) != 1); ++k)
            frame(number++, PHASE_IDLE);
        if (mailbox(MAILBOX_SPEAKER) != 1 || mailbox(MAILBOX_HAPTICS) != 1)
            return false;
        for (int k = 0; k < 30; ++k)
            frame(number++, PHASE_IDLE);
        return true;
    }

    // In the game: records the controller sink from the moment the recorder
    // delivers, has the mod do `action` in one frame, then plays idle frames
    // until `done` holds for the recording (at most 10 s). Empty when the
    // recorder never delivered.
    std::vector<captured_frame> record_action(stream_capture &capture, int &number, int action,
                                              const std::function<bool(const std::vector<captured_frame> &)> &done)
    {
        std::vector<captured_frame> frames;
        if (!capture.start(mods_dir + "/segment.raw"))
            return frames;
        for (int k = 0; k < 600 && !capture.recording(); ++k)
            frame(number++, PHASE_IDLE);
        if (!capture.recording())
            return frames;
        for (int k = 0; k < 6; ++k)
            frame(number++, PHASE_IDLE);
        frame(number++, PHASE_IDLE, action);
        for (int k = 1; k <= 600; ++k) {
            frame(number++, PHASE_IDLE);
            if (k % 6 == 0 && done(capture.frames()))
                break;
        }
        frames = capture.frames();
        capture.stop();
        return frames;
    }

    // The last block the pad received, once it is the reset block; waits up
    // to 5 s for it, pumping SDL's events as the game's main thread does.
    bool pad_ends_reset()
    {
        for (int k = 0; k < 2500; ++k) {
            std::vector<effects_record> seen = pad.effects_seen();
            if (!seen.empty() && is_reset_block(seen.back()))
                return true;
            SDL_PumpEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    std::string blocks_seen()
    {
        std::string text;
        for (const effects_record &record : pad.effects_seen()) {
            char hex[4];
            for (int i = 0; i < 47; ++i) {
                snprintf(hex, sizeof hex, "%02x", record.bytes[i]);
                text += hex;
            }
            text += "\n";
        }
        return text;
    }
};

// The block of the mod's settings: the right trigger's resistance with its
// force at the mod's intensity, the speaker feed routed to the built-in
// speaker. (The lightbar colour goes through SDL's LED state.)
block steady_block()
{
    block b{};
    b[0] = 0xBC;
    b[4] = 0x7C;
    b[5] = 0x64;
    b[7] = 0x30;
    b[10] = 1;
    b[11] = TRIGGER_START;
    b[12] = TRIGGER_FORCE * EFFECT_INTENSITY / 100;
    b[21] = 5;
    return b;
}

block rumble_block()
{
    block b = steady_block();
    b[0] = 0xBF;
    b[2] = (uint8_t)((RUMBLE_RIGHT * EFFECT_INTENSITY / 100) >> 8);
    b[3] = (uint8_t)((RUMBLE_LEFT * EFFECT_INTENSITY / 100) >> 8);
    b[38] = 0x04;
    return b;
}

// The block the library sends when it resets the pad, as the tests define it
// for every suite.
bool is_reset_block(const effects_record &record)
{
    return record.size == 47 && memcmp(record.bytes, dualsense_neutral_block().data(), 47) == 0;
}

bool make_dir(const std::string &path)
{
#ifdef _WIN32
    return CreateDirectoryA(path.c_str(), nullptr) != 0;
#else
    return mkdir(path.c_str(), 0755) == 0;
#endif
}

float channel_peak(const std::vector<captured_frame> &frames, int channel)
{
    float peak = 0.0f;
    for (const captured_frame &f : frames)
        peak = fmaxf(peak, fabsf(f.channel[channel]));
    return peak;
}

// Frames from the last one with sound on `channel` to the end; the whole
// count when there is none.
size_t silent_tail(const std::vector<captured_frame> &frames, int channel)
{
    size_t k = frames.size();
    while (k > 0 && frames[k - 1].channel[channel] == 0.0f)
        --k;
    return frames.size() - k;
}

size_t sounding_frames(const std::vector<captured_frame> &frames, int channel)
{
    size_t n = 0;
    for (const captured_frame &f : frames)
        n += f.channel[channel] != 0.0f ? 1 : 0;
    return n;
}

bool has_line(const std::vector<std::string> &log, const std::string &line)
{
    for (const std::string &l : log)
        if (l == line)
            return true;
    return false;
}

std::string log_text(const std::vector<std::string> &log)
{
    std::string text = "log:\n";
    for (const std::string &line : log)
        text += "  | " + line + "\n";
    return text;
}

// The periodic statistics line, the fields the guide explains.
struct statistics {
    long callbacks = 0;
    long events = 0;
    float peak_left = 0.0f;
    float peak_right = 0.0f;
    int intensity = 0;
    long batches = 0;
};

bool parse_statistics(const std::string &line, statistics *st)
{
    return sscanf(line.c_str(), "callbacks=%ld eventos=%ld pico_esq=%f pico_dir=%f intensidade=%d | radio: lotes=%ld",
                  &st->callbacks, &st->events, &st->peak_left, &st->peak_right, &st->intensity,
                  &st->batches) == 6;
}

// The level most frames hold on both speaker channels, among positive or
// negative levels, and how many frames hold it.
struct steady_level {
    float level = 0.0f;
    size_t frames = 0;
};

steady_level most_held_level(const std::vector<captured_frame> &frames, bool positive)
{
    std::map<float, size_t> counts;
    for (const captured_frame &f : frames)
        if (f.channel[0] == f.channel[1] && (positive ? f.channel[0] > 0.0f : f.channel[0] < 0.0f))
            ++counts[f.channel[0]];
    steady_level best;
    for (const auto &entry : counts)
        if (entry.second > best.frames)
            best = {entry.first, entry.second};
    return best;
}

TEST_F(recomp_host, every_import_works_from_mod_code_and_the_library_unloads_with_the_mods)
{
    std::string why = pulse_server::unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    audio_server_lock server_lock;
#ifndef _WIN32
    setenv("SDL_AUDIODRIVER", "pulseaudio", 0);
#endif
    stream_capture capture;
    ASSERT_TRUE(capture.start(mods_dir + "/capture.raw")) << capture.error();

    install("toml", PADBRIDGE_LIBRARY_PATH);
    scan();
    for (int k = 0; k < BATCH_FRAMES; ++k) {
        guest_write_halfword(rdram, GAME_BATCH_ADDRESS + 4u * (uint32_t)k, GAME_BATCH_LEVEL);
        guest_write_halfword(rdram, GAME_BATCH_ADDRESS + 4u * (uint32_t)k + 2u, GAME_BATCH_LEVEL);
    }

    int number = 0;
    uint32_t connected_at_start = 0;
    run_game([&] {
        frame(number++, PHASE_IDLE);
        connected_at_start = mailbox(MAILBOX_CONNECTED);
        // The stream opens within a few commits; a second for it to settle,
        // and the recorder must deliver before the batches come (a busy
        // machine can take seconds to start it).
        for (int k = 0; k < 300 && mailbox(MAILBOX_SPEAKER) != 1; ++k)
            frame(number++, PHASE_IDLE);
        for (int k = 0; k < 60 || (k < 600 && !capture.recording()); ++k)
            frame(number++, PHASE_IDLE);
        for (int k = 0; k < 45; ++k)
            frame(number++, PHASE_GAME_BATCH);
        for (int k = 0; k < 30; ++k)
            frame(number++, PHASE_IDLE);
        for (int k = 0; k < 45; ++k)
            frame(number++, PHASE_OWN_BATCH);
        for (int k = 0; k < 30; ++k)
            frame(number++, PHASE_IDLE);
        frame(number++, PHASE_EXTRAS);
        for (int k = 0; k < 45; ++k)
            frame(number++, PHASE_IDLE);
    });
    ASSERT_EQ(load_message, "");

    // Results of the queries, read back from guest memory.
    EXPECT_EQ(mailbox(MAILBOX_FRAME), (uint32_t)number);
    EXPECT_EQ(connected_at_start, 1u);
    EXPECT_EQ(mailbox(MAILBOX_CONNECTED), 1u);
    EXPECT_EQ(mailbox(MAILBOX_HAPTICS), 1u);
    EXPECT_EQ(mailbox(MAILBOX_SPEAKER), 1u);
    uint32_t own = mailbox(MAILBOX_OWN_BATCH);
    EXPECT_GE(own, (uint32_t)recomp::mod_rdram_start) << std::hex << own;
    EXPECT_LT(own, 0x80000000u + (uint32_t)recomp::mem_size) << std::hex << own;

    // The blocks the pad received.
    EXPECT_TRUE(pad_received(steady_block())) << blocks_seen();
    EXPECT_TRUE(pad_received(rumble_block())) << blocks_seen();
    std::vector<led_record> leds = pad.leds_seen();
    EXPECT_EQ(leds, (std::vector<led_record>{{LIGHTBAR_RED, LIGHTBAR_GREEN, LIGHTBAR_BLUE}}));
    ASSERT_FALSE(pad.effects_seen().empty());
    {
        const effects_record &last = pad.effects_seen().back();
        EXPECT_EQ(memcmp(last.bytes, steady_block().data(), 47), 0)
            << "the rumble has ended: the block is back to the settings\n" << blocks_seen();
    }

    // Both batches reached the controller sink: the game's from game memory
    // and the mod's from its own memory, each at its own level. 45 batches
    // of each were pushed; a busy machine may lose some to a late audio
    // thread, but only these batches carry these exact levels.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<captured_frame> frames = capture.frames();
    const float game_level = (float)GAME_BATCH_LEVEL / 32768.0f;
    const float own_level = (float)OWN_BATCH_LEVEL / 32768.0f;
    const steady_level game = most_held_level(frames, game_level > 0.0f);
    const steady_level own_batch = most_held_level(frames, own_level > 0.0f);
    EXPECT_GT(game.frames, (size_t)(10 * BATCH_FRAMES)) << frames.size() << " frames recorded";
    EXPECT_GT(own_batch.frames, (size_t)(10 * BATCH_FRAMES)) << frames.size() << " frames recorded";
    // Full level, or the fronts normalised by a PulseAudio server that remixes
    // the 5.1 stream into the 4.0 sink; the same gain for both batches.
    const float gain = game.level / game_level;
    if (pulse_server::normalises_fronts())
        EXPECT_NEAR(gain, 2.0f / 3.0f, 0.05f);
    else
        EXPECT_EQ(gain, 1.0f);
    EXPECT_NEAR(own_batch.level, own_level * gain, 1e-6f);
    // No voice played: the feed never reaches the actuators.
    EXPECT_EQ(channel_peak(frames, 2), 0.0f) << "the speaker feed leaks into the left actuator";
    EXPECT_EQ(channel_peak(frames, 3), 0.0f) << "the speaker feed leaks into the right actuator";

    // The log beside the library tells the same story, as the guide reads it.
    std::vector<std::string> log = log_messages_in(log_in_mods());
    EXPECT_TRUE(has_line(log, "modo de vibracao: HD")) << log_text(log);
    EXPECT_TRUE(has_line(log, "radio: ligado, volume 100, saida alto-falante")) << log_text(log);
    EXPECT_TRUE(has_line(log, "HD ATIVO no dispositivo '" + controller_sink_name() + "'")) << log_text(log);
    // A statistics line while the batches came: the feed took them, no voice
    // started, the intensity is the mod's.
    bool batches_counted = false;
    for (const std::string &line : log) {
        statistics st;
        if (parse_statistics(line, &st) && st.batches > 0) {
            batches_counted = true;
            EXPECT_EQ(st.events, 0) << line;
            EXPECT_EQ(st.intensity, EFFECT_INTENSITY) << line;
            EXPECT_EQ(st.peak_left, 0.0f) << line;
            EXPECT_EQ(st.peak_right, 0.0f) << line;
        }
    }
    EXPECT_TRUE(batches_counted) << "no statistics line counted the batches\n" << log_text(log);

    // The runtime drops its mods: the library unloads, frees the trigger and
    // gives SDL's player colour back.
    size_t before = pad.effects_seen().size();
    drop_mods();
    std::vector<effects_record> after = pad.effects_seen();
    ASSERT_GT(after.size(), before) << "no block when the library unloaded";
    EXPECT_TRUE(is_reset_block(after.back())) << blocks_seen();
    leds = pad.leds_seen();
    ASSERT_EQ(leds.size(), 2u);
    EXPECT_TRUE(leds.back() == sdl_player_colour(SDL_GameControllerGetPlayerIndex(pad.host_handle)));
    capture.stop();
}

// A mod folder mod (mod.json with the manifest in its JSON form) loads and
// runs the same way.
TEST_F(recomp_host, a_folder_mod_with_the_json_manifest_binds_every_import)
{
    ASSERT_TRUE(make_dir(mods_dir + "/" + mod_id));
    for (const char *file : {"mod.json", "mod_binary.bin", "mod_syms.bin"})
        ASSERT_TRUE(copy_file(native_path(std::string(CONFORMANCE_MODS) + "/folder/" + file),
                              mods_dir + "/" + mod_id + "/" + file));
    ASSERT_TRUE(copy_file(native_path(PADBRIDGE_LIBRARY_PATH), library_in_mods()));
    scan();
    run_game([&] {
        for (int k = 0; k < 5; ++k)
            frame(k, PHASE_IDLE);
    });
    ASSERT_EQ(load_message, "");
    EXPECT_EQ(mailbox(MAILBOX_FRAME), 5u);
    EXPECT_EQ(mailbox(MAILBOX_CONNECTED), 1u);
    EXPECT_TRUE(pad.effects_seen().size() >= 1u);
}

// Each voice and each loop plays on its own actuator and nowhere else, and
// the speaker pair stays silent while nothing is pushed: a swapped side or
// haptics leaking into the speaker fail here.
TEST_F(recomp_host, each_voice_and_loop_plays_on_its_own_actuator_alone)
{
    std::string why = pulse_server::unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    audio_server_lock server_lock;
    stream_capture capture;
    install("toml", PADBRIDGE_LIBRARY_PATH);
    scan();

    const int left = 2, right = 3;
    auto played_out = [](int channel) {
        return [channel](const std::vector<captured_frame> &f) {
            return sounding_frames(f, channel) > 0 && silent_tail(f, channel) > 4800;
        };
    };
    auto held = [](int channel) {
        return [channel](const std::vector<captured_frame> &f) { return sounding_frames(f, channel) > 9600; };
    };
    bool opened = false;
    std::vector<captured_frame> voice_left, voice_right, loop_left, loop_right;
    int number = 0;
    run_game([&] {
        opened = play_until_stream_open(number);
        if (!opened)
            return;
        voice_left = record_action(capture, number, ACTION_VOICE_LEFT, played_out(left));
        voice_right = record_action(capture, number, ACTION_VOICE_RIGHT, played_out(right));
        loop_left = record_action(capture, number, ACTION_LOOP_LEFT, held(left));
        frame(number++, PHASE_IDLE, ACTION_LOOP_STOP);
        for (int k = 0; k < 30; ++k)
            frame(number++, PHASE_IDLE);
        loop_right = record_action(capture, number, ACTION_LOOP_RIGHT, held(right));
        frame(number++, PHASE_IDLE, ACTION_LOOP_STOP);
        for (int k = 0; k < 150; ++k)  // one more statistics line
            frame(number++, PHASE_IDLE);
    });
    ASSERT_EQ(load_message, "");
    ASSERT_TRUE(opened) << log_text(log_messages_in(log_in_mods()));

    // The mod's amplitudes at its intensity.
    const float voice_level = (float)(VOICE_PERCENT * EFFECT_INTENSITY / 100) / 100.0f;
    const float loop_level = (float)(LOOP_PERCENT * EFFECT_INTENSITY / 100) / 100.0f;
    struct segment {
        const char *name;
        const std::vector<captured_frame> &frames;
        int channel;
        float level;
    } segments[] = {
        {"left voice", voice_left, left, voice_level},
        {"right voice", voice_right, right, voice_level},
        {"left loop", loop_left, left, loop_level},
        {"right loop", loop_right, right, loop_level},
    };
    for (const segment &seg : segments) {
        ASSERT_FALSE(seg.frames.empty()) << seg.name << ": the recorder never delivered";
        EXPECT_NEAR(channel_peak(seg.frames, seg.channel), seg.level, 0.02f) << seg.name;
        EXPECT_EQ(channel_peak(seg.frames, seg.channel == left ? right : left), 0.0f)
            << seg.name << " reached the other actuator";
        EXPECT_EQ(channel_peak(seg.frames, 0), 0.0f) << seg.name << " reached the speaker";
        EXPECT_EQ(channel_peak(seg.frames, 1), 0.0f) << seg.name << " reached the speaker";
    }

    // The log counts the two voices since the start and saw both sides.
    std::vector<std::string> log = log_messages_in(log_in_mods());
    statistics last;
    float peak_left = 0.0f, peak_right = 0.0f;
    for (const std::string &line : log) {
        statistics st;
        if (parse_statistics(line, &st)) {
            last = st;
            peak_left = fmaxf(peak_left, st.peak_left);
            peak_right = fmaxf(peak_right, st.peak_right);
        }
    }
    EXPECT_EQ(last.events, 2) << log_text(log);
    EXPECT_NEAR(peak_left, voice_level, 0.02f) << log_text(log);
    EXPECT_NEAR(peak_right, voice_level, 0.02f) << log_text(log);
}

// What the mod turns off or routes elsewhere reaches the pad, the queries
// follow, and the log says what the guide says it says.
TEST_F(recomp_host, headphone_routing_release_and_switching_off_reach_the_pad_and_the_queries)
{
    std::string why = pulse_server::unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    audio_server_lock server_lock;
    install("toml", PADBRIDGE_LIBRARY_PATH);
    scan();
    int number = 0;
    bool opened = false;
    uint32_t haptics_after = 2, speaker_after = 2, connected_after = 2;
    run_game([&] {
        opened = play_until_stream_open(number);
        if (!opened)
            return;
        frame(number++, PHASE_IDLE, ACTION_HEADPHONE);
        frame(number++, PHASE_IDLE, ACTION_RELEASE);
        frame(number++, PHASE_IDLE, ACTION_WEAK_RUMBLE);
        for (int k = 0; k < 30; ++k)  // the rumble runs out
            frame(number++, PHASE_IDLE);
        frame(number++, PHASE_IDLE, ACTION_ALL_OFF);
        for (int k = 0; k < 5; ++k)
            frame(number++, PHASE_IDLE);
        haptics_after = mailbox(MAILBOX_HAPTICS);
        speaker_after = mailbox(MAILBOX_SPEAKER);
        connected_after = mailbox(MAILBOX_CONNECTED);
    });
    ASSERT_EQ(load_message, "");
    std::vector<std::string> log = log_messages_in(log_in_mods());
    ASSERT_TRUE(opened) << "the stream never opened (a sound server with the controller sink is needed)\n"
                        << log_text(log);

    block headphone = steady_block();
    headphone[7] = 0x00;
    EXPECT_TRUE(pad_received(headphone)) << "the feed routed to the headphone jack\n" << blocks_seen();
    // The lightbar released: SDL's colour for the pad's player is back.
    std::vector<led_record> leds = pad.leds_seen();
    ASSERT_FALSE(leds.empty());
    EXPECT_TRUE(leds.back() == sdl_player_colour(SDL_GameControllerGetPlayerIndex(pad.host_handle)))
        << "the mod's colour stayed after the release";
    ASSERT_FALSE(pad.effects_seen().empty());
    EXPECT_EQ(pad.effects_seen().back().bytes[0] & 0xB0, 0) << "the feed's routing is still on\n" << blocks_seen();

    EXPECT_EQ(haptics_after, 0u) << "ds_haptics_available after HD mode off";
    EXPECT_EQ(speaker_after, 0u) << "ds_speaker_available after the feed off";
    EXPECT_EQ(connected_after, 1u);

    EXPECT_TRUE(has_line(log, "radio: ligado, volume 100, saida fone")) << log_text(log);
    EXPECT_TRUE(has_line(log, "rumble com forcas 127 e 64: abaixo de 256 os motores ficam parados (use 256..65535)"))
        << log_text(log);
    EXPECT_TRUE(has_line(log, "modo de vibracao: Simples")) << log_text(log);
    EXPECT_TRUE(has_line(log, "radio: desligado, volume 100, saida alto-falante")) << log_text(log);
}

// The player closes the game's window while the runtime runs: SDL_QUIT on the
// main thread, which pumps the events, while the game thread goes on for a
// few frames before it ends; then the runtime drops its mods. The pad's last
// block is the library's reset block.
TEST_F(recomp_host, a_quit_through_sdl_while_the_game_runs_leaves_the_pad_reset)
{
    // With a sound server the stream is open when the quit comes.
    const bool audio = pulse_server::unavailable().empty();
    std::unique_ptr<audio_server_lock> server_lock(audio ? new audio_server_lock : nullptr);
    install("toml", PADBRIDGE_LIBRARY_PATH);
    scan();
    int number = 0;
    bool opened = false;
    run_game_closing_the_window(
        [&] {
            if (audio)
                opened = play_until_stream_open(number);
            else
                for (int k = 0; k < 30; ++k)
                    frame(number++, PHASE_IDLE);
            for (int k = 0; k < 5; ++k)
                frame(number++, PHASE_EXTRAS);  // a rumble running when the quit comes
        },
        [&] {
            for (int k = 0; k < 10; ++k)
                frame(number++, PHASE_IDLE);
        });
    ASSERT_EQ(load_message, "");
    EXPECT_TRUE(pad_received(rumble_block())) << blocks_seen();
    EXPECT_TRUE(pad_ends_reset()) << blocks_seen() << log_text(log_messages_in(log_in_mods()))
                                  << (opened || !audio ? "" : "(the stream never opened)\n");
    drop_mods();
    ASSERT_FALSE(pad.effects_seen().empty());
    EXPECT_TRUE(is_reset_block(pad.effects_seen().back())) << "after the unload\n" << blocks_seen();
}

std::string hex_of(const std::vector<uint8_t> &bytes)
{
    std::string text;
    char two[4];
    for (uint8_t b : bytes) {
        snprintf(two, sizeof two, "%02x", b);
        text += two;
    }
    return text;
}

// The window is closed: SDL_QUIT arrives on the main thread, where the
// runtime pumps events, and the game asks whether to quit; the player says
// no and the game goes on. The pad is reset at once; two seconds of frames
// later the library is back with the mod's settings.
TEST_F(recomp_host, a_window_close_the_player_cancels_resets_the_pad_then_the_library_comes_back)
{
    install("toml", PADBRIDGE_LIBRARY_PATH);
    scan();
    uint32_t connected_after_close = ~0u;
    size_t blocks_before_close = 0;
    int number = 0;
    run_game_closing_the_window(
        [&] {
            for (int k = 0; k < 30; ++k)
                frame(number++, PHASE_IDLE);
            blocks_before_close = pad.effects_seen().size();
        },
        [&] {
            frame(number++, PHASE_IDLE);
            connected_after_close = mailbox(MAILBOX_CONNECTED);
            for (int k = 0; k < 130; ++k)
                frame(number++, PHASE_IDLE);
        });
    ASSERT_EQ(load_message, "");
    EXPECT_EQ(connected_after_close, 0u);
    EXPECT_EQ(mailbox(MAILBOX_CONNECTED), 1u) << "the library did not come back";
    std::vector<effects_record> seen = pad.effects_seen();
    ASSERT_GT(seen.size(), blocks_before_close + 1) << blocks_seen();
    EXPECT_EQ(memcmp(seen[blocks_before_close].bytes, dualsense_neutral_block().data(), 47), 0)
        << "the close reset the pad first\n" << blocks_seen();
    const effects_record &last = seen.back();
    EXPECT_EQ(last.bytes[10], 1) << "the mod's trigger is back\n" << blocks_seen();
    std::vector<led_record> leds = pad.leds_seen();
    ASSERT_GE(leds.size(), 3u) << "the mod's colour, SDL's at the close, the mod's again";
    EXPECT_TRUE(leds.back() == (led_record{LIGHTBAR_RED, LIGHTBAR_GREEN, LIGHTBAR_BLUE}));
    std::string log = read_file(mods_dir + "/padbridge.log");
    EXPECT_NE(log.find("o jogo continuou depois do pedido de saida (SDL_QUIT): controle religado"),
              std::string::npos)
        << log;
}

// The game's own Quit (a menu entry calling the runtime's quit) sends no
// SDL_QUIT: the game thread ends, main returns, and static destruction
// frees the mods' native libraries while SDL and the pad are still up. The
// unload resets the pad.
TEST_F(recomp_host, the_runtimes_own_quit_resets_the_pad_when_the_libraries_are_freed_at_exit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string record = exit_record_path(mods_dir + "/effects-at-exit.txt");
    install("toml", PADBRIDGE_LIBRARY_PATH);
    scan();
    EXPECT_EXIT(
        {
            int number = 0;
            run_game([&] {
                for (int k = 0; k < 30; ++k)
                    frame(number++, PHASE_IDLE);
                ultramodern::quit();
            });
            pad.record_path = record;
            mod_context = std::move(context);
            fflush(stdout);
            exit(0);  // as main returning: static destruction follows
        },
        ::testing::ExitedWithCode(0), "");
    std::string seen = read_file(record);
    EXPECT_EQ(seen, hex_of(dualsense_neutral_block()) + "\n");
}

// Each fault fails the whole mod with the runtime's error box, and none of
// the mod's code runs.
struct load_failure {
    const char *name;
    const char *why;
    const char *variant;
    const char *library;  // null: no library file in the mods folder
    const char *message;
};

#ifdef _WIN32
#define LIBRARY_FILE "padbridge.dll"
#define LIBRARY_EXTENSION ".dll"
#else
#define LIBRARY_FILE "padbridge.so"
#define LIBRARY_EXTENSION ".so"
#endif
// The first padbridge function in the test mod's list of imports.
#define FIRST_IMPORT "ds_set_intensity"
#define MOD_CODE_FAILURE GUIDE_DISPLAY_NAME ": Failed to load mod code "

const load_failure failures[] = {
    {"unlisted_import", "a call to an import the manifest does not list", "unlisted", PADBRIDGE_LIBRARY_PATH,
     MOD_CODE_FAILURE "(Imported function not found:.:ds_speaker_push)"},
    {"unknown_name", "a listed name the library does not export", "unknown_name", PADBRIDGE_LIBRARY_PATH,
     MOD_CODE_FAILURE "(Failed to find native export:padbridge:ds_set_color)"},
    {"wrong_version", "a library whose version word is not 1", "toml", CONFORMANCE_WRONG_VERSION_LIBRARY,
     MOD_CODE_FAILURE "(Mod DLL has an unsupported API version:" LIBRARY_FILE ":2)"},
    {"missing_file", "no library file beside the mod", "toml", nullptr,
     MOD_CODE_FAILURE "(Failed to load mod library:" LIBRARY_FILE ")"},
    // The two manifest mistakes the guide warns about. The entry pasted at
    // the end of the template's file lands in [inputs], which RecompModTool
    // ignores: the mod has no native library, and the first of its imports
    // (as RecompModTool lists them) is not found.
    {"entry_under_inputs", "the native_libraries entry under [inputs]", "under_inputs", PADBRIDGE_LIBRARY_PATH,
     MOD_CODE_FAILURE "(Imported function not found:.:" FIRST_IMPORT ")"},
    {"name_with_extension", "the library's file name, extension included, as its name", "with_extension",
     PADBRIDGE_LIBRARY_PATH, MOD_CODE_FAILURE "(Failed to load mod library:" LIBRARY_FILE LIBRARY_EXTENSION ")"},
};

void PrintTo(const load_failure &c, std::ostream *out)
{
    *out << c.name;
}

class recomp_host_failure : public recomp_host, public ::testing::WithParamInterface<load_failure> {};

TEST_P(recomp_host_failure, fails_the_whole_mod_with_the_runtime_message)
{
    const load_failure &c = GetParam();
    install(c.variant, c.library);
    scan();
    bool ran = false;
    run_game([&] { ran = true; });
    EXPECT_FALSE(ran) << c.why;
    EXPECT_EQ(load_message, std::string("Error loading mods:\n\n") + c.message + "\n") << c.why;
    EXPECT_EQ(mailbox(MAILBOX_FRAME), 0u) << "mod code ran";
}

std::string failure_name(const ::testing::TestParamInfo<load_failure> &info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(cases, recomp_host_failure, ::testing::ValuesIn(failures), failure_name);

}  // namespace
