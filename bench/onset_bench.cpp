// The haptic onset: from a ds_haptic call to the end of the mixer callback
// that renders the pulse's first sample, which is when that sample leaves
// the library for SDL. Real SDL2, the virtual DualSense the host opened and
// a real stream on the PulseAudio sink named like the controller, driven
// through the library's own objects so that the voice can be watched. Its
// floor is the buffer period: a call lands anywhere in the buffer being
// played and waits for the next callback.
#include "bench_common.h"
#include "bench_guest.h"

#include <algorithm>
#include <chrono>
#include <stdint.h>
#include <string>
#include <thread>
#include <vector>

#include "haptics/haptics.h"
#include "haptics/stream.h"
#include "host/guest.h"

extern "C" void ds_haptics_enable(uint8_t *rdram, guest_context *ctx);
extern "C" void ds_haptics_available(uint8_t *rdram, guest_context *ctx);
extern "C" void ds_haptic(uint8_t *rdram, guest_context *ctx);
extern "C" void ds_commit(uint8_t *rdram, guest_context *ctx);

std::string bench_host_start();

namespace {

using steady = std::chrono::steady_clock;

// Under the audio lock: whether any voice is still waiting for its first
// frame (the lock is free only between callbacks, so a voice seen rendered
// here has left the callback that rendered it).
bool a_voice_waits()
{
    audio_lock_take();
    bool waiting = false;
    for (const haptic_voice &voice : haptics.voices)
        waiting |= voice.active != 0 && voice.remaining == voice.length;
    audio_lock_release();
    return waiting;
}

bool any_voice_active()
{
    audio_lock_take();
    bool active = false;
    for (const haptic_voice &voice : haptics.voices)
        active |= voice.active != 0;
    audio_lock_release();
    return active;
}

double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    size_t at = std::min(values.size() - 1, (size_t)(share * (double)values.size()));
    return values[at];
}

// One iteration is one pulse; its time is its onset. The counters give the
// p50 and p99 of the run and the stream's buffer period.
void BM_haptic_onset(benchmark::State &state)
{
    std::string why = bench_host_start();
    if (!why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    bench_call(ds_haptics_enable, 1);
    for (int i = 0; i < 400 && bench_call(ds_haptics_available) == 0; ++i) {
        bench_call(ds_commit);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (bench_call(ds_haptics_available) == 0) {
        bench_call(ds_haptics_enable, 0);
        bench_call(ds_commit);
        state.SkipWithError("no stream opened: run through scripts/bench.sh");
        return;
    }
    // Let the stream reach its steady pace.
    for (int i = 0; i < 30; ++i) {
        bench_call(ds_commit);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<double> onsets;
    uint32_t spread = 12345u;
    bool stalled = false;
    for (auto _ : state) {
        // The previous pulse has ended, and the next call lands at a point
        // of the buffer that has nothing to do with the last one.
        while (any_voice_active())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        spread = spread * 1664525u + 1013904223u;
        std::this_thread::sleep_for(std::chrono::microseconds(1000 + (spread >> 8) % 7000));
        bench_call(ds_commit);
        steady::time_point start = steady::now();
        bench_call(ds_haptic, 3, 180, 60, 8);  // both sides, 180 Hz, 60 %, 8 ms
        steady::time_point limit = start + std::chrono::seconds(2);
        while (a_voice_waits() && steady::now() < limit)
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        steady::time_point end = steady::now();
        if (end >= limit) {
            stalled = true;
            break;
        }
        double seconds = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(seconds);
        onsets.push_back(seconds * 1e3);
    }
    const int buffer_frames = 256;
    state.counters["onset_p50_ms"] = percentile(onsets, 0.50);
    state.counters["onset_p99_ms"] = percentile(onsets, 0.99);
    state.counters["buffer_ms"] = buffer_frames * 1e3 / stream.output_rate;
    bench_call(ds_haptics_enable, 0);
    bench_call(ds_commit);  // closes the stream
    if (stalled)
        state.SkipWithError("the stream stopped calling the mixer");
}
BENCHMARK(BM_haptic_onset)->Iterations(400)->Repetitions(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
