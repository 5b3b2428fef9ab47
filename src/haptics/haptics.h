// HD haptics, guest side: the mode switch, one-shot voices and continuous
// loops, and the audio lock that keeps them whole while the mixer reads them.
#pragma once

#include <atomic>
#include <stdint.h>

enum waveform_kind { waveform_decaying_sine = 0, waveform_ramped_sine = 1, waveform_noise = 2 };

struct haptic_voice {
    int32_t active;
    int32_t side_mask;
    int32_t waveform;
    float phase;
    float phase_step;
    float amplitude;
    float envelope;
    float decay;
    int32_t remaining;
    int32_t length;
    float noise_lowpass;
    float noise_coeff;
};

struct haptic_loop {
    int32_t side_mask;
    float phase;
    float phase_step;
    float target_amplitude;
    float current_amplitude;
};

enum { haptic_voice_count = 16, haptic_loop_count = 4 };

// Voices and loops are written on the game thread and read by the mixer on
// SDL's audio thread, both under the audio lock.
struct haptics_state {
    std::atomic<int32_t> enabled{};  // HD mode; cleared by a reset on any thread
    haptic_voice voices[haptic_voice_count]{};
    haptic_loop loops[haptic_loop_count]{};
    int32_t event_count{};  // one-shot starts, for the statistics line
    bool lock_created{};
};

extern haptics_state haptics;

// Game-thread takers create the lock on first use.
void audio_lock_take(void);
void audio_lock_release(void);

void haptics_enable(bool on);
bool haptics_available(void);
void start_haptic(uint32_t side_mask, int32_t frequency, uint32_t amplitude_and_waveform,
                  int32_t duration_ms);
void set_haptic_loop(uint32_t index, uint32_t side_mask, int32_t frequency, int32_t percent);
