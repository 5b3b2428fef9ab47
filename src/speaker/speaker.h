// The speaker feed: the game's audio batches from guest memory, mixed to
// mono, resampled to the stream rate and queued in a ring for the mixer.
#pragma once

#include <atomic>
#include <stdint.h>

enum { speaker_ring_size = 16384 };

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
