// The host's side of the speaker feed: a tune rendered as the guest's audio
// code would produce it, stereo signed 16-bit frames at the melody's rate.
#pragma once

#include <stdint.h>

#include "scene.h"

struct melody_voice {
    const melody_part *part = nullptr;
    double start_s = 0;          // scene time of the first frame
    int64_t frames_written = 0;  // frames already handed to the library
    int64_t total_frames = 0;

    void begin(const melody_part &melody, double scene_time_s);
    bool active() const { return part != nullptr && frames_written < total_frames; }
    // Frames due by scene time `now_s` and not yet written.
    int64_t frames_due(double now_s) const;
    // Renders `count` frames from `frames_written` on into `stereo`
    // (2 × count values) and advances.
    void render(int16_t *stereo, int count);
};
