// HD haptics, guest side: the mode switch, the availability query, one-shot
// voices and continuous loops.
#include "unit_fixture.h"

#include <atomic>
#include <chrono>
#include <math.h>
#include <string.h>
#include <thread>

static const double two_pi = 6.283185307179586;

// The frequency a phase step plays at `rate`, in Hz.
static double hz_of_step(float step, float rate)
{
    return (double)step * rate / two_pi;
}

#define EXPECT_HZ(step, hz) EXPECT_NEAR(hz_of_step((step), 48000.0f), (hz), (hz) * 1e-6)

static float runtime_sinf(float x)
{
    volatile float v = x;
    return sinf(v);
}

class haptics : public unit {
protected:
    // A DualSense with its 4-channel audio device; one commit opens the
    // stream, wanted for HD mode or for the speaker feed alone.
    void open_stream(bool for_hd = true)
    {
        load_sdl();
        add_pad();
        sdl->set_num_joysticks(1);
        add_audio_device();
        if (for_hd)
            call(ds_haptics_enable, 1);
        else
            call(ds_speaker_config, 1, 60, 0);
        commits(1);
        ASSERT_NE(::stream.device.load(), 0u) << "the stream did not open";
    }

    static int active_voices()
    {
        int n = 0;
        for (const haptic_voice &voice : ::haptics.voices)
            n += voice.active != 0;
        return n;
    }
};

TEST_F(haptics, enable_logs_only_a_change_of_mode)
{
    call(ds_haptics_enable, 0);  // already off at load
    EXPECT_TRUE(log_messages().empty());
    EXPECT_EQ(::haptics.enabled, 0);

    call(ds_haptics_enable, 1);
    call(ds_haptics_enable, 1);
    call(ds_haptics_enable, 0x7FFFFFFF);
    EXPECT_EQ(::haptics.enabled, 1);
    call(ds_haptics_enable, 0x100000000ll);  // only the low half counts: off
    EXPECT_EQ(::haptics.enabled, 0);
    call(ds_haptics_enable, 0);

    std::vector<std::string> expected = {"modo de vibracao: HD", "modo de vibracao: Simples"};
    EXPECT_EQ(log_messages(), expected);
}

TEST_F(haptics, available_needs_hd_mode_and_an_open_stream)
{
    struct {
        int32_t hd;
        SDL_AudioDeviceID device;
        uint64_t answer;
    } cases[] = {{0, 0, 0}, {1, 0, 0}, {0, 7, 0}, {1, 7, 1}};
    for (const auto &c : cases) {
        ::haptics.enabled = c.hd;
        ::stream.device.store(c.device);
        EXPECT_EQ(query(ds_haptics_available), c.answer) << "hd " << c.hd << " device " << c.device;
    }
    ::stream.device.store(0);
}

TEST_F(haptics, voice_needs_a_stream_but_not_hd_mode)
{
    load_sdl();
    call(ds_haptic, 1, 100, 100, 100);
    EXPECT_EQ(active_voices(), 0);
    EXPECT_EQ(::haptics.event_count, 0);
    EXPECT_EQ(test_lock_enters, 0) << "the stream test comes before the lock";

    // A stream opened for the speaker feed alone plays voices too.
    add_pad();
    sdl->set_num_joysticks(1);
    add_audio_device();
    call(ds_speaker_config, 1, 60, 0);
    commits(1);
    ASSERT_NE(::stream.device.load(), 0u);
    ASSERT_EQ(::haptics.enabled, 0);
    call(ds_haptic, 1, 100, 100, 100);
    EXPECT_EQ(::haptics.voices[0].active, 1);
    EXPECT_EQ(active_voices(), 1);
    EXPECT_EQ(::haptics.event_count, 1);
    EXPECT_EQ(test_lock_depth, 0);
}

TEST_F(haptics, calls_that_cannot_play_are_dropped)
{
    open_stream();
    struct {
        const char *what;
        int64_t a2;
        int64_t a3;
        int32_t intensity;
    } cases[] = {
        {"duration 0", 100, 0, 100},
        {"duration -5", 100, -5, 100},
        {"duration with only the upper half set", 100, 0x100000000ll, 100},
        {"waveform byte without amplitude", 0x0100, 100, 100},
        {"amplitude byte 0, upper bits set", 0xFFFF0200ll, 100, 100},
        {"intensity 0", 100, 100, 0},
    };
    for (const auto &c : cases) {
        ::effects.intensity = c.intensity;
        call(ds_haptic, 1, 100, c.a2, c.a3);
        EXPECT_EQ(active_voices(), 0) << c.what;
    }
    EXPECT_EQ(::haptics.event_count, 0);
}

TEST_F(haptics, frequency_and_amplitude_are_clamped)
{
    open_stream();
    struct {
        int64_t frequency;
        int64_t a2;
        float hz;
        float amplitude;
        int32_t waveform;
    } cases[] = {
        {0, 0xFF, 10.0f, 1.0f, 0},      // amplitude byte 255 plays at 100 %
        {-3, 0x64, 10.0f, 1.0f, 0},
        {5, 0x32, 10.0f, 0.5f, 0},
        {9, 0x32, 10.0f, 0.5f, 0},
        {10, 0x32, 10.0f, 0.5f, 0},
        {1000, 0x32, 1000.0f, 0.5f, 0},
        {1001, 0x32, 1000.0f, 0.5f, 0},
        {5000, 0x32, 1000.0f, 0.5f, 0},
        {0x100000064ll, 0x32, 100.0f, 0.5f, 0},  // low half 100
        {(int64_t)0xFFFFFFFF00000000ull, 0x32, 10.0f, 0.5f, 0},
        {100, 0xABCD0265ll, 100.0f, 1.0f, 2},    // bits 16-31 ignored, 0x65 = 101 %
        {100, 0xFF01ll, 100.0f, 0.01f, 255},
    };
    int slot = 0;
    for (const auto &c : cases) {
        call(ds_haptic, 1, c.frequency, c.a2, 10);
        const haptic_voice &voice = ::haptics.voices[slot++];
        SCOPED_TRACE(::testing::Message() << "frequency " << c.frequency << " a2 0x" << std::hex << c.a2);
        EXPECT_EQ(voice.active, 1);
        EXPECT_HZ(voice.phase_step, c.hz);
        EXPECT_EQ(voice.amplitude, c.amplitude);
        EXPECT_EQ(voice.waveform, c.waveform);
    }
    EXPECT_EQ(::haptics.event_count, slot);
}

TEST_F(haptics, voice_record_is_filled_whole)
{
    open_stream();
    // Leftovers of an earlier voice in the slot must not survive.
    haptic_voice &voice = ::haptics.voices[0];
    voice.phase = 3.0f;
    voice.noise_lowpass = 0.75f;
    voice.envelope = 0.2f;
    voice.decay = 0.5f;

    call(ds_set_intensity, 75);
    call(ds_haptic, 0x7, 160, 0x0232, 10);  // side 3, noise, 50 % at intensity 75

    EXPECT_EQ(voice.active, 1);
    EXPECT_EQ(voice.side_mask, 3);
    EXPECT_EQ(voice.waveform, 2);
    EXPECT_EQ(voice.phase, 0.0f);
    EXPECT_HZ(voice.phase_step, 160.0);
    EXPECT_EQ(voice.amplitude, 0.37f);  // (50 * 75) / 100 = 37 whole percent
    EXPECT_EQ(voice.envelope, 1.0f);
    EXPECT_EQ(voice.remaining, 480);
    EXPECT_EQ(voice.length, 480);
    // The envelope falls to 1 % over the voice's length.
    EXPECT_NEAR(pow(voice.decay, 480), 0.01, 0.0001);
    EXPECT_EQ(voice.noise_lowpass, 0.0f);
    // The noise filter is a one-pole low-pass with its corner at the voice's frequency.
    EXPECT_NEAR(-log(1.0 - voice.noise_coeff) * 48000.0 / two_pi, 160.0, 0.01);
    EXPECT_EQ(::haptics.event_count, 1);
    EXPECT_EQ(test_lock_depth, 0);
    EXPECT_EQ(active_voices(), 1);
}

TEST_F(haptics, level_quantised_to_zero_still_plays_its_length)
{
    open_stream();
    call(ds_set_intensity, 50);
    call(ds_haptic, 2, 200, 1, 25);  // 1 % at intensity 50: (1 * 50) / 100 = 0
    const haptic_voice &voice = ::haptics.voices[0];
    EXPECT_EQ(voice.active, 1);
    EXPECT_EQ(voice.amplitude, 0.0f);
    EXPECT_EQ(voice.length, 1200);
    EXPECT_EQ(::haptics.event_count, 1);
}

TEST_F(haptics, full_table_steals_the_voice_nearest_its_end)
{
    open_stream();
    for (int i = 0; i < haptic_voice_count; ++i)
        call(ds_haptic, 1, 100, 100, 100);
    ASSERT_EQ(active_voices(), haptic_voice_count);
    // Remaining counts as the mixer would have left them: 9 and 12 tie lowest.
    int32_t remaining[haptic_voice_count] = {900, 800, 700, 600, 500, 400, 300, 200,
                                             150, 40,  60,  70,  40,  90,  55,  41};
    for (int i = 0; i < haptic_voice_count; ++i)
        ::haptics.voices[i].remaining = remaining[i];

    struct {
        int64_t frequency;
        int slot;
    } steals[] = {{500, 9}, {600, 12}, {700, 15}, {800, 14}};
    for (const auto &s : steals) {
        haptic_voice before[haptic_voice_count];
        memcpy(before, ::haptics.voices, sizeof before);
        call(ds_haptic, 2, s.frequency, 100, 20);
        for (int i = 0; i < haptic_voice_count; ++i) {
            if (i == s.slot) {
                EXPECT_EQ(::haptics.voices[i].remaining, 960) << "slot " << i;
                EXPECT_EQ(::haptics.voices[i].side_mask, 2) << "slot " << i;
            } else {
                EXPECT_EQ(memcmp(&before[i], &::haptics.voices[i], sizeof before[i]), 0)
                    << "voice " << i << " changed by the steal of slot " << s.slot;
            }
        }
    }
    EXPECT_EQ(::haptics.event_count, haptic_voice_count + 4);

    // A slot freed by the mixer is taken before any stealing, wherever it is.
    ::haptics.voices[6].active = 0;
    call(ds_haptic, 1, 250, 100, 5);
    EXPECT_EQ(::haptics.voices[6].active, 1);
    EXPECT_EQ(::haptics.voices[6].remaining, 240);
    EXPECT_EQ(::haptics.voices[9].remaining, 960);
}

TEST_F(haptics, very_long_durations_play_for_the_longest_count)
{
    open_stream();
    call(ds_haptic, 1, 100, 100, 50);
    haptic_voice first = ::haptics.voices[0];

    struct {
        int64_t duration;
        int32_t samples;
    } cases[] = {
        {1000000, 48000000},
        {44740000, INT32_MAX},  // 2147520000 samples do not fit
        {INT32_MAX, INT32_MAX},
    };
    int slot = 1;
    for (const auto &c : cases) {
        call(ds_haptic, 2, 100, 100, c.duration);
        const haptic_voice &voice = ::haptics.voices[slot++];
        EXPECT_EQ(voice.active, 1) << c.duration;
        EXPECT_EQ(voice.length, c.samples) << c.duration;
        EXPECT_EQ(voice.remaining, c.samples) << c.duration;
        EXPECT_GT(voice.decay, first.decay) << c.duration;  // a longer voice decays more slowly
        EXPECT_LE(voice.decay, 1.0f) << c.duration;
    }
    EXPECT_EQ(memcmp(&first, &::haptics.voices[0], sizeof first), 0);
    EXPECT_EQ(active_voices(), 4);

    // It plays like any other voice.
    std::vector<uint8_t> buffer(256 * 16);
    ASSERT_EQ(sdl->run_callback(buffer.data(), (int)buffer.size()), 0);
    EXPECT_EQ(::haptics.voices[3].remaining, INT32_MAX - 256);
    EXPECT_EQ(::haptics.voices[3].active, 1);
}

TEST_F(haptics, loop_index_is_the_low_half_and_only_0_to_3)
{
    haptic_loop before[haptic_loop_count];
    memcpy(before, ::haptics.loops, sizeof before);
    for (int64_t index : {4ll, -1ll, 0x100000004ll, 0x80000000ll}) {
        call(ds_haptic_loop, index, 1, 100, 50);
        EXPECT_EQ(memcmp(before, ::haptics.loops, sizeof before), 0) << std::hex << index;
    }
    EXPECT_EQ(test_lock_enters, 0) << "a bad index is refused before the lock";

    call(ds_haptic_loop, 0x100000002ll, 1, 100, 50);
    EXPECT_EQ(::haptics.loops[2].target_amplitude, 0.5f);
    call(ds_haptic_loop, (int64_t)0xFFFFFFFF00000003ull, 2, 100, 40);
    EXPECT_EQ(::haptics.loops[3].target_amplitude, 0.4f);
    EXPECT_EQ(::haptics.loops[0].target_amplitude, 0.0f);
    EXPECT_EQ(::haptics.loops[1].target_amplitude, 0.0f);
}

TEST_F(haptics, loop_arguments_are_stored_without_a_stream)
{
    // No SDL at all: loops are stored whatever the stream, mode or intensity.
    struct {
        int64_t side;
        int64_t frequency;
        int64_t percent;
        int32_t intensity;
        int32_t stored_side;
        float hz;
        float target;
    } cases[] = {
        {1, 5000, 150, 100, 1, 5000.0f, 1.0f},  // no upper frequency limit
        {6, 3, -5, 100, 2, 10.0f, 0.0f},
        {7, -40, 100, 100, 3, 10.0f, 1.0f},
        {0x100000001ll, 0x1000000C8ll, 0x100000032ll, 100, 1, 200.0f, 0.5f},
        {3, 80, 50, 75, 3, 80.0f, 0.37f},
        {3, 80, 100, 0, 3, 80.0f, 0.0f},
    };
    for (const auto &c : cases) {
        ::effects.intensity = c.intensity;
        call(ds_haptic_loop, 1, c.side, c.frequency, c.percent);
        const haptic_loop &loop = ::haptics.loops[1];
        SCOPED_TRACE(::testing::Message() << "frequency " << c.frequency << " percent " << c.percent);
        EXPECT_EQ(loop.side_mask, c.stored_side);
        EXPECT_HZ(loop.phase_step, c.hz);
        EXPECT_EQ(loop.target_amplitude, c.target);
    }
    EXPECT_EQ(::haptics.event_count, 0);
    EXPECT_EQ(test_lock_depth, 0);
}

TEST_F(haptics, resetting_a_running_loop_keeps_its_phase_and_level)
{
    open_stream();
    call(ds_haptic_loop, 0, 1, 100, 80);
    std::vector<uint8_t> buffer(256 * 16);
    ASSERT_EQ(sdl->run_callback(buffer.data(), (int)buffer.size()), 0);
    haptic_loop running = ::haptics.loops[0];
    ASSERT_GT(running.phase, 0.0f);
    ASSERT_GT(running.current_amplitude, 0.0f);

    call(ds_haptic_loop, 0, 2, 300, 20);
    const haptic_loop &loop = ::haptics.loops[0];
    EXPECT_EQ(loop.phase, running.phase);
    EXPECT_EQ(loop.current_amplitude, running.current_amplitude);
    EXPECT_HZ(loop.phase_step, 300.0);
    EXPECT_EQ(loop.target_amplitude, 0.2f);
    EXPECT_EQ(loop.side_mask, 2);

    // The next buffer carries on from there, now on the right.
    ASSERT_EQ(sdl->run_callback(buffer.data(), (int)buffer.size()), 0);
    float level = running.current_amplitude + (0.2f - running.current_amplitude) * 0.0015f;
    float first[4];
    memcpy(first, buffer.data(), sizeof first);
    EXPECT_EQ(first[2], 0.0f);
    EXPECT_EQ(first[3], runtime_sinf(running.phase) * level);
}

TEST_F(haptics, loop_set_before_the_stream_sounds_once_it_opens)
{
    call(ds_haptic_loop, 3, 2, 120, 100);
    open_stream();
    std::vector<uint8_t> buffer(256 * 16);
    ASSERT_EQ(sdl->run_callback(buffer.data(), (int)buffer.size()), 0);
    float peak_right = 0.0f, peak_left = 0.0f;
    for (size_t k = 0; k < 256; ++k) {
        float frame[4];
        memcpy(frame, buffer.data() + 16 * k, sizeof frame);
        peak_left = fmaxf(peak_left, fabsf(frame[2]));
        peak_right = fmaxf(peak_right, fabsf(frame[3]));
    }
    EXPECT_EQ(peak_left, 0.0f);
    EXPECT_GT(peak_right, 0.0f);
    EXPECT_GT(::haptics.loops[3].current_amplitude, 0.0f);
}

// What a guest call sets in a record; the mixer's own fields (phase, level,
// countdown, envelope) are left out.
static bool same_voice_setting(const haptic_voice &a, const haptic_voice &b)
{
    return a.side_mask == b.side_mask && a.waveform == b.waveform && a.phase_step == b.phase_step &&
           a.amplitude == b.amplitude && a.length == b.length && a.decay == b.decay &&
           a.noise_coeff == b.noise_coeff;
}

static bool same_loop_setting(const haptic_loop &a, const haptic_loop &b)
{
    return a.side_mask == b.side_mask && a.phase_step == b.phase_step &&
           a.target_amplitude == b.target_amplitude;
}

TEST_F(haptics, mixer_never_sees_a_half_written_voice_or_loop)
{
    // The guest alternates between two settings of every field while the
    // mixer runs on another thread. Whenever the mixer holds the lock, each
    // record must hold one whole setting (or be as it was at load), never
    // part of one and part of the other.
    open_stream();
    const int64_t voice_args[2][4] = {{1, 100, 0x0032, 10}, {2, 900, 0x0164, 20}};
    const int64_t loop_args[2][3] = {{1, 100, 50}, {2, 300, 100}};
    haptic_voice voice_settings[3] = {};  // [2]: untouched since load
    haptic_loop loop_settings[3] = {};
    for (int k = 0; k < 2; ++k) {
        call(ds_haptic, voice_args[k][0], voice_args[k][1], voice_args[k][2], voice_args[k][3]);
        voice_settings[k] = ::haptics.voices[k];
        call(ds_haptic_loop, 0, loop_args[k][0], loop_args[k][1], loop_args[k][2]);
        loop_settings[k] = ::haptics.loops[0];
    }
    ASSERT_FALSE(same_voice_setting(voice_settings[0], voice_settings[1]));
    ASSERT_FALSE(same_loop_setting(loop_settings[0], loop_settings[1]));

    std::atomic<bool> stop{false};
    std::atomic<long> checks{0};
    std::atomic<long> torn{0};
    std::atomic<long> guest_calls{0};
    std::atomic<long> interleaved{0};  // looks with a guest call since the last one
    std::thread audio([&] {
        uint8_t buffer[16];
        long calls_seen = 0;
        while (!stop.load()) {
            platform_lock_enter();
            for (const haptic_voice &voice : ::haptics.voices)
                torn += !same_voice_setting(voice, voice_settings[0]) &&
                        !same_voice_setting(voice, voice_settings[1]) &&
                        !same_voice_setting(voice, voice_settings[2]);
            for (const haptic_loop &loop : ::haptics.loops)
                torn += !same_loop_setting(loop, loop_settings[0]) &&
                        !same_loop_setting(loop, loop_settings[1]) &&
                        !same_loop_setting(loop, loop_settings[2]);
            platform_lock_leave();
            ++checks;
            // Leave the guest a moment to get the lock before the next look.
            long calls = guest_calls.load();
            for (int spin = 0; calls == calls_seen && spin < 2000; ++spin)
                calls = guest_calls.load();
            if (calls != calls_seen)
                ++interleaved;
            calls_seen = calls;
            mixer_callback(nullptr, buffer, sizeof buffer);
        }
    });
    while (checks.load() == 0)
        std::this_thread::yield();
    // Voices, then loops: a call that waits for the lock would hold the
    // other kind back while the mixer looks. Each phase lasts until the mixer
    // has looked 50000 times with guest calls made in between, or, after
    // 5 s, 500 times: on a busy machine (or under ThreadSanitizer) either
    // thread may be off its core a long while, so a phase may take up to
    // 25 s to get there.
    auto phase = [&](auto &&guest_call) {
        const long from = interleaved.load();
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0;; ++i) {
            guest_call(i);
            ++guest_calls;
            if ((i & 255) != 0)
                continue;
            long gained = interleaved.load() - from;
            auto spent = std::chrono::steady_clock::now() - started;
            if (gained >= 50000 || (gained >= 500 && spent > std::chrono::seconds(5)) ||
                spent > std::chrono::seconds(25))
                break;
        }
    };
    phase([&](int i) {
        const int64_t *v = voice_args[i & 1];
        call(ds_haptic, v[0], v[1], v[2], v[3]);
    });
    phase([&](int i) {
        const int64_t *l = loop_args[(i >> 2) & 1];
        call(ds_haptic_loop, i & 3, l[0], l[1], l[2]);
    });
    long seen = checks.load();
    stop = true;
    audio.join();
    EXPECT_EQ(torn.load(), 0) << "in " << seen << " looks by the mixer";
    // Too busy a machine to have tried: not a fault of the code.
    if (interleaved.load() < 1000)
        GTEST_SKIP() << "the guest and the mixer ran together only " << interleaved.load()
                     << " times in 50 s: machine too busy to try";
}
