/*
 * Renders a melody_part as stereo signed 16-bit frames in step with scene time. begin attaches the
 * part and resets the counters. frames_due tells how many frames the clock has reached beyond
 * those already written, and render synthesises that many and advances frames_written. The part is
 * held by pointer, so it must outlive the voice.
 */
#include "melody.h"

#include <algorithm>
#include <cmath>

static const double two_pi = 6.283185307179586;

void melody_voice::begin(const melody_part &melody, double scene_time_s)
{
    part = &melody;
    start_s = scene_time_s;
    frames_written = 0;
    // Total length is rounded to whole frames: 4 units of 250 ms at 32000 Hz is 1 s, or 32000
    // frames.
    total_frames = (int64_t)std::llround(melody.seconds() * melody.rate_hz);
}

int64_t melody_voice::frames_due(double now_s) const
{
    if (!active())
        return 0;
    // Before start_s the difference is negative and is clamped to 0. It is also capped at
    // total_frames, so a late clock never asks for frames past the tune.
    int64_t due = (int64_t)std::floor((now_s - start_s) * part->rate_hz);
    due = std::min(std::max<int64_t>(due, 0), total_frames);
    return std::max<int64_t>(due - frames_written, 0);
}

// A soft plucked tone: three harmonics, a 10 ms attack, a decay towards half
// level and a 25 ms release so that notes join without clicks.
static double tone(double frequency, double t, double length)
{
    const double attack = 0.010, release = 0.025;
    // The level rises linearly for 10 ms, then decays from 1 towards 0.5. Inside the last 25 ms it
    // ramps to zero, and the max keeps it from going negative.
    double envelope = t < attack ? t / attack : 0.5 + 0.5 * std::exp(-(t - attack) * 4.0);
    if (t > length - release)
        envelope *= std::max(0.0, (length - t) / release);
    double phase = two_pi * frequency * t;
    return envelope * (0.65 * std::sin(phase) + 0.25 * std::sin(2 * phase) + 0.10 * std::sin(3 * phase));
}

void melody_voice::render(int16_t *stereo, int count)
{
    const double rate = part->rate_hz;
    // Frames per unit are truncated to an integer: 250 ms at 32000 Hz is 8000.
    const int64_t note_frames = (int64_t)part->note_ms * part->rate_hz / 1000;
    const double level = part->level_percent / 100.0 * 32767.0;
    for (int k = 0; k < count; ++k) {
        int64_t frame = frames_written + k;
        int64_t note_start = 0;
        double value = 0;
        // Each frame walks the notes from the start to find the note it falls in. A rest, or a
        // frame past the last note, leaves the value at 0.
        for (const melody_note &note : part->notes) {
            int64_t length = note_frames * note.length_units;
            if (frame < note_start + length) {
                if (note.frequency_hz > 0)
                    value = tone(note.frequency_hz, (double)(frame - note_start) / rate, (double)length / rate);
                break;
            }
            note_start += length;
        }
        // Clamped to the int16 range before conversion, and the same sample is written to both
        // channels.
        int16_t sample = (int16_t)std::lround(std::max(-32768.0, std::min(32767.0, value * level)));
        stereo[2 * k] = sample;
        stereo[2 * k + 1] = sample;
    }
    frames_written += count;
}
