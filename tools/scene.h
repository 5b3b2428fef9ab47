// Scenes for the demo host: plain text, one timed action per line.
//
//   <seconds> <export> <guest arguments...>      # comment
//   <seconds> melody [rate=HZ] [note_ms=MS] [level=PERCENT] <notes...>
//   <seconds> end
//
// An export line calls that export with a0..a3 set from its arguments, as
// the guest passes them: 32-bit values (decimal, 0x hex, optionally negative)
// sign-extended into the 64-bit register slots. A melody line makes the host
// write a tune into guest memory as stereo 16-bit frames and hand it to
// ds_speaker_push in per-frame batches. `end` sets the scene's length.
#pragma once

#include <stdint.h>
#include <string>
#include <vector>

enum class action_kind { call, melody, end };

// One export the scene may call: its name, how many guest arguments it takes
// and their names (for messages), and whether it answers in v0.
struct export_info {
    const char *name;
    int argument_count;
    const char *argument_names;
    bool is_query;
};

const std::vector<export_info> &scene_exports();
const export_info *find_export(const std::string &name);

struct melody_note {
    double frequency_hz;  // 0 for a rest
    int length_units;     // in note_ms units
};

struct melody_part {
    int rate_hz = 32000;
    int note_ms = 250;
    int level_percent = 50;
    std::vector<melody_note> notes;

    double seconds() const;
};

struct scene_action {
    double time_s = 0;
    action_kind kind = action_kind::call;
    const export_info *fn = nullptr;  // for calls
    std::vector<int64_t> arguments;   // for calls: guest values, sign-extended
    melody_part melody;               // for melodies
    int line = 0;
    std::string text;  // the line after its time, without its comment
};

struct scene {
    std::string name;  // the file name, or "default"
    std::vector<scene_action> actions;  // sorted by time, stable in line order
    double length_s = 0;
};

struct scene_error {
    int line;
    std::string message;
};

// Parses a whole scene; on any bad line fills `errors` (every bad line, in
// order) and returns false, leaving `out` untouched.
bool parse_scene(const std::string &text, const std::string &name, scene &out,
                 std::vector<scene_error> &errors);

// "file:line: message" for each error.
std::string format_errors(const std::string &file, const std::vector<scene_error> &errors);

// A guest number: decimal or 0x hex, optionally negative, that fits a 32-bit
// register (-2147483648 .. 0xFFFFFFFF). Returns the value sign-extended from
// its low 32 bits, as the guest CPU keeps it.
bool parse_guest_number(const std::string &token, int64_t &value);

// A note such as C4, F#5, Bb3 (A4 = 440 Hz), with an optional length
// multiplier ":2"; "-" is a rest.
bool parse_note(const std::string &token, melody_note &note);

// The action as a short line: the text, or for a melody its options and
// the number of notes.
std::string short_text(const scene_action &action);

// Scenes may not run longer than this.
constexpr double scene_time_limit_s = 120.0;

// The default scene, embedded from tools/scenes/default.scene.
extern const char default_scene_text[];
