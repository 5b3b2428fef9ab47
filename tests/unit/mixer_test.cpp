// The mixer callback, driven directly on buffers the test owns: voices and
// loops into channels 3 and 4, the speaker ring into channels 1 and 2.
#include "unit_fixture.h"

#include <atomic>
#include <chrono>
#include <math.h>
#include <string.h>
#include <thread>

static float runtime_sinf(float x)
{
    volatile float v = x;
    return sinf(v);
}

struct frame {
    float speaker_1, speaker_2, left, right;
};

class mixer : public unit {
protected:
    std::vector<frame> render(int frames)
    {
        std::vector<frame> out((size_t)frames);
        mixer_callback(nullptr, reinterpret_cast<Uint8 *>(out.data()), frames * 16);
        return out;
    }

    // A sine voice whose source stays at sin(phase) when step is 0.
    static haptic_voice &sine_voice(int slot, int waveform, int32_t length, float amplitude,
                                    float phase = 0.0f, float step = 0.0f, int side = 1)
    {
        haptic_voice &voice = ::haptics.voices[slot];
        voice = haptic_voice{};
        voice.side_mask = side;
        voice.waveform = waveform;
        voice.phase = phase;
        voice.phase_step = step;
        voice.amplitude = amplitude;
        voice.envelope = 1.0f;
        voice.decay = 1.0f;
        voice.remaining = length;
        voice.length = length;
        voice.active = 1;
        return voice;
    }
};

static const float half_pi = 1.5707964f;

TEST_F(mixer, buffer_shorter_than_a_frame_is_left_alone)
{
    haptic_voice &voice = sine_voice(0, 0, 100, 0.5f, 0.3f, 0.1f);
    ::haptics.loops[1] = haptic_loop{1, 0.2f, 0.1f, 1.0f, 0.5f};
    ::haptics.voices[4] = voice;
    ::haptics.voices[4].waveform = waveform_noise;
    haptic_voice voices_before[haptic_voice_count];
    memcpy(voices_before, ::haptics.voices, sizeof voices_before);
    haptic_loop loops_before[haptic_loop_count];
    memcpy(loops_before, ::haptics.loops, sizeof loops_before);
    ::speaker_queue.write_index.store(3000);

    int calls = 0;
    for (int len : {15, 1, 0, -16}) {
        uint8_t buffer[32];
        memset(buffer, 0xAB, sizeof buffer);
        mixer_callback(nullptr, buffer, len);
        ++calls;
        for (uint8_t byte : buffer)
            ASSERT_EQ(byte, 0xAB) << "len " << len;
        EXPECT_EQ(::mixer.callback_count.load(), calls);
        EXPECT_EQ(test_lock_enters, calls);
        EXPECT_EQ(test_lock_depth, 0);
    }
    EXPECT_EQ(memcmp(voices_before, ::haptics.voices, sizeof voices_before), 0);
    EXPECT_EQ(memcmp(loops_before, ::haptics.loops, sizeof loops_before), 0);
    EXPECT_EQ(::mixer.noise_rng_state, 0x12345678u);
    EXPECT_EQ(::speaker_queue.read_index.load(), 0);
    EXPECT_FALSE(::mixer.speaker_playing);
    ::speaker_queue.write_index.store(0);
}

TEST_F(mixer, only_whole_frames_are_written)
{
    haptic_voice &voice = sine_voice(0, 0, 1000, 0.5f, half_pi);
    std::vector<uint8_t> buffer(4100 + 16, 0xAB);
    mixer_callback(nullptr, buffer.data(), 4100);

    for (int k = 0; k < 256; ++k) {
        float out[4];
        memcpy(out, &buffer[16 * (size_t)k], sizeof out);
        ASSERT_EQ(out[0], 0.0f) << "frame " << k;
        ASSERT_NE(out[2], 0.0f) << "frame " << k;
    }
    for (size_t i = 4096; i < buffer.size(); ++i)
        EXPECT_EQ(buffer[i], 0xAB) << "byte " << i;
    EXPECT_EQ(voice.remaining, 1000 - 256);
    EXPECT_EQ(::mixer.callback_count.load(), 1);
    EXPECT_EQ(test_lock_enters, 1);
    EXPECT_EQ(test_lock_depth, 0);
}

TEST_F(mixer, decaying_sine_starts_at_phase_0_and_wraps_its_phase_once)
{
    // A step of 4 radians passes 2*pi on the second step.
    haptic_voice &voice = sine_voice(0, waveform_decaying_sine, 50, 0.5f, 0.0f, 4.0f);
    voice.decay = 0.9f;
    std::vector<frame> out = render(3);

    EXPECT_EQ(out[0].left, 0.0f);  // sin(0) at envelope 1.0
    EXPECT_EQ(out[1].left, runtime_sinf(4.0f) * (0.9f * 0.5f));
    float wrapped = 8.0f + -6.2831855f;
    float envelope = 0.9f * 0.9f;
    EXPECT_EQ(out[2].left, runtime_sinf(wrapped) * (envelope * 0.5f));
    EXPECT_EQ(voice.phase, wrapped + 4.0f);
    EXPECT_EQ(voice.envelope, 0.9f * envelope);
    EXPECT_EQ(voice.remaining, 47);
    for (const frame &f : out)
        EXPECT_EQ(f.right, 0.0f);
}

TEST_F(mixer, voice_is_freed_after_its_last_frame)
{
    // A count of 0 or less at the first render still plays one frame.
    for (int32_t remaining : {1, 0, -3}) {
        haptic_voice &voice = sine_voice(2, waveform_decaying_sine, remaining, 0.5f, half_pi, 0.0f, 2);
        std::vector<frame> out = render(2);
        SCOPED_TRACE(remaining);
        EXPECT_EQ(out[0].right, runtime_sinf(half_pi) * (1.0f * 0.5f));
        EXPECT_EQ(out[1].right, 0.0f);
        EXPECT_EQ(voice.active, 0);
        EXPECT_EQ(voice.remaining, remaining - 1) << "counted down once only";
    }
}

TEST_F(mixer, ramped_sine_fades_in_and_out)
{
    // With its source held at sin(pi/2) the frames show the envelope. A voice
    // two ramps long or more rises from 0 to full over 5 ms, holds, and falls
    // back in mirror image; a shorter one follows the long voice's fade-in
    // until fewer than a ramp's samples remain, then its fade-out.
    const float level = runtime_sinf(half_pi);
    for (float rate : {48000.0f, 44100.0f}) {
        ::stream.output_rate = rate;
        const int32_t ramp = rate == 48000.0f ? 240 : 220;  // 5 ms
        SCOPED_TRACE(::testing::Message() << rate << " Hz");
        const int32_t length = 1000;
        haptic_voice &voice = sine_voice(5, waveform_ramped_sine, length, 1.0f, half_pi);
        voice.envelope = 0.25f;  // unused by this waveform, and left alone
        voice.decay = 0.5f;
        std::vector<frame> out = render(length + 4);
        std::vector<float> e;
        for (const frame &f : out)
            e.push_back(f.left / level);

        EXPECT_EQ(e[0], 0.0f);
        for (int32_t k = 1; k <= ramp; ++k) {
            ASSERT_GT(e[(size_t)k], e[(size_t)k - 1]) << "rising at " << k;
            ASSERT_EQ(e[(size_t)k], e[(size_t)(length - k)]) << "mirror of " << k;
        }
        EXPECT_EQ(e[(size_t)ramp], 1.0f);
        EXPECT_NEAR(e[1], 1.0f / (float)ramp, 1e-7f);
        for (int32_t k = ramp; k <= length - ramp; ++k)
            ASSERT_EQ(e[(size_t)k], 1.0f) << "held at " << k;
        for (int32_t k = length; k < length + 4; ++k)
            EXPECT_EQ(e[(size_t)k], 0.0f) << "after its end, " << k;
        EXPECT_EQ(voice.envelope, 0.25f);
        EXPECT_EQ(voice.decay, 0.5f);

        for (int32_t short_length : {ramp, ramp + 60, 2 * ramp - 1}) {
            SCOPED_TRACE(::testing::Message() << short_length << " samples");
            sine_voice(5, waveform_ramped_sine, short_length, 1.0f, half_pi);
            std::vector<frame> short_out = render(short_length + 1);
            for (int32_t k = 0; k < short_length; ++k) {
                int32_t remaining = short_length - k;
                float expected = remaining < ramp ? e[(size_t)(length - remaining)] : e[(size_t)k];
                ASSERT_EQ(short_out[(size_t)k].left / level, expected) << "frame " << k;
            }
            EXPECT_EQ(short_out[(size_t)short_length].left, 0.0f);
        }
    }
    ::stream.output_rate = 48000.0f;
}

// With a filter coefficient of 1 a noise voice passes its input straight
// through: frame value = input * 2.5 * envelope * amplitude.
static haptic_voice &raw_noise_voice(int slot, int side, float amplitude = 0.4f)
{
    haptic_voice &voice = ::haptics.voices[slot];
    voice = haptic_voice{};
    voice.side_mask = side;
    voice.waveform = waveform_noise;
    voice.amplitude = amplitude;
    voice.envelope = 1.0f;
    voice.decay = 1.0f;
    voice.noise_coeff = 1.0f;
    voice.remaining = 1 << 30;
    voice.length = 1 << 30;
    voice.active = 1;
    return voice;
}

TEST_F(mixer, noise_inputs_are_fixed_from_load_and_fill_minus_one_to_one)
{
    // The generator starts from the same state at every load: the first
    // inputs are always these (a known-answer check of the generator).
    raw_noise_voice(0, 1, 0.4f);
    std::vector<frame> out = render(4096);
    const float first[3] = {-0.083888173f, 0.60303855f, -0.70422435f};
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(out[(size_t)k].left, first[k] * 2.5f * (1.0f * 0.4f)) << "input " << k;

    // Every input lies in [-1, 1) and the inputs spread over the whole range
    // with a mean near 0.
    float low = 1.0f, high = -1.0f;
    double sum = 0.0;
    for (const frame &f : out) {
        float x = f.left / (2.5f * 0.4f);
        low = fminf(low, x);
        high = fmaxf(high, x);
        sum += x;
    }
    EXPECT_GE(low, -1.0f);
    EXPECT_LT(high, 1.0f);
    EXPECT_LT(low, -0.99f);
    EXPECT_GT(high, 0.99f);
    EXPECT_NEAR(sum / 4096.0, 0.0, 0.05);
}

TEST_F(mixer, noise_voices_share_one_generator_in_slot_order)
{
    // The draws a lone voice gets, one per frame...
    uint32_t start = ::mixer.noise_rng_state;
    haptic_voice &lone = raw_noise_voice(1, 1);
    const haptic_voice fresh = lone;
    std::vector<frame> alone = render(4);
    // ...are dealt frame by frame to the active noise voices in slot order.
    ::mixer.noise_rng_state = start;
    lone = fresh;
    haptic_voice &second = raw_noise_voice(3, 2);
    std::vector<frame> both = render(2);
    EXPECT_EQ(both[0].left, alone[0].left);
    EXPECT_EQ(both[0].right, alone[1].left);
    EXPECT_EQ(both[1].left, alone[2].left);
    EXPECT_EQ(both[1].right, alone[3].left);
    EXPECT_EQ(::mixer.noise_rng_state, [&] {
        ::mixer.noise_rng_state = start;
        lone = fresh;
        second.active = 0;
        render(4);
        return ::mixer.noise_rng_state;
    }()) << "four draws either way; the generator is never reseeded";
    EXPECT_EQ(lone.phase, 0.0f) << "noise leaves the phase alone";
}

TEST_F(mixer, noise_filter_smooths_and_the_envelope_decays)
{
    // The same draws through a heavier filter: smaller steps from frame to
    // frame, never outside the input's range; the envelope falls by the
    // decay factor each frame.
    uint32_t start = ::mixer.noise_rng_state;
    raw_noise_voice(2, 1, 1.0f);
    std::vector<frame> raw = render(2000);
    ::mixer.noise_rng_state = start;
    haptic_voice &smooth = raw_noise_voice(2, 1, 1.0f);
    smooth.noise_coeff = 0.05f;
    smooth.decay = 0.999f;
    std::vector<frame> out = render(2000);
    double raw_steps = 0.0, smooth_steps = 0.0;
    float envelope = 1.0f;
    for (size_t k = 1; k < out.size(); ++k) {
        envelope = 0.999f * envelope;
        float level = out[k].left / (2.5f * envelope);
        ASSERT_LE(fabsf(level), 1.0f) << "frame " << k;
        raw_steps += fabsf(raw[k].left - raw[k - 1].left);
        smooth_steps += fabsf(out[k].left / envelope - out[k - 1].left / (envelope / 0.999f));
    }
    EXPECT_LT(smooth_steps, raw_steps / 4.0);
    EXPECT_EQ(smooth.envelope, 0.999f * envelope);
}

TEST_F(mixer, sums_are_clamped_and_peaks_see_the_clamped_value)
{
    struct {
        float phase;
        float amplitude;
        float channel;
        float peak;
    } cases[] = {
        {half_pi, 1.0f, 1.0f, 1.0f},
        {-half_pi, 1.0f, -1.0f, 1.0f},
        {half_pi, 0.25f, 0.0f, 0.0f},  // 0.5 in all: channel and peak as summed
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.phase * c.amplitude);
        ::mixer.peak_left.store(0.0f);
        ::mixer.peak_right.store(0.0f);
        sine_voice(0, waveform_decaying_sine, 10, c.amplitude, c.phase, 0.0f, 3);
        sine_voice(7, waveform_decaying_sine, 10, c.amplitude, c.phase, 0.0f, 3);
        std::vector<frame> out = render(1);
        float s = runtime_sinf(c.phase) * (1.0f * c.amplitude);
        float expected = c.channel != 0.0f ? c.channel : s + s;
        float peak = c.peak != 0.0f ? c.peak : fabsf(s + s);
        EXPECT_EQ(out[0].left, expected);
        EXPECT_EQ(out[0].right, expected);
        EXPECT_EQ(::mixer.peak_left.load(), peak);
        EXPECT_EQ(::mixer.peak_right.load(), peak);
    }
    // Peaks only rise until the statistics line clears them.
    float peak = ::mixer.peak_left.load();
    ::haptics.voices[7].active = 0;
    sine_voice(0, waveform_decaying_sine, 10, 0.1f, half_pi, 0.0f, 1);
    render(1);
    EXPECT_EQ(::mixer.peak_left.load(), peak);
}

TEST_F(mixer, side_mask_picks_the_channels)
{
    struct {
        int side;
        bool left, right;
    } cases[] = {{0, false, false}, {1, true, false}, {2, false, true}, {3, true, true}};
    const float v = runtime_sinf(half_pi) * (1.0f * 0.5f);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.side);
        haptic_voice &voice = sine_voice(9, waveform_decaying_sine, 2, 0.5f, half_pi, 0.0f, c.side);
        std::vector<frame> out = render(3);
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(out[(size_t)k].left, c.left ? v : 0.0f) << k;
            EXPECT_EQ(out[(size_t)k].right, c.right ? v : 0.0f) << k;
        }
        EXPECT_EQ(out[2].left, 0.0f);
        EXPECT_EQ(out[2].right, 0.0f);
        EXPECT_EQ(voice.active, 0) << "a voice on no side still runs its course";
    }
}

TEST_F(mixer, loop_glides_toward_its_target)
{
    haptic_loop &loop = ::haptics.loops[2];
    loop = haptic_loop{2, 0.5f, 0.25f, 1.0f, 0.0f};
    // Voices are summed before loops.
    sine_voice(0, waveform_decaying_sine, 10, 0.5f, half_pi, 0.0f, 2);
    std::vector<frame> out = render(2);

    float voice_value = runtime_sinf(half_pi) * (1.0f * 0.5f);
    float level1 = 0.0f + (1.0f - 0.0f) * 0.0015f;
    float level2 = level1 + (1.0f - level1) * 0.0015f;
    EXPECT_EQ(out[0].right, runtime_sinf(0.5f) * level1 + voice_value);
    EXPECT_EQ(out[1].right, runtime_sinf(0.5f + 0.25f) * level2 + voice_value);
    EXPECT_EQ(out[0].left, 0.0f);
    EXPECT_EQ(loop.current_amplitude, level2);
    EXPECT_EQ(loop.phase, 0.5f + 0.25f + 0.25f);
}

TEST_F(mixer, silent_loop_costs_nothing_and_a_live_one_never_snaps)
{
    haptic_loop &idle = ::haptics.loops[0];
    idle = haptic_loop{3, 1.0f, 0.1f, 0.0f, 0.0f};
    haptic_loop &tiny = ::haptics.loops[1];
    tiny = haptic_loop{2, 1.0f, 0.1f, 1e-6f, 0.0f};
    haptic_loop &fading = ::haptics.loops[3];
    fading = haptic_loop{1, 1.0f, 0.1f, 0.0f, 0.0006f};

    // 0.0006 * 0.9985^k drops below 0.0005 at k = 122.
    std::vector<frame> out = render(256);
    EXPECT_EQ(idle.phase, 1.0f);
    EXPECT_EQ(idle.current_amplitude, 0.0f);
    EXPECT_GT(tiny.current_amplitude, 0.0f);
    EXPECT_NE(tiny.phase, 1.0f);
    EXPECT_EQ(fading.current_amplitude, 0.0f);
    float frozen = fading.phase;
    EXPECT_NE(frozen, 1.0f);

    int sounding = 0;
    for (const frame &f : out)
        sounding += f.left != 0.0f;
    EXPECT_GT(sounding, 100);
    EXPECT_LT(sounding, 130);
    EXPECT_EQ(out[255].left, 0.0f);
    EXPECT_NE(out[255].right, 0.0f) << "a nonzero target keeps the loop sounding";

    render(256);
    EXPECT_EQ(fading.phase, frozen);
    EXPECT_EQ(idle.phase, 1.0f);
}

// A loop at full level from phase 0, gliding already done.
static haptic_loop &steady_loop(int32_t frequency)
{
    haptic_loop &loop = ::haptics.loops[0];
    loop = haptic_loop{};
    set_haptic_loop(0, 1, frequency, 100);
    loop.current_amplitude = loop.target_amplitude;
    return loop;
}

// Below half the stream rate a step is under half a period: one wrap per
// frame, as the sine below is worked out.
TEST_F(mixer, loop_below_half_the_rate_wraps_once_per_frame)
{
    for (int32_t frequency : {10, 440, 1000, 5000, 12345, 23999}) {
        haptic_loop &loop = steady_loop(frequency);
        const float step = loop.phase_step;
        const float level = loop.current_amplitude;
        std::vector<frame> out = render(4800);
        float phase = 0.0f;
        for (size_t k = 0; k < out.size(); ++k) {
            ASSERT_EQ(out[k].left, runtime_sinf(phase) * level) << frequency << " Hz, frame " << k;
            phase = phase + step;
            if (phase > 6.2831855f)
                phase = phase + -6.2831855f;
        }
        EXPECT_EQ(loop.phase, phase) << frequency << " Hz";
    }
}

// A running loop (its phase anywhere in the period) retuned at or above half
// the stream rate: at a multiple of the rate every step is a whole number of
// turns and the actuator would be held at a constant offset, near one it
// would crawl. It glides out instead, and stays silent.
TEST_F(mixer, loop_retuned_at_or_above_half_the_rate_goes_silent)
{
    for (int32_t frequency : {24000, 47999, 48000, 96000, 1000003, INT32_MAX}) {
        haptic_loop &loop = steady_loop(137);
        render(1000);
        ASSERT_NE(loop.phase, 0.0f);
        set_haptic_loop(0, 1, frequency, 100);
        render(48000);  // a second: the glide is long over
        for (const frame &f : render(4800))
            ASSERT_EQ(f.left, 0.0f) << frequency << " Hz";
        EXPECT_EQ(loop.current_amplitude, 0.0f) << frequency << " Hz";
        // Tuned back into range it sounds again.
        set_haptic_loop(0, 1, 200, 100);
        float peak = 0.0f;
        for (const frame &f : render(4800))
            peak = fmaxf(peak, fabsf(f.left));
        EXPECT_GT(peak, 0.5f) << frequency << " Hz";
    }
}

TEST_F(mixer, speaker_waits_for_the_target_queue_then_drains_the_ring)
{
    for (int i = 0; i < speaker_ring_size; ++i)
        ::speaker_queue.ring[i] = (float)(i + 1) / 65536.0f;

    // The feed's target, 1600 samples (33 ms), is where playing starts: one
    // short of it across the end of the ring is silent, nothing taken.
    ASSERT_EQ(speaker_target_queued, 1600);
    ::speaker_queue.read_index.store(16000);
    ::speaker_queue.write_index.store((16000 + 1599) % speaker_ring_size);
    std::vector<frame> out = render(256);
    for (const frame &f : out)
        ASSERT_EQ(f.speaker_1, 0.0f);
    EXPECT_EQ(::speaker_queue.read_index.load(), 16000);
    EXPECT_FALSE(::mixer.speaker_playing);

    // The 1600th sample starts the feed in the first frame that sees it.
    ::speaker_queue.write_index.store((16000 + 1600) % speaker_ring_size);
    out = render(256);
    for (int k = 0; k < 256; ++k) {
        int index = (16000 + k) % speaker_ring_size;
        ASSERT_EQ(out[(size_t)k].speaker_1, ::speaker_queue.ring[index]) << "frame " << k;
        ASSERT_EQ(out[(size_t)k].speaker_2, out[(size_t)k].speaker_1) << "frame " << k;
    }
    EXPECT_TRUE(::mixer.speaker_playing);

    // Once playing, it drains to empty; across the end of the ring too.
    ::speaker_queue.read_index.store(16382);
    ::speaker_queue.write_index.store(1);
    out = render(8);
    EXPECT_EQ(out[0].speaker_1, ::speaker_queue.ring[16382]);
    EXPECT_EQ(out[1].speaker_1, ::speaker_queue.ring[16383]);
    EXPECT_EQ(out[2].speaker_1, ::speaker_queue.ring[0]);
    for (int k = 3; k < 8; ++k)
        EXPECT_EQ(out[(size_t)k].speaker_1, 0.0f) << "frame " << k;
    EXPECT_EQ(::speaker_queue.read_index.load(), 1);
    EXPECT_FALSE(::mixer.speaker_playing);

    // Empty re-arms the threshold: a short batch waits.
    ::speaker_queue.write_index.store(101);
    out = render(16);
    for (const frame &f : out) {
        EXPECT_EQ(f.speaker_1, 0.0f);
        EXPECT_EQ(f.speaker_2, 0.0f);
    }
    EXPECT_EQ(::speaker_queue.read_index.load(), 1);
    ::speaker_queue.read_index.store(0);
    ::speaker_queue.write_index.store(0);
}

TEST_F(mixer, speaker_samples_pass_unclamped_beside_the_haptics)
{
    ::speaker_queue.ring[0] = 1.75f;
    ::speaker_queue.ring[1] = -3.0f;
    ::mixer.speaker_playing = true;
    ::speaker_queue.write_index.store(2);
    sine_voice(0, waveform_decaying_sine, 10, 0.5f, half_pi, 0.0f, 1);
    std::vector<frame> out = render(3);
    EXPECT_EQ(out[0].speaker_1, 1.75f);
    EXPECT_EQ(out[0].speaker_2, 1.75f);
    EXPECT_EQ(out[1].speaker_1, -3.0f);
    EXPECT_EQ(out[1].speaker_2, -3.0f);
    EXPECT_EQ(out[2].speaker_1, 0.0f);
    EXPECT_EQ(out[0].left, runtime_sinf(half_pi) * (1.0f * 0.5f));
    ::speaker_queue.read_index.store(0);
    ::speaker_queue.write_index.store(0);
}

TEST_F(mixer, holds_the_lock_for_the_whole_buffer)
{
    haptic_voice &voice = sine_voice(0, waveform_decaying_sine, 1000, 0.5f, half_pi);
    std::vector<uint8_t> buffer(256 * 16, 0xAB);

    audio_lock_take();
    std::thread audio([&] { mixer_callback(nullptr, buffer.data(), (int)buffer.size()); });
    // The count rises before the lock is entered; the buffer must wait for it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::mixer.callback_count.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(::mixer.callback_count.load(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(buffer[0], 0xAB);
    EXPECT_EQ(buffer.back(), 0xAB);
    EXPECT_EQ(voice.remaining, 1000);
    audio_lock_release();
    audio.join();

    EXPECT_EQ(voice.remaining, 1000 - 256);
    EXPECT_NE(buffer.back(), 0xAB);
    EXPECT_EQ(test_lock_enters, 2) << "one enter for the test, one for the whole buffer";
    EXPECT_EQ(test_lock_depth, 0);
}

// The 6-channel stream of SDL's pulseaudio driver carries every frame the
// 4-channel one does, speaker on the front pair and actuators on the rear
// pair, with silence between; only whole 24-byte frames are written.
TEST_F(mixer, six_channel_layout_carries_the_same_frames)
{
    for (int i = 0; i < 3000; ++i)
        ::speaker_queue.ring[i] = (float)(i % 97) / 97.0f - 0.5f;
    sine_voice(0, waveform_decaying_sine, 300, 0.5f, 0.1f, 0.05f, 1);
    sine_voice(1, waveform_noise, 200, 0.7f, 0.0f, 0.0f, 2).noise_coeff = 0.3f;
    sine_voice(2, waveform_ramped_sine, 400, 0.4f, 0.2f, 0.03f, 3);
    ::haptics.loops[0] = haptic_loop{2, 0.5f, 0.02f, 0.8f, 0.1f};
    ::speaker_queue.write_index.store(3000);

    haptic_voice voices[haptic_voice_count];
    memcpy(voices, ::haptics.voices, sizeof voices);
    haptic_loop loops[haptic_loop_count];
    memcpy(loops, ::haptics.loops, sizeof loops);
    const uint32_t rng = ::mixer.noise_rng_state;

    const int frames = 256;
    std::vector<frame> four = render(frames);

    memcpy(::haptics.voices, voices, sizeof voices);
    memcpy(::haptics.loops, loops, sizeof loops);
    ::mixer.noise_rng_state = rng;
    ::mixer.speaker_playing = false;
    ::speaker_queue.read_index.store(0);
    ::stream.output_channels = 6;

    // Shorter than one 6-channel frame, though long enough for a 4-channel one.
    uint8_t short_buffer[23];
    memset(short_buffer, 0xAB, sizeof short_buffer);
    mixer_callback(nullptr, short_buffer, (int)sizeof short_buffer);
    for (uint8_t byte : short_buffer)
        ASSERT_EQ(byte, 0xAB);
    EXPECT_EQ(memcmp(voices, ::haptics.voices, sizeof voices), 0) << "nothing was rendered";

    std::vector<uint8_t> buffer(frames * 24 + 40, 0xAB);
    mixer_callback(nullptr, buffer.data(), frames * 24 + 20);
    int speaker_frames = 0, left_frames = 0, right_frames = 0;
    for (int k = 0; k < frames; ++k) {
        float out[6];
        memcpy(out, &buffer[24 * (size_t)k], sizeof out);
        const frame &want = four[(size_t)k];
        ASSERT_EQ(out[0], want.speaker_1) << "frame " << k;
        ASSERT_EQ(out[1], want.speaker_2) << "frame " << k;
        ASSERT_EQ(out[2], 0.0f) << "frame " << k;
        ASSERT_EQ(out[3], 0.0f) << "frame " << k;
        ASSERT_EQ(out[4], want.left) << "frame " << k;
        ASSERT_EQ(out[5], want.right) << "frame " << k;
        speaker_frames += want.speaker_1 != 0.0f;
        left_frames += want.left != 0.0f;
        right_frames += want.right != 0.0f;
    }
    EXPECT_GT(speaker_frames, 200);
    EXPECT_GT(left_frames, 200);
    EXPECT_GT(right_frames, 200);
    for (size_t i = (size_t)frames * 24; i < buffer.size(); ++i)
        EXPECT_EQ(buffer[i], 0xAB) << "byte " << i;
    EXPECT_EQ(::speaker_queue.read_index.load(), frames);
    EXPECT_EQ(test_lock_depth, 0);
    ::speaker_queue.read_index.store(0);
    ::speaker_queue.write_index.store(0);
}
