/*
 * Parses scene text into timed actions and holds the table of exports a scene may call.
 * parse_scene walks the text one line at a time: it strips the comment, reads the leading time,
 * then hands the rest to line_parser as a call or a melody, or records the end. A bad line adds an
 * error and parsing goes on, so every bad line is reported in one pass. Only when no error has
 * arisen are actions checked against the end, stable-sorted by time and moved into the output
 * scene.
 */
#include "scene.h"

#include <algorithm>
#include <ctype.h>
#include <cmath>
#include <stdio.h>
#include <stdlib.h>

const std::vector<export_info> &scene_exports()
{
    // A static table built once, so the pointers find_export returns stay valid for the rest of
    // the program. The last field is true for the three query exports.
    static const std::vector<export_info> table = {
        {"ds_set_intensity", 1, "percent", false},
        {"ds_set_trigger", 3, "trigger kind params", false},
        {"ds_set_lightbar", 4, "red green blue on", false},
        {"ds_rumble", 3, "strength_a0 strength_a1 duration_ms", false},
        {"ds_commit", 0, "", false},
        {"ds_is_connected", 0, "", true},
        {"ds_haptics_enable", 1, "on", false},
        {"ds_haptics_available", 0, "", true},
        {"ds_haptic", 4, "side_mask frequency_hz amplitude_and_waveform duration_ms", false},
        {"ds_haptic_loop", 4, "loop side_mask frequency_hz percent", false},
        {"ds_speaker_config", 3, "on volume headphone", false},
        {"ds_speaker_available", 0, "", true},
        {"ds_speaker_push", 3, "address frames rate_hz", false},
    };
    return table;
}

const export_info *find_export(const std::string &name)
{
    // A linear search by exact name, returning an address inside the static table, or null when
    // nothing matches.
    for (const export_info &info : scene_exports())
        if (name == info.name)
            return &info;
    return nullptr;
}

double melody_part::seconds() const
{
    // Length is the total of note units times note_ms: C5 E5:2 with note_ms 250 is 3 units, or
    // 0.75 s.
    int units = 0;
    for (const melody_note &note : notes)
        units += note.length_units;
    return units * (note_ms / 1000.0);
}

bool parse_guest_number(const std::string &token, int64_t &value)
{
    size_t i = 0;
    bool negative = false;
    if (i < token.size() && (token[i] == '-' || token[i] == '+')) {
        negative = token[i] == '-';
        ++i;
    }
    int base = 10;
    // A "0x" prefix needs at least one character after it. "0x" alone, or a lone sign, reaches the
    // empty check and fails.
    if (i + 1 < token.size() && token[i] == '0' && (token[i + 1] == 'x' || token[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= token.size())
        return false;
    uint64_t magnitude = 0;
    for (; i < token.size(); ++i) {
        char c = token[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        magnitude = magnitude * (uint64_t)base + (uint64_t)digit;
        // The magnitude is checked after each digit, so it never exceeds 0xFFFFFFFF and the
        // multiply cannot overflow 64 bits.
        if (magnitude > 0xFFFFFFFFull)
            return false;
    }
    if (negative && magnitude > 0x80000000ull)
        return false;
    int64_t full = negative ? -(int64_t)magnitude : (int64_t)magnitude;
    // The value is reduced to its low 32 bits and sign-extended: "0xFFFFFFFF", "4294967295" and
    // "-1" all give -1, and "2147483648" gives -2147483648.
    value = (int64_t)(int32_t)(uint32_t)full;
    return true;
}

// True when the token has the shape of a number, so a value out of range
// gets its own message.
static bool looks_numeric(const std::string &token)
{
    // Accepts an optional sign, an optional 0x, then at least one hex digit. Only the choice of
    // error message in line_parser::call depends on this.
    size_t i = (!token.empty() && (token[0] == '-' || token[0] == '+')) ? 1 : 0;
    if (i >= token.size())
        return false;
    if (token.compare(i, 2, "0x") == 0 || token.compare(i, 2, "0X") == 0)
        i += 2;
    if (i >= token.size())
        return false;
    for (; i < token.size(); ++i)
        if (!isxdigit((unsigned char)token[i]))
            return false;
    return true;
}

bool parse_note(const std::string &token, melody_note &note)
{
    std::string body = token;
    note.length_units = 1;
    size_t colon = token.find(':');
    if (colon != std::string::npos) {
        body = token.substr(0, colon);
        std::string count = token.substr(colon + 1);
        // The length multiplier is one or two decimal digits with a value from 1 to 16; "C4:" or
        // "C4:17" fails.
        if (count.empty() || count.size() > 2 ||
            !std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        note.length_units = atoi(count.c_str());
        if (note.length_units < 1 || note.length_units > 16)
            return false;
    }
    if (body == "-") {
        note.frequency_hz = 0;
        return true;
    }
    if (body.size() < 2 || body.size() > 3)
        return false;
    // Semitones are counted from C, indexed by letter from A. A flat is a lowercase b only, while
    // the note letter itself may be either case.
    static const int semitones[] = {9, 11, 0, 2, 4, 5, 7};  // A B C D E F G
    char letter = (char)toupper((unsigned char)body[0]);
    if (letter < 'A' || letter > 'G')
        return false;
    int semitone = semitones[letter - 'A'];
    size_t i = 1;
    if (body[i] == '#') {
        ++semitone;
        ++i;
    } else if (body[i] == 'b') {
        --semitone;
        ++i;
    }
    // Exactly one character must remain after the letter and accidental, and it must be an octave
    // digit from 0 to 8.
    if (i + 1 != body.size() || body[i] < '0' || body[i] > '8')
        return false;
    int octave = body[i] - '0';
    // MIDI numbering puts A4 at 69: F#5 gives 12 × 6 + 6 = 78, or 440 × 2^(9/12) ≈ 740 Hz.
    int midi = 12 * (octave + 1) + semitone;
    note.frequency_hz = 440.0 * std::pow(2.0, (midi - 69) / 12.0);
    return true;
}

static bool parse_time(const std::string &token, double &seconds)
{
    // Digits with an optional fraction: 0, 2.5, 12.25, .5
    bool digit_seen = false, dot_seen = false;
    // Signs and exponents are refused here, so strtod sees only digits and at most one dot. "5."
    // passes, while "." fails for lack of a digit.
    for (char c : token) {
        if (c >= '0' && c <= '9')
            digit_seen = true;
        else if (c == '.' && !dot_seen)
            dot_seen = true;
        else
            return false;
    }
    if (!digit_seen)
        return false;
    seconds = strtod(token.c_str(), nullptr);
    return true;
}

static std::vector<std::string> split_words(const std::string &text)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isspace((unsigned char)text[i]))
            ++i;
        size_t start = i;
        while (i < text.size() && !isspace((unsigned char)text[i]))
            ++i;
        if (i > start)
            words.push_back(text.substr(start, i - start));
    }
    return words;
}

// Single-row edit distance. Before each overwrite, diagonal holds the previous row's value at j −
// 1.
static size_t edit_distance(const std::string &a, const std::string &b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1] ? 1u : 0u)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

static std::string unknown_call_message(const std::string &name)
{
    std::string best;
    // Starting at 4 means only a distance of 3 or less is suggested. Strict "<" keeps the earlier
    // table entry on ties.
    size_t best_distance = 4;  // suggest only close names
    for (const export_info &info : scene_exports()) {
        // Also trying the name with "ds_" in front lets "haptic" match ds_haptic at distance 0.
        size_t distance = std::min(edit_distance(name, info.name), edit_distance("ds_" + name, info.name));
        if (distance < best_distance) {
            best_distance = distance;
            best = info.name;
        }
    }
    std::string message = "unknown call '" + name + "'";
    if (!best.empty())
        return message + " (did you mean " + best + "?)";
    message += " (expected an export such as ds_haptic, or melody, or end)";
    return message;
}

namespace {

// Carries the current line number and the shared error list. fail records an error and returns
// false, so each check can end with return fail(...).
struct line_parser {
    int line;
    std::vector<scene_error> &errors;

    bool fail(const std::string &message)
    {
        errors.push_back({line, message});
        return false;
    }

    bool call(const std::vector<std::string> &words, scene_action &action)
    {
        const export_info *fn = find_export(words[1]);
        if (fn == nullptr)
            return fail(unknown_call_message(words[1]));
        // words[0] is the time and words[1] the export, so the arguments start at index 2. A wrong
        // count gives a message like "ds_rumble takes 3 arguments (strength_a0 strength_a1
        // duration_ms), got 2".
        int given = (int)words.size() - 2;
        if (given != fn->argument_count) {
            std::string message = std::string(fn->name) + " takes " +
                                  std::to_string(fn->argument_count) +
                                  (fn->argument_count == 1 ? " argument" : " arguments");
            if (fn->argument_count > 0)
                message += " (" + std::string(fn->argument_names) + ")";
            return fail(message + ", got " + std::to_string(given));
        }
        action.kind = action_kind::call;
        action.fn = fn;
        for (int k = 0; k < given; ++k) {
            const std::string &token = words[(size_t)k + 2];
            int64_t value;
            if (!parse_guest_number(token, value)) {
                std::string where = "argument " + std::to_string(k + 1) + " of " + fn->name + ": '" +
                                    token + "' ";
                // A token with a number's shape that still fails is reported as out of range.
                // Anything else is reported as not a number.
                if (looks_numeric(token))
                    return fail(where + "does not fit a 32-bit register");
                return fail(where + "is not a number (decimal or 0x hex, optionally negative)");
            }
            action.arguments.push_back(value);
        }
        return true;
    }

    bool option(const std::string &token, melody_part &melody)
    {
        size_t equals = token.find('=');
        // Only called for words that contain '='. The key is the text before the first '=', so
        // "=5" gives an empty key, which matches no option.
        std::string key = token.substr(0, equals), value = token.substr(equals + 1);
        struct range {
            const char *key;
            int *target;
            int low, high;
        } options[] = {
            {"rate", &melody.rate_hz, 1000, 192000},
            {"note_ms", &melody.note_ms, 20, 5000},
            {"level", &melody.level_percent, 0, 100},
        };
        for (const range &o : options) {
            if (key != o.key)
                continue;
            int64_t number;
            if (!parse_guest_number(value, number) || number < o.low || number > o.high)
                return fail("melody " + key + "='" + value + "' must be a number from " +
                            std::to_string(o.low) + " to " + std::to_string(o.high));
            *o.target = (int)number;
            return true;
        }
        return fail("melody has no option '" + key + "' (it takes rate=, note_ms= and level=)");
    }

    bool melody(const std::vector<std::string> &words, scene_action &action)
    {
        action.kind = action_kind::melody;
        // Options and notes may be mixed in any order. Options apply to the whole melody, since
        // seconds() and the renderer read the final values.
        for (size_t k = 2; k < words.size(); ++k) {
            if (words[k].find('=') != std::string::npos) {
                if (!option(words[k], action.melody))
                    return false;
                continue;
            }
            melody_note note;
            if (!parse_note(words[k], note))
                return fail("melody: '" + words[k] +
                            "' is not a note (write C4, F#5 or Bb3, - for a rest, :2 to hold two lengths)");
            action.melody.notes.push_back(note);
        }
        if (action.melody.notes.empty())
            return fail("melody needs at least one note, e.g. '1.0 melody C5 E5 G5'");
        return true;
    }
};

}  // namespace

bool parse_scene(const std::string &text, const std::string &name, scene &out,
                 std::vector<scene_error> &errors)
{
    errors.clear();
    std::vector<scene_action> actions;
    int end_line = 0;
    double end_time = 0;

    size_t start = 0;
    int line_number = 0;
    // The "<=" also visits a last line that has no newline after it. A text ending in a newline,
    // or an empty text, yields one empty final piece, which the break drops.
    while (start <= text.size()) {
        size_t stop = text.find('\n', start);
        if (stop == std::string::npos)
            stop = text.size();
        std::string line = text.substr(start, stop - start);
        start = stop + 1;
        ++line_number;
        if (stop == text.size() && line.empty())
            break;

        // A comment starts at a '#' that begins a word (F#5 is a note).
        for (size_t k = 0; k < line.size(); ++k)
            if (line[k] == '#' && (k == 0 || isspace((unsigned char)line[k - 1]))) {
                line.erase(k);
                break;
            }
        std::vector<std::string> words = split_words(line);
        if (words.empty())
            continue;

        line_parser parser{line_number, errors};
        scene_action action;
        action.line = line_number;
        // The stored text rejoins the words with single spaces, so spacing from the source is not
        // kept.
        for (size_t k = 1; k < words.size(); ++k)
            action.text += (action.text.empty() ? "" : " ") + words[k];

        if (!parse_time(words[0], action.time_s)) {
            double magnitude;
            // A time that is valid after removing a leading '-' gets a message about negative
            // times instead of the general one.
            if (words[0].size() > 1 && words[0][0] == '-' && parse_time(words[0].substr(1), magnitude))
                parser.fail("time '" + words[0] + "' is negative; scene times start at 0");
            else
                parser.fail("a line starts with its time in seconds (e.g. 1.25), not '" + words[0] + "'");
            continue;
        }
        if (action.time_s > scene_time_limit_s) {
            char message[128];
            snprintf(message, sizeof message, "time %g s is past the %g s a scene may last",
                     action.time_s, scene_time_limit_s);
            parser.fail(message);
            continue;
        }
        if (words.size() < 2) {
            parser.fail("nothing to do at " + words[0] + " s: a call, melody or end must follow the time");
            continue;
        }

        bool ok;
        // A melody must also finish within the limit, counting its start time plus its length.
        if (words[1] == "melody") {
            ok = parser.melody(words, action);
            if (ok && action.time_s + action.melody.seconds() > scene_time_limit_s) {
                char message[128];
                snprintf(message, sizeof message, "melody lasts until %.2f s, past the %g s a scene may last",
                         action.time_s + action.melody.seconds(), scene_time_limit_s);
                ok = parser.fail(message);
            }
        } else if (words[1] == "end") {
            if (words.size() > 2)
                ok = parser.fail("end takes no arguments");
            else if (end_line != 0)
                ok = parser.fail("a second end (the first is on line " + std::to_string(end_line) + ")");
            else {
                action.kind = action_kind::end;
                end_line = line_number;
                end_time = action.time_s;
                ok = true;
            }
        } else {
            ok = parser.call(words, action);
        }
        // A failed line is dropped, but the loop goes on to the following lines.
        if (ok)
            actions.push_back(std::move(action));
    }

    // The end check runs only on an otherwise valid scene. Any action finishing after the end is
    // an error, with 1e-9 allowed for rounding.
    if (errors.empty() && end_line != 0) {
        for (const scene_action &action : actions) {
            double last = action.time_s + (action.kind == action_kind::melody ? action.melody.seconds() : 0);
            if (last > end_time + 1e-9) {
                char message[160];
                snprintf(message, sizeof message, "%s runs until %.2f s, after the end at %.2f s (line %d)",
                         action.kind == action_kind::melody ? "melody" : action.fn->name, last, end_time,
                         end_line);
                errors.push_back({action.line, message});
            }
        }
    }
    if (errors.empty() && actions.empty())
        errors.push_back({1, "the scene has no actions"});
    if (!errors.empty())
        return false;

    // A stable sort keeps actions with equal times in line order.
    std::stable_sort(actions.begin(), actions.end(),
                     [](const scene_action &a, const scene_action &b) { return a.time_s < b.time_s; });
    double length = 0;
    for (const scene_action &action : actions)
        length = std::max(length,
                          action.time_s + (action.kind == action_kind::melody ? action.melody.seconds() : 0));
    out.name = name;
    out.actions = std::move(actions);
    // Without an end, the scene lasts one second past the latest finish: a melody ending at 3.5 s
    // gives 4.5 s.
    out.length_s = end_line != 0 ? end_time : length + 1.0;
    return true;
}

std::string short_text(const scene_action &action)
{
    if (action.kind != action_kind::melody)
        return action.text;
    const melody_part &m = action.melody;
    // A melody is summarised by its final option values and note count instead of its raw line.
    return "melody rate=" + std::to_string(m.rate_hz) + " note_ms=" + std::to_string(m.note_ms) +
           " level=" + std::to_string(m.level_percent) + " (" + std::to_string(m.notes.size()) + " notes)";
}

std::string format_errors(const std::string &file, const std::vector<scene_error> &errors)
{
    std::string text;
    for (const scene_error &error : errors)
        text += file + ":" + std::to_string(error.line) + ": " + error.message + "\n";
    return text;
}
