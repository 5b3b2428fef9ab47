// HD haptics against the real SDL2 and a private PulseAudio server: the
// stream opens on the controller's sink, voices and loops reach their
// channels, and a sink that goes away is noticed and found again.
#include "integration_fixture.h"

#include "capture.h"
#include "../../src/platform/platform.h"

#include <atomic>
#include <thread>

#include <chrono>
#include <math.h>
#include <memory>

static const std::string controller_sink = controller_sink_name();

static bool starts_with(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

static float channel_peak(const std::vector<captured_frame> &frames, int channel, size_t from = 0,
                          size_t to = (size_t)-1)
{
    float peak = 0.0f;
    for (size_t k = from; k < frames.size() && k < to; ++k)
        peak = fmaxf(peak, fabsf(frames[k].channel[channel]));
    return peak;
}

class hd_audio : public audio_integration {
protected:
    void commit_for_ms(int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            host.call(host.ds_commit);
            pause_ms(10);
        }
    }

    int count_messages(const std::string &prefix) const
    {
        int n = 0;
        for (const std::string &line : log_messages())
            n += starts_with(line, prefix);
        return n;
    }

    // HD mode on: the first commit that wants a stream attempts at once.
    void open_hd_stream()
    {
        host.call(host.ds_haptics_enable, 1);
        host.call(host.ds_commit);
        ASSERT_TRUE(log_has(std::string("HD ATIVO no dispositivo '") + controller_sink + "'"))
            << log_dump();
    }

    // Records the sink from now on; returns once the recorder delivers.
    void start_capture()
    {
        ASSERT_TRUE(capture.start(dir + "/ds4.raw")) << capture.error();
        ASSERT_TRUE(commit_until([&] { return capture.recording(); }, 500))
            << "the recorder delivered nothing";
    }

    // Commits until the recording so far satisfies `done` (looked at every
    // few commits), at most `limit` commits; returns what was recorded.
    template <class Done>
    std::vector<captured_frame> record_until(Done done, int limit)
    {
        std::vector<captured_frame> frames;
        for (int i = 0; i < limit; i += 5) {
            frames = capture.frames();
            if (done(frames))
                break;
            for (int k = 0; k < 5; ++k) {
                host.call(host.ds_commit);
                pause_ms(10);
            }
        }
        return frames;
    }
};

static const size_t none = (size_t)-1;

// Index of the last frame whose `channel` is not 0, or `none`.
static size_t last_sound(const std::vector<captured_frame> &frames, int channel)
{
    for (size_t k = frames.size(); k > 0; --k)
        if (frames[k - 1].channel[channel] != 0.0f)
            return k - 1;
    return none;
}

// Index of the first frame at or after `from` whose `channel` reaches `level`.
static size_t first_at(const std::vector<captured_frame> &frames, int channel, float level,
                       size_t from = 0)
{
    for (size_t k = from; k < frames.size(); ++k)
        if (fabsf(frames[k].channel[channel]) >= level)
            return k;
    return none;
}

TEST_F(hd_audio, hd_mode_opens_the_stream_on_the_controller_sink)
{
    host.regs.gpr[host_v0] = ~0ull;
    EXPECT_EQ(host.query(host.ds_haptics_available), 0u);
    ASSERT_NO_FATAL_FAILURE(open_hd_stream());
    EXPECT_EQ(host.query(host.ds_haptics_available), 1u);

    std::vector<std::string> lines = log_messages();
    EXPECT_TRUE(log_has("audio do SDL nao estava iniciado; iniciando")) << log_dump();
    // Under SDL's pulseaudio driver the stream has SDL's 5.1 layout, which the
    // server maps onto the 4.0 sink by channel name.
    const char *driver = SDL_GetCurrentAudioDriver();
    ASSERT_NE(driver, nullptr);
    const std::string channels = strcmp(driver, "pulseaudio") == 0 ? "6" : "4";
    int listed = -1;
    bool controller_listed = false, opened = false;
    for (const std::string &line : lines) {
        if (starts_with(line, "dispositivos de saida vistos pelo SDL: "))
            listed = atoi(line.c_str() + strlen("dispositivos de saida vistos pelo SDL: "));
        if (starts_with(line, "  [") && line.find("] ") != std::string::npos &&
            line.substr(line.find("] ") + 2) == controller_sink)
            controller_listed = true;
        if (starts_with(line, std::string("  abrir '") + controller_sink + "' -> dev=") &&
            line.find(" canais=" + channels + " freq=48000 formato=0x8120 amostras=") != std::string::npos)
            opened = true;
    }
    EXPECT_GE(listed, 2) << log_dump();
    EXPECT_TRUE(controller_listed) << log_dump();
    EXPECT_TRUE(opened) << log_dump();

    // SDL's audio thread runs the mixer: a statistics line (one every 120
    // playing commits) comes to count its calls.
    auto mixer_counted = [&] {
        for (const std::string &line : log_messages())
            if (starts_with(line, "callbacks=") && atol(line.c_str() + strlen("callbacks=")) > 0)
                return true;
        return false;
    };
    EXPECT_TRUE(commit_until(mixer_counted, 10 * 120 + 10)) << log_dump();
    EXPECT_EQ(count_messages("stream HD parou"), 0) << log_dump();
}

TEST_F(hd_audio, left_voice_plays_on_channel_3_alone)
{
    ASSERT_NO_FATAL_FAILURE(open_hd_stream());
    commit_for_ms(200);
    ASSERT_NO_FATAL_FAILURE(start_capture());
    commit_for_ms(100);
    host.call(host.ds_haptic, 1, 150, 100, 300);  // decaying sine at full level, 300 ms
    // Until the voice has played out and 100 ms of silence follow it.
    std::vector<captured_frame> frames = record_until(
        [](const std::vector<captured_frame> &f) {
            size_t last = last_sound(f, 2);
            return last != none && f.size() - last > 4800;
        },
        1000);
    capture.stop();
    ASSERT_NE(last_sound(frames, 2), none) << "nothing reached channel 3";

    float left = channel_peak(frames, 2);
    EXPECT_GT(left, 0.9f) << "the voice did not reach channel 3 at its level";
    EXPECT_LE(left, 1.0f);
    EXPECT_EQ(channel_peak(frames, 3), 0.0f) << "channel 4 carries the right actuator only";
    EXPECT_EQ(channel_peak(frames, 0), 0.0f);
    EXPECT_EQ(channel_peak(frames, 1), 0.0f);
    // It ran out well before the recording ended.
    EXPECT_EQ(channel_peak(frames, 2, frames.size() - 4800), 0.0f);
}

TEST_F(hd_audio, loop_glides_in_and_out)
{
    ASSERT_NO_FATAL_FAILURE(open_hd_stream());
    commit_for_ms(200);
    ASSERT_NO_FATAL_FAILURE(start_capture());
    commit_for_ms(100);
    host.call(host.ds_haptic_loop, 0, 2, 200, 80);
    // Up to its level, and 200 ms more there.
    std::vector<captured_frame> frames = record_until(
        [](const std::vector<captured_frame> &f) {
            size_t full = first_at(f, 3, 0.78f);
            return full != none && f.size() - full > 9600;
        },
        1000);
    ASSERT_NE(first_at(frames, 3, 0.78f), none) << "the loop never reached its level";
    size_t stopped_at = frames.size();
    host.call(host.ds_haptic_loop, 0, 2, 200, 0);
    // Until it has gone silent and 100 ms of silence follow.
    frames = record_until(
        [&](const std::vector<captured_frame> &f) {
            size_t last = last_sound(f, 3);
            return last != none && last > stopped_at && f.size() - last > 4800;
        },
        1000);
    capture.stop();

    EXPECT_EQ(channel_peak(frames, 2), 0.0f) << "the loop is on the right only";
    float level = channel_peak(frames, 3);
    EXPECT_GT(level, 0.75f);
    EXPECT_LE(level, 0.8f + 1e-6f);

    // In: its first 5 ms stay far below the level (a jump would reach it
    // within one period of 240 frames).
    size_t onset = first_at(frames, 3, 1e-9f);
    ASSERT_NE(onset, none);
    EXPECT_LT(channel_peak(frames, 3, onset, onset + 240), 0.5f * level) << "the loop did not glide in";

    // Out: from its last frame near the level to silence takes tens of
    // milliseconds, not one period.
    size_t last_loud = none;
    for (size_t k = 0; k < frames.size(); ++k)
        if (fabsf(frames[k].channel[3]) >= 0.9f * level)
            last_loud = k;
    size_t last = last_sound(frames, 3);
    ASSERT_NE(last, none);
    EXPECT_GT(last - last_loud, 1200u) << "the loop did not glide out";
    // Once below the threshold it is silenced for good.
    EXPECT_EQ(channel_peak(frames, 3, frames.size() - 4800), 0.0f) << "the loop did not fall silent";
}

// Puts the controller's sink back as pulse_load_sinks makes it (before the
// PC's own output, so SDL lists it first) if a test leaves early.
class sink_restorer {
public:
    pulse_module controller, board;
    bool have_board = false;
    bool controller_gone = false;

    bool take()
    {
        have_board = pulse_server::sink_module("board", &board);
        return pulse_server::sink_module("ds4", &controller);
    }

    bool restore()
    {
        if (!controller_gone)
            return true;
        // The controller sink comes back before the board's is cycled behind
        // it: the server keeps a sink all along (SDL3's pulseaudio driver
        // crashes on a server without a default sink).
        bool ok = pulse_server::load(controller);
        if (have_board) {
            pulse_module current;
            if (pulse_server::sink_module("board", &current))
                pulse_server::unload(current);
            ok = pulse_server::load(board) && ok;
        }
        controller_gone = !ok;
        return ok;
    }

    ~sink_restorer() { restore(); }
};

TEST_F(hd_audio, lost_sink_closes_the_stream_and_its_return_reopens_it)
{
    if (!pulse_server::can_reload())
        GTEST_SKIP() << "this host cannot reload the server's sinks";
    // The host lists audio devices below, so it runs audio of its own: the
    // library's reference goes with its stream.
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
    sink_restorer sinks;
    ASSERT_TRUE(sinks.take());
    ASSERT_NO_FATAL_FAILURE(open_hd_stream());
    commit_for_ms(200);
    ASSERT_EQ(count_messages("HD ATIVO"), 1);

    ASSERT_TRUE(pulse_server::unload(sinks.controller));
    sinks.controller_gone = true;
    ASSERT_TRUE(commit_until([&] { return count_messages("stream HD parou (") > 0; }, 1000))
        << "the lost sink was not noticed\n" << log_dump();
    // SDL2 stops a lost device; over SDL3 it keeps playing silence and only
    // the removal event tells.
    std::string stopped;
    for (const std::string &line : log_messages())
        if (starts_with(line, "stream HD parou ("))
            stopped = line;
    if (starts_with(stopped, "stream HD parou (status ")) {
        int status = atoi(stopped.c_str() + strlen("stream HD parou (status "));
        EXPECT_NE(status, (int)SDL_AUDIO_PLAYING) << stopped;
        EXPECT_EQ(stopped, "stream HD parou (status " + std::to_string(status) + "); fechando");
    } else {
        EXPECT_EQ(stopped, "stream HD parou (dispositivo removido); fechando");
    }
    host.regs.gpr[host_v0] = ~0ull;
    EXPECT_EQ(host.query(host.ds_haptics_available), 0u);

    // The sink comes back; commits wait until this process's SDL lists it
    // first. SDL may number a name it has seen before: "... (2)".
    ASSERT_TRUE(sinks.restore());
    auto listed_first = [] {
        const char *name = SDL_GetNumAudioDevices(0) > 0 ? SDL_GetAudioDeviceName(0, 0) : nullptr;
        return name != nullptr && starts_with(name, controller_sink);
    };
    bool listed = false;
    for (int i = 0; i < 500 && !listed; ++i) {
        listed = listed_first();
        if (!listed)
            pause_ms(10);
    }
    std::string seen;
    for (int i = 0; i < SDL_GetNumAudioDevices(0); ++i) {
        const char *name = SDL_GetAudioDeviceName(i, 0);
        seen += std::string(" '") + (name != nullptr ? name : "(null)") + "'";
    }
    ASSERT_TRUE(listed) << "SDL did not list the sink first again; it lists" << seen;

    // Attempts come every 121 commits while none is open.
    ASSERT_TRUE(commit_until([&] { return count_messages("HD ATIVO") == 2; }, 2 * 121 + 10))
        << log_dump();
    EXPECT_TRUE(starts_with(log_messages().back(),
                            std::string("HD ATIVO no dispositivo '") + controller_sink))
        << log_dump();
    EXPECT_EQ(host.query(host.ds_haptics_available), 1u);
    commit_for_ms(200);
    EXPECT_EQ(count_messages("stream HD parou"), 1) << log_dump();
}

// The host frees the library while SDL's audio thread is running the mixer:
// the unload must return (on Windows closing the device there would wait for
// a thread that needs the loader lock), leave the pad neutral once, and SDL
// must go on pumping events without calling into the freed code.
TEST_F(hd_audio, unload_with_the_stream_playing_returns_and_leaves_the_pad_neutral)
{
    ASSERT_NO_FATAL_FAILURE(open_hd_stream());
    host.call(host.ds_haptic_loop, 0, 3, 120, 80);
    commit_for_ms(300);
    pad.clear();

    std::atomic<bool> returned{false};
    std::thread unloader([&] {
        host.unload();
        returned = true;
    });
    for (int waited = 0; waited < 10000 && !returned; waited += 10)
        pause_ms(10);
    if (!returned) {
        ADD_FAILURE() << "unloading the library did not return within 10 s";
        fflush(stdout);
        _Exit(1);  // the unloading thread is stuck for good
    }
    unloader.join();

    // HD alone sets nothing in the block: nothing to restore.
    EXPECT_TRUE(pad.effects_seen().empty());
    for (int i = 0; i < 20; ++i) {
        SDL_Event event;
        memset(&event, 0, sizeof event);
        event.type = i % 2 ? SDL_QUIT : SDL_KEYDOWN;
        SDL_PushEvent(&event);
        SDL_PumpEvents();
        pause_ms(10);
    }
    EXPECT_TRUE(pad.effects_seen().empty());
}

// A host whose shutdown quits input first and keeps its own audio up, then
// frees the library: the stream must stop with the unload even though the
// controller part has nothing left to do, or SDL's audio thread calls the
// mixer in unmapped code.
TEST_F(hd_audio, unload_after_the_host_quit_input_stops_the_stream)
{
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();  // the game's own audio
    ASSERT_NO_FATAL_FAILURE(open_hd_stream());
    ASSERT_NO_FATAL_FAILURE(start_capture());  // keeps the stream flowing
    host.call(host.ds_haptic_loop, 0, 3, 120, 80);
    commit_for_ms(200);
    pad.clear();

    SDL_GameControllerClose(pad.host_handle);
    pad.host_handle = nullptr;
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    pad.instance = -1;  // SDL took the virtual pad down with its joysticks
    ASSERT_EQ(SDL_WasInit(SDL_INIT_GAMECONTROLLER), 0u);
    ASSERT_NE(SDL_WasInit(SDL_INIT_AUDIO), 0u);

    ASSERT_TRUE(host.unload());
    // SDL's audio thread would call the mixer every few milliseconds.
    for (int i = 0; i < 30; ++i) {
        SDL_PumpEvents();
        pause_ms(10);
    }
    EXPECT_TRUE(pad.effects_seen().empty());
}

// Windows with the controller's device set to stereo: only a 2-channel
// device named like the controller is up (scripts/test.sh puts it up for the
// Windows run, since that host cannot reload the server's sinks). The library
// refuses it after opening it, and neither HD haptics nor the speaker report
// themselves available. On Linux such an output carries the speaker feed
// alone (shapes_test.cpp).
TEST_F(hd_audio, two_channel_device_is_refused_on_windows)
{
    const char *only = getenv("PADBRIDGE_ONLY_TWO_CHANNEL_SINK");
    if (only == nullptr || *only == 0)
        GTEST_SKIP() << "needs the controller's device at 2 channels (scripts/test.sh, Windows run)";
    host.call(host.ds_haptics_enable, 1);
    host.call(host.ds_speaker_config, 1, 100, 0);
    host.call(host.ds_commit);

    char refusal[512];
    snprintf(refusal, sizeof refusal, PLATFORM_CHANNELS_REFUSED, 2);
    EXPECT_TRUE(log_has(refusal)) << log_dump();
    EXPECT_TRUE(log_has("HD indisponivel: nenhum dispositivo do DualSense com 4 canais")) << log_dump();
    EXPECT_EQ(count_messages("HD ATIVO"), 0) << log_dump();
    host.regs.gpr[host_v0] = ~0ull;
    EXPECT_EQ(host.query(host.ds_haptics_available), 0u);
    host.regs.gpr[host_v0] = ~0ull;
    EXPECT_EQ(host.query(host.ds_speaker_available), 0u);
}
