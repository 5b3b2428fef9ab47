// The audio callback of the controller's stream. Runs on SDL's audio thread,
// holds audio_lock for the whole buffer, allocates nothing and never logs.
// The stream has 4 channels (speaker, speaker, left, right) or, under SDL's
// pulseaudio driver, 6 in SDL's 5.1 order (speaker, speaker, silent centre and
// LFE, left, right); every frame is worked out the same way for both. On an
// output without actuators it carries the speaker feed alone, in 1 channel
// or 2 (the same sample twice), and voices and loops do not advance.
#include <math.h>
#include <string.h>

#include "haptics/mixer.h"
#include "haptics/haptics.h"
#include "haptics/stream.h"
#include "platform/platform.h"
#include "speaker/speaker.h"

mixer_state mixer;

static const float two_pi = 6.2831855f;
static const float minus_two_pi = -6.2831855f;

static float next_noise_input(void)
{
    mixer.noise_rng_state = mixer.noise_rng_state * 1664525u + 1013904223u;
    return (float)(mixer.noise_rng_state >> 8) * 1.1920929e-07f + -1.0f;  // 2^-23
}

// A step is under one period (a loop's step is cut to one when it is set),
// so one period comes off at most and the phase stays within one period.
static float advance_phase(float phase, float step)
{
    phase = phase + step;
    if (phase > two_pi)
        phase = phase + minus_two_pi;
    return phase;
}

static void raise_peak(std::atomic<float> &peak, float value)
{
    float magnitude = fabsf(value);
    if (magnitude > peak.load(std::memory_order_relaxed))
        peak.store(magnitude, std::memory_order_relaxed);
}

static float next_speaker_sample(void)
{
    int32_t write_index = speaker_queue.write_index.load(std::memory_order_relaxed);
    int32_t read_index = speaker_queue.read_index.load(std::memory_order_relaxed);
    if (!mixer.speaker_playing) {
        if (ring_queued(write_index, read_index) < speaker_target_queued)
            return 0.0f;
        mixer.speaker_playing = true;  // starts in the frame that sees the threshold
    }
    if (write_index == read_index) {
        mixer.speaker_playing = false;  // ran empty: wait for the threshold again
        return 0.0f;
    }
    float sample = speaker_queue.ring[read_index];
    speaker_queue.read_index.store((read_index + 1) % speaker_ring_size, std::memory_order_relaxed);
    return sample;
}

// One buffer of `frames` frames in the layout of `channels` channels: the
// layout is fixed for the whole loop, so the 4-channel path carries no test
// of it per frame.
template <int channels>
static void render_frames(Uint8 *buffer, int frames, int32_t ramp_length)
{
    float ramp = (float)ramp_length;
    for (int frame = 0; frame < frames; ++frame) {
        if (channels == 1) {
            float p = next_speaker_sample();
            memcpy(buffer + (size_t)frame * sizeof p, &p, sizeof p);
            continue;
        }
        if (channels == 2) {
            float p = next_speaker_sample();
            float out[2] = {p, p};
            memcpy(buffer + (size_t)frame * sizeof out, out, sizeof out);
            continue;
        }
        float left = 0.0f;
        float right = 0.0f;

        for (int i = 0; i < haptic_voice_count; ++i) {
            haptic_voice &voice = haptics.voices[i];
            if (voice.active == 0)
                continue;
            float s;
            if (voice.waveform == waveform_noise) {
                float x = next_noise_input();
                voice.noise_lowpass = (x - voice.noise_lowpass) * voice.noise_coeff + voice.noise_lowpass;
                s = voice.noise_lowpass * 2.5f;
            } else {
                s = sinf(voice.phase);
                voice.phase = advance_phase(voice.phase, voice.phase_step);
            }
            float e;
            if (voice.waveform == waveform_ramped_sine) {
                // Where fade-in and fade-out overlap, the fade-out wins.
                int32_t elapsed = (int32_t)((uint32_t)voice.length - (uint32_t)voice.remaining);
                if (voice.remaining < ramp_length)
                    e = (float)voice.remaining / ramp;
                else if (elapsed < ramp_length)
                    e = (float)elapsed / ramp;
                else
                    e = 1.0f;
            } else {
                e = voice.envelope;
                voice.envelope = voice.decay * voice.envelope;
            }
            float v = s * (e * voice.amplitude);
            if (voice.side_mask & 1)
                left = v + left;
            if (voice.side_mask & 2)
                right = v + right;
            voice.remaining = (int32_t)((uint32_t)voice.remaining - 1u);
            if (voice.remaining <= 0)
                voice.active = 0;
        }

        for (int i = 0; i < haptic_loop_count; ++i) {
            haptic_loop &loop = haptics.loops[i];
            loop.current_amplitude =
                loop.current_amplitude + (loop.target_amplitude - loop.current_amplitude) * 0.0015f;
            if (loop.current_amplitude < 0.0005f && loop.target_amplitude == 0.0f) {
                loop.current_amplitude = 0.0f;  // silent: no sine, phase holds
                continue;
            }
            float v = sinf(loop.phase) * loop.current_amplitude;
            loop.phase = advance_phase(loop.phase, loop.phase_step);
            if (loop.side_mask & 1)
                left = v + left;
            if (loop.side_mask & 2)
                right = v + right;
        }

        if (left > 1.0f)
            left = 1.0f;
        else if (left < -1.0f)
            left = -1.0f;
        if (right > 1.0f)
            right = 1.0f;
        else if (right < -1.0f)
            right = -1.0f;
        raise_peak(mixer.peak_left, left);
        raise_peak(mixer.peak_right, right);

        float p = next_speaker_sample();
        if (channels == 6) {
            float out[6] = {p, p, 0.0f, 0.0f, left, right};
            memcpy(buffer + (size_t)frame * sizeof out, out, sizeof out);
        } else {
            float out[4] = {p, p, left, right};
            memcpy(buffer + (size_t)frame * sizeof out, out, sizeof out);
        }
    }
}

void SDLCALL mixer_callback(void *userdata, Uint8 *buffer, int len)
{
    (void)userdata;
    mixer.callback_count.fetch_add(1, std::memory_order_relaxed);
    platform_lock_enter();
    // Both only change while no stream runs, so what the first frame sees
    // holds for the whole buffer.
    const int32_t channels = stream.output_channels;
    const int frame_bytes = 4 * channels;
    if (len < frame_bytes) {
        platform_lock_leave();
        return;
    }
    int frames = len / frame_bytes;
    int32_t ramp_length = (int32_t)(stream.output_rate * 0.005f);
    if (channels == 6)
        render_frames<6>(buffer, frames, ramp_length);
    else if (channels == 4)
        render_frames<4>(buffer, frames, ramp_length);
    else if (channels == 2)
        render_frames<2>(buffer, frames, ramp_length);
    else
        render_frames<1>(buffer, frames, ramp_length);
    platform_lock_leave();
}
