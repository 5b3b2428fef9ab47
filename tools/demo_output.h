// What a demo run records, and the files it leaves in its output folder:
// the timeline, the captured stream as a WAV file and the plot.
#pragma once

#include <stdint.h>
#include <string>
#include <sys/types.h>
#include <vector>

#include "scene.h"

// Every record carries `seq`, the order in which the host saw it happen;
// the timeline lists records in that order.
struct call_record {
    int seq;
    double time_s;
    const scene_action *action;  // a call or a melody
    bool has_result;
    uint64_t v0;
};

struct block_record {
    int seq;
    double time_s;
    uint8_t bytes[47];
    int size;
    bool at_quit;  // sent by the library's neutral reset when the host quit
};

struct standard_rumble_record {
    int seq;
    double time_s;
    uint16_t low, high;
};

// A colour the library set through SDL's LED state (SDL_GameControllerSetLED).
struct lightbar_record {
    int seq;
    double time_s;
    uint8_t red, green, blue;
    bool at_quit;
};

struct log_record {
    int seq;
    double time_s;  // the line's own stamp, as scene time
    std::string text;
};

struct demo_run {
    std::string scene_file;      // as given, or "(default scene)"
    std::string controller;      // "virtual DualSense ..." or the real pad's name
    std::string audio;           // where the stream went and whether it was recorded
    bool virtual_pad = true;
    std::string library_source;  // the built library that was copied
    std::string started;         // local date and time
    const scene *played = nullptr;
    double played_s = 0;  // how far the scene got
    bool interrupted = false;
    std::vector<call_record> calls;
    std::vector<block_record> blocks;
    std::vector<standard_rumble_record> rumbles;
    std::vector<lightbar_record> lightbar;
    std::vector<log_record> log;
    std::vector<std::string> notes;  // things the user should know (skipped steps)
    int next_seq = 0;
};

// Follows padbridge.log as the library appends to it: each poll takes the
// complete new lines and maps their millisecond stamps onto scene time,
// given the library's tick at the scene's start.
struct log_follower {
    std::string path;
    uint32_t tick_at_start = 0;
    long offset = 0;
    std::string partial;

    void poll(demo_run &run);
};

bool write_timeline(const std::string &path, const demo_run &run);

// Records the sink monitor with parec into a raw float32 file.
struct stream_capture {
    pid_t pid = -1;
    std::string raw_path;
    std::string error_path;

    // Starts parec on `source`; false with `why` when it cannot record.
    bool start(const std::string &source, const std::string &raw, const std::string &errors, std::string &why);
    // Frames recorded so far (4 channels × float32 per frame).
    int64_t frames() const;
    void stop();
};

// Per-bin minimum and maximum of each channel, for the plot.
struct stream_envelope {
    double bin_s = 0;
    std::vector<float> low[4], high[4];
    float peak[4] = {0, 0, 0, 0};
    double seconds = 0;
};

bool read_envelope(const std::string &raw, int64_t first_frame, double bin_s, stream_envelope &out);

// Converts the raw capture, from `first_frame` on, to a 4-channel float WAV
// with sox. False with `why` on failure.
bool convert_to_wav(const std::string &raw, int64_t first_frame, const std::string &wav, std::string &why);

// Writes the plot's data and gnuplot script into `plot_dir` and runs gnuplot.
bool draw_plot(const std::string &plot_dir, const std::string &png, const demo_run &run,
               const stream_envelope &envelope, std::string &why);

// Runs a program (no shell) and waits; returns its exit status, or -1 when it
// could not run. stdout/stderr go to the given files ("" keeps them).
int run_program(const std::vector<std::string> &argv, const std::string &stdout_path,
                const std::string &stderr_path);
bool program_exists(const std::string &name);
