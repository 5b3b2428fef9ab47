// The speaker feed against two resamplers a host could have used instead,
// all on the same input: one batch of 4096 stereo 16-bit frames at 32000 Hz
// made mono and resampled to 48000 Hz. Figures are per output sample. The
// feed is measured twice: at its nominal step, as before the stream has run,
// and with the rate adaptation working on every batch.
#include "bench_common.h"
#include "guest_memory.h"

#include <math.h>
#include <samplerate.h>
#include <stdlib.h>
#include <string.h>
#include <vector>

#include "haptics/stream.h"
#include "host/guest.h"
#include "speaker/speaker.h"

extern "C" void ds_speaker_push(uint8_t *rdram, guest_context *ctx);

namespace {

enum { batch_frames = 4096, batch_rate = 32000, stream_rate = 48000 };
const uint32_t batch_address = 0x80100000u;

// The same stereo signal, in plain interleaved form for the peers and in
// guest memory (32-bit words, halfword at offset XOR 2) for the library.
struct batch_input {
    std::vector<int16_t> stereo;
    uint8_t *rdram = nullptr;

    batch_input() : stereo(2 * batch_frames)
    {
        rdram = guest_memory_map();
        for (int k = 0; k < batch_frames; ++k) {
            stereo[2 * k] = (int16_t)(12000.0f * sinf((float)k * 0.0491f));
            stereo[2 * k + 1] = (int16_t)(9000.0f * sinf((float)k * 0.0173f + 1.0f));
        }
        uint32_t base = batch_address & 0x7FFFFFFFu;
        for (int k = 0; k < 2 * batch_frames; ++k)
            memcpy(rdram + ((base + 2u * (uint32_t)k) ^ 2u), &stereo[k], sizeof(int16_t));
    }
    ~batch_input() { guest_memory_unmap(rdram); }
};

batch_input input;

void report_samples(benchmark::State &state, int64_t samples)
{
    state.SetItemsProcessed(samples);
    state.counters["samples_per_batch"] =
        state.iterations() > 0 ? (double)samples / (double)state.iterations() : 0.0;
}

// Batch after batch into the ring. With `adapting` a consumer takes what
// the mixer would between two batches (the queue is put back to 1600
// samples before each), so every batch goes through the rate adaptation
// and resamples at an adjusted step; without it nothing consumes the ring,
// as before the stream has run, and every batch keeps its nominal step.
void push_batches(benchmark::State &state, bool adapting)
{
    speaker_queue.adapting = 0;
    speaker_queue.rate_adjust = 0.0f;
    stream.output_rate = (float)stream_rate;
    speaker.enabled = 1;
    speaker.volume = 60;
    speaker.gain = 0.36f;
    stream.device.store(1);  // a stream is open
    guest_context ctx{};
    ctx.gpr[reg_a0] = batch_address;
    ctx.gpr[reg_a1] = batch_frames;
    ctx.gpr[reg_a2] = batch_rate;
    int32_t batches = speaker.batch_count;
    int64_t samples = 0;
    for (auto _ : state) {
        int32_t before = speaker_queue.write_index.load(std::memory_order_relaxed);
        if (adapting)
            speaker_queue.read_index.store((before + speaker_ring_size - 1600) % speaker_ring_size,
                                           std::memory_order_relaxed);
        ds_speaker_push(input.rdram, &ctx);
        // Each batch writes about 6144 samples, fewer than the ring holds.
        samples += ring_queued(speaker_queue.write_index.load(std::memory_order_relaxed), before);
    }
    if (speaker.batch_count - batches != (int32_t)state.iterations())
        state.SkipWithError("a batch was refused");
    else if ((speaker_queue.adapting != 0) != adapting)
        state.SkipWithError(adapting ? "the rate adaptation did not start" : "the rate adaptation started");
    report_samples(state, samples);
    stream.device.store(0);  // no stream was really opened: none to stop at exit
}

void BM_speaker_push(benchmark::State &state)
{
    push_batches(state, false);
}
PADBRIDGE_BENCHMARK(BM_speaker_push);

void BM_speaker_push_adaptive(benchmark::State &state)
{
    push_batches(state, true);
}
PADBRIDGE_BENCHMARK(BM_speaker_push_adaptive);

// libsamplerate's linear interpolator, state kept across batches like the
// library's resampler; the mono mix (scaled to -1..1) is done first.
void BM_libsamplerate_linear(benchmark::State &state)
{
    int error = 0;
    SRC_STATE *src = src_new(SRC_LINEAR, 1, &error);
    if (src == nullptr) {
        state.SkipWithError(src_strerror(error));
        return;
    }
    static float mono[batch_frames];
    static float out[2 * batch_frames];
    int64_t samples = 0;
    for (auto _ : state) {
        const int16_t *stereo = input.stereo.data();
        for (int k = 0; k < batch_frames; ++k)
            mono[k] = ((float)stereo[2 * k] + (float)stereo[2 * k + 1]) * 0.5f * 3.0517578e-05f;
        SRC_DATA data;
        memset(&data, 0, sizeof data);
        data.data_in = mono;
        data.data_out = out;
        data.input_frames = batch_frames;
        data.output_frames = 2 * batch_frames;
        data.end_of_input = 0;
        data.src_ratio = (double)stream_rate / batch_rate;
        error = src_process(src, &data);
        // The first call holds one frame back; every later one takes all.
        if (error != 0 || data.input_frames_used < batch_frames - 1) {
            state.SkipWithError(error != 0 ? src_strerror(error) : "input left over");
            break;
        }
        samples += data.output_frames_gen;
        benchmark::DoNotOptimize(out);
    }
    src_delete(src);
    report_samples(state, samples);
}
PADBRIDGE_BENCHMARK(BM_libsamplerate_linear);

// SDL2's audio stream: it makes the stereo 16-bit input mono float, then
// resamples with its own resampler (libsamplerate is not in play: the
// resampling hint is unset).
void BM_sdl_audiostream(benchmark::State &state)
{
    SDL_AudioStream *stream =
        SDL_NewAudioStream(AUDIO_S16SYS, 2, batch_rate, AUDIO_F32SYS, 1, stream_rate);
    if (stream == nullptr) {
        state.SkipWithError(SDL_GetError());
        return;
    }
    static float out[4 * batch_frames];
    int64_t samples = 0;
    for (auto _ : state) {
        if (SDL_AudioStreamPut(stream, input.stereo.data(), batch_frames * 4) != 0) {
            state.SkipWithError(SDL_GetError());
            break;
        }
        int got;
        while ((got = SDL_AudioStreamGet(stream, out, sizeof out)) > 0)
            samples += got / (int)sizeof(float);
        benchmark::DoNotOptimize(out);
    }
    SDL_FreeAudioStream(stream);
    report_samples(state, samples);
}
PADBRIDGE_BENCHMARK(BM_sdl_audiostream);

}  // namespace
