// The speaker feed: the game's audio batches from guest memory, mixed to
// mono, resampled to the stream rate and queued in a ring for the mixer.
#pragma once

#include <atomic>
#include <stdint.h>

enum {
    speaker_ring_size = 16384,
    // The queued amount the feed holds in steady state, and the amount the
    // mixer waits for before it starts playing: 1600 samples, 33 ms at
    // 48000 Hz (docs/performance.md has the measurements behind it).
    speaker_target_queued = 1600,
};

// The feed's settings and counters.
struct speaker_state {
    int32_t enabled{};
    int32_t volume = 60;
    int32_t headphone{};
    float gain{};
    int32_t batch_count{};  // batches taken, for the statistics line
    float peak{};
};

// The queue between the feed and the mixer: the resampled samples and where
// the resampler stands. Apart from the settings, so that its load values
// (all zero) take no room in the library file.
struct speaker_queue_state {
    // The game thread writes at write_index (and moves read_index when it
    // drops the oldest samples); the mixer reads at read_index. Both hold the
    // audio lock while they touch the ring and its indices.
    float ring[speaker_ring_size]{};
    std::atomic<int32_t> write_index{};
    std::atomic<int32_t> read_index{};
    float resample_position{};
    float previous_sample{};
    // The rate adaptation. The game's audio runs on the PC's clock, the
    // stream on the controller's; each batch's step is its nominal step times
    // (1 + rate_adjust), which follows the queued amount seen before each
    // batch so that the queue holds speaker_target_queued. It starts once the
    // mixer has taken samples: until then every batch uses the nominal step.
    float rate_adjust{};       // within +-1 %, moving by at most 10 ppm per buffer
    float adjust_integral{};
    float queued_average{};    // the queued amount before each batch, smoothed
    int32_t read_seen{};       // read_index as the last batch left it
    int32_t adapting{};        // the mixer has taken samples since load
};

extern speaker_state speaker;
extern speaker_queue_state speaker_queue;

static inline int32_t ring_queued(int32_t write_index, int32_t read_index)
{
    return (write_index - read_index + speaker_ring_size) % speaker_ring_size;
}

void speaker_config(bool on, int32_t volume, bool headphone);
bool speaker_available(void);
void speaker_push(const uint8_t *rdram, uint32_t address, int32_t count, int32_t rate);
