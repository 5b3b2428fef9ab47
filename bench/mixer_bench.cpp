// The mixer under full load, and the floor it cannot go below without
// changing its arithmetic, for the 4-channel stream and for the 6-channel
// one of SDL's pulseaudio driver. All run on this thread, on the library's
// own objects: the audio lock is the real (uncontended) one.
#include "bench_common.h"
#include "bench_guest.h"

#include <math.h>
#include <string.h>

#include "haptics/haptics.h"
#include "haptics/mixer.h"
#include "haptics/stream.h"
#include "host/guest.h"
#include "speaker/speaker.h"

extern "C" void ds_haptic(uint8_t *rdram, guest_context *ctx);
extern "C" void ds_haptic_loop(uint8_t *rdram, guest_context *ctx);

namespace {

enum { buffer_frames = 256, max_frame_bytes = 24 };

// 2000 ms at 48000 Hz is 375 whole buffers: a voice ends on the last frame
// of a buffer and is refilled before the next one starts.
const int32_t voice_duration_ms = 2000;

// 16 voices through the export (decaying sine, ramped sine and noise in
// turn; left, right and both sides in turn), 4 sounding loops on both sides
// and a full speaker ring that has started playing.
struct full_load {
    haptic_voice started[haptic_voice_count];

    void set_up()
    {
        stream.output_rate = 48000.0f;
        // ds_haptic only asks whether a stream is open.
        stream.device.store(1);
        for (haptic_voice &voice : haptics.voices)
            voice.active = 0;  // slots 0..15 in order, whatever ran before
        for (int i = 0; i < haptic_voice_count; ++i) {
            int64_t side = 1 + i % 3;
            int64_t waveform = i % 3;
            int64_t percent = 10 + 3 * i;
            bench_call(ds_haptic, side, 40 + 37 * i, percent | waveform << 8, voice_duration_ms);
        }
        memcpy(started, haptics.voices, sizeof started);
        for (int i = 0; i < haptic_loop_count; ++i)
            bench_call(ds_haptic_loop, i, 1 + i % 3, 60 + 45 * i, 20 + 5 * i);
        for (int i = 0; i < speaker_ring_size; ++i)
            speaker_queue.ring[i] = 0.5f + 0.3f * sinf((float)i * 0.05f);  // never 0
        speaker_queue.read_index.store(0);
        keep_ring_full();
        mixer.speaker_playing = false;  // the first frame sees the threshold and starts
    }

    // No stream was really opened: the unload at exit must not find one to stop.
    static void tear_down() { stream.device.store(0); }

    // Called between buffers: a few loads, and a copy only when a voice has
    // ended (once in 375 buffers).
    void refill()
    {
        for (int i = 0; i < haptic_voice_count; ++i)
            if (haptics.voices[i].active == 0)
                haptics.voices[i] = started[i];
        keep_ring_full();
    }

    static void keep_ring_full()
    {
        int32_t read = speaker_queue.read_index.load(std::memory_order_relaxed);
        speaker_queue.write_index.store((read + speaker_ring_size - 1) % speaker_ring_size,
                               std::memory_order_relaxed);
    }

    static int sounding_loops()
    {
        int n = 0;
        for (const haptic_loop &loop : haptics.loops)
            n += loop.current_amplitude != 0.0f;
        return n;
    }

    static int active_voices()
    {
        int n = 0;
        for (const haptic_voice &voice : haptics.voices)
            n += voice.active != 0;
        return n;
    }

    static int voices_of(int32_t waveform)
    {
        int n = 0;
        for (const haptic_voice &voice : haptics.voices)
            n += voice.waveform == waveform;
        return n;
    }
};

full_load load;

alignas(64) Uint8 out_buffer[buffer_frames * max_frame_bytes];

void mixer_full_load(benchmark::State &state, int32_t channels)
{
    const int frame_bytes = channels * 4, buffer_bytes = buffer_frames * frame_bytes;
    load.set_up();
    stream.output_channels = channels;
    if (full_load::active_voices() != haptic_voice_count) {
        state.SkipWithError("ds_haptic did not start 16 voices");
        full_load::tear_down();
        return;
    }
    int32_t callbacks = mixer.callback_count.load();
    for (auto _ : state) {
        mixer_callback(nullptr, out_buffer, buffer_bytes);
        benchmark::DoNotOptimize(out_buffer);
        load.refill();
    }
    // The load held to the end: every voice playing, every loop sounding, the
    // speaker channels fed from the ring.
    float p;
    memcpy(&p, out_buffer + (buffer_frames - 1) * frame_bytes, sizeof p);
    if (full_load::active_voices() != haptic_voice_count || full_load::sounding_loops() != 4 ||
        !mixer.speaker_playing || p == 0.0f || mixer.callback_count.load() - callbacks != (int32_t)state.iterations())
        state.SkipWithError("the full load did not hold");
    state.SetItemsProcessed(state.iterations() * buffer_frames);
    stream.output_channels = 4;
    full_load::tear_down();
}

void BM_mixer_full_load(benchmark::State &state)
{
    mixer_full_load(state, 4);
}
PADBRIDGE_BENCHMARK(BM_mixer_full_load);

void BM_mixer_full_load_6ch(benchmark::State &state)
{
    mixer_full_load(state, 6);
}
PADBRIDGE_BENCHMARK(BM_mixer_full_load_6ch);

// What the mixer cannot avoid for the same load: per frame one sinf per
// sounding sine voice and loop (on a phase that moves and wraps as the
// mixer's does, so sinf sees the same arguments), one generator step per
// noise voice, a sum and one store of the frame (16 bytes, or 24 for the
// 6-channel layout).
template <int channels>
void mixer_floor(benchmark::State &state)
{
    const int frame_bytes = channels * 4;
    load.set_up();
    float phase[haptic_voice_count + haptic_loop_count];
    float step[haptic_voice_count + haptic_loop_count];
    int sines = 0;
    for (const haptic_voice &voice : haptics.voices) {
        if (voice.waveform == waveform_noise)
            continue;
        phase[sines] = 0.0f;
        step[sines++] = voice.phase_step;
    }
    for (const haptic_loop &loop : haptics.loops) {
        phase[sines] = 0.0f;
        step[sines++] = loop.phase_step;
    }
    const int noises = full_load::voices_of(waveform_noise);
    uint32_t rng = 0x12345678u;

    for (auto _ : state) {
        for (int frame = 0; frame < buffer_frames; ++frame) {
            float sum = 0.0f;
            for (int k = 0; k < sines; ++k) {
                sum = sinf(phase[k]) + sum;
                float next = phase[k] + step[k];
                phase[k] = next > 6.2831855f ? next + -6.2831855f : next;
            }
            for (int k = 0; k < noises; ++k) {
                rng = rng * 1664525u + 1013904223u;
                sum = (float)(rng >> 8) * 1.1920929e-07f + sum;
            }
            if (channels == 6) {
                float out[6] = {sum, sum, 0.0f, 0.0f, sum, sum};
                memcpy(out_buffer + (size_t)frame * frame_bytes, out, sizeof out);
            } else {
                float out[4] = {sum, sum, sum, sum};
                memcpy(out_buffer + (size_t)frame * frame_bytes, out, sizeof out);
            }
        }
        benchmark::DoNotOptimize(out_buffer);
        benchmark::ClobberMemory();
    }
    state.counters["sines"] = sines;
    state.counters["noise_steps"] = noises;
    state.SetItemsProcessed(state.iterations() * buffer_frames);
    full_load::tear_down();
}

void BM_mixer_floor(benchmark::State &state)
{
    mixer_floor<4>(state);
}
PADBRIDGE_BENCHMARK(BM_mixer_floor);

void BM_mixer_floor_6ch(benchmark::State &state)
{
    mixer_floor<6>(state);
}
PADBRIDGE_BENCHMARK(BM_mixer_floor_6ch);

}  // namespace
