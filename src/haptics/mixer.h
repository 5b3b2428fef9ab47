// The audio callback of the controller's stream: voices, loops and the
// speaker ring mixed into one buffer on SDL's audio thread.
#pragma once

#include <atomic>
#include <stdint.h>

#include "platform/platform.h"

// Touched by the audio thread only, but for the counters and peaks, which the
// game thread reads for the statistics line.
struct mixer_state {
    uint32_t noise_rng_state = 0x12345678u;
    bool speaker_playing{};  // the ring has filled once since it last ran dry
    std::atomic<int32_t> callback_count{};
    std::atomic<float> peak_left{};
    std::atomic<float> peak_right{};
};

extern mixer_state mixer;

void SDLCALL mixer_callback(void *userdata, Uint8 *buffer, int len);
