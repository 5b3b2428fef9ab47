// The demo's scene language: what a good scene turns into, and the message
// (with its line number) for each kind of bad line.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "scene.h"

static scene parse_ok(const std::string &text)
{
    // The scene is returned even when parsing failed, so callers ASSERT on the action count before
    // they index into it.
    scene parsed;
    std::vector<scene_error> errors;
    EXPECT_TRUE(parse_scene(text, "test.scene", parsed, errors)) << format_errors("test.scene", errors);
    return parsed;
}

TEST(scene, lines_become_calls_in_time_order_with_guest_values)
{
    scene parsed = parse_ok(
        "# a comment line\n"
        "\n"
        "1.50 ds_haptic 3 180 0x0150 120   # trailing comment\n"
        "#comment without a space\n"
        "0.25 ds_set_trigger 1 1 0x00C805\n"
        "1.5  ds_set_lightbar 300 -20 128 1\n"
        "  .5 ds_speaker_push 0x80300000 0xFFFFFFFF -2147483648\n"
        "2 ds_is_connected\n");
    // The two comment lines and the blank line make no actions, which leaves five of the eight
    // lines.
    ASSERT_EQ(parsed.actions.size(), 5u);

    const scene_action &first = parsed.actions[0];
    EXPECT_EQ(first.line, 5);
    EXPECT_DOUBLE_EQ(first.time_s, 0.25);
    EXPECT_STREQ(first.fn->name, "ds_set_trigger");
    EXPECT_EQ(first.arguments, (std::vector<int64_t>{1, 1, 0xC805}));
    EXPECT_EQ(first.text, "ds_set_trigger 1 1 0x00C805");

    // 32-bit values reach the 64-bit slots sign-extended, as the guest keeps them.
    EXPECT_EQ(parsed.actions[1].line, 7);
    // 0x80300000 does not fit a signed 32-bit value, so it wraps negative and is widened, and
    // 0xFFFFFFFF becomes -1.
    EXPECT_EQ(parsed.actions[1].arguments,
              (std::vector<int64_t>{(int64_t)(int32_t)0x80300000u, -1, -2147483648LL}));

    // Equal times keep the order of the file.
    EXPECT_EQ(parsed.actions[2].line, 3);
    EXPECT_EQ(parsed.actions[3].line, 6);
    // 300 and -20 are kept as written, because the parser checks only that each argument fits a
    // 32-bit register.
    EXPECT_EQ(parsed.actions[3].arguments, (std::vector<int64_t>{300, -20, 128, 1}));
    EXPECT_TRUE(parsed.actions[4].fn->is_query);
    // Without an end line the scene lasts one second past its last action.
    EXPECT_DOUBLE_EQ(parsed.length_s, 3.0);
}

TEST(scene, end_line_and_melody_set_the_length)
{
    // The end line sets the length to 4.5 even though a later line of the file holds the ds_commit
    // at 1 s; only the times matter.
    scene ended = parse_ok("0 ds_commit\n4.5 end\n1 ds_commit\n");
    EXPECT_DOUBLE_EQ(ended.length_s, 4.5);

    // A4 is 440 Hz, "-" is a rest with frequency 0, ":2" holds C5 for two lengths, and Bb and F#
    // are a flat and a sharp.
    scene tune = parse_ok("2.0 melody rate=22050 note_ms=100 level=30 A4 - C5:2 Bb3 F#5\n");
    ASSERT_EQ(tune.actions.size(), 1u);
    const melody_part &m = tune.actions[0].melody;
    EXPECT_EQ(tune.actions[0].kind, action_kind::melody);
    EXPECT_EQ(m.rate_hz, 22050);
    EXPECT_EQ(m.note_ms, 100);
    EXPECT_EQ(m.level_percent, 30);
    ASSERT_EQ(m.notes.size(), 5u);
    EXPECT_DOUBLE_EQ(m.notes[0].frequency_hz, 440.0);
    EXPECT_EQ(m.notes[1].frequency_hz, 0.0);
    EXPECT_NEAR(m.notes[2].frequency_hz, 523.25, 0.01);
    EXPECT_EQ(m.notes[2].length_units, 2);
    EXPECT_NEAR(m.notes[3].frequency_hz, 233.08, 0.01);
    EXPECT_NEAR(m.notes[4].frequency_hz, 739.99, 0.01);
    // The five notes span six length units (1+1+2+1+1) of 100 ms each, which gives 0.6 s.
    EXPECT_DOUBLE_EQ(m.seconds(), 0.6);
    // The melody starts at 2.0 s and lasts 0.6 s, and one second more is added after the last
    // action.
    EXPECT_DOUBLE_EQ(tune.length_s, 2.0 + 0.6 + 1.0);

    // Defaults: 32000 Hz, 250 ms notes, level 50.
    scene plain_scene = parse_ok("0 melody C4\n");
    const melody_part &plain = plain_scene.actions[0].melody;
    EXPECT_EQ(plain.rate_hz, 32000);
    EXPECT_EQ(plain.note_ms, 250);
    EXPECT_EQ(plain.level_percent, 50);
}

TEST(scene, guest_numbers_fit_a_32_bit_register)
{
    // Accepted tokens range from -2147483648 to 4294967295; values above 0x7FFFFFFF wrap negative,
    // as 0xFFFFFFFF and 4294967295 both give -1. Fractions, trailing letters and a bare sign or
    // "0x" are refused.
    struct {
        const char *token;
        bool ok;
        int64_t value;
    } cases[] = {
        {"0", true, 0},         {"-5", true, -5},
        {"0x7FFFFFFF", true, 0x7FFFFFFF}, {"0xFFFFFFFF", true, -1},
        {"4294967295", true, -1}, {"-2147483648", true, -2147483648LL},
        {"-0x10", true, -16},   {"0XaB", true, 0xAB},
        {"4294967296", false, 0}, {"-2147483649", false, 0},
        {"0x100000000", false, 0}, {"", false, 0},
        {"0x", false, 0},       {"-", false, 0},
        {"12a", false, 0},      {"1.5", false, 0},
    };
    for (const auto &c : cases) {
        // Starts at 12345 so a success that did not write the value would show; after a failure
        // the value is not checked.
        int64_t value = 12345;
        EXPECT_EQ(parse_guest_number(c.token, value), c.ok) << c.token;
        if (c.ok)
            EXPECT_EQ(value, c.value) << c.token;
    }
}

TEST(scene, notes)
{
    // Refused: a letter that is not a note, octave 9, a missing octave, an accidental with no
    // octave, trailing text, holds of 0 and 17, and a hold that is empty or not a number.
    const char *bad[] = {"H4", "C9", "C", "Cb", "C#", "c4x", "C4:0", "C4:17", "C4:", "-:x"};
    for (const char *token : bad) {
        melody_note note;
        EXPECT_FALSE(parse_note(token, note)) << token;
    }
    melody_note note;
    ASSERT_TRUE(parse_note("-:3", note));
    EXPECT_EQ(note.frequency_hz, 0.0);
    EXPECT_EQ(note.length_units, 3);
    // A lowercase letter is accepted: c4 comes out near 261.63 Hz.
    ASSERT_TRUE(parse_note("c4", note));
    EXPECT_NEAR(note.frequency_hz, 261.63, 0.01);
}

TEST(scene, each_bad_line_is_reported_with_its_number)
{
    // Each text is a whole scene with exactly one fault. Near misses of an export name get a "did
    // you mean" hint, and the argument-count message lists the parameter names. The melody case
    // runs from 119 s for two 1000 ms notes, which reaches 121.00 s.
    struct {
        const char *text;
        int line;
        const char *message;
    } cases[] = {
        {"abc ds_commit", 1, "a line starts with its time in seconds (e.g. 1.25), not 'abc'"},
        {"-1 ds_commit", 1, "time '-1' is negative; scene times start at 0"},
        {"500 ds_commit", 1, "time 500 s is past the 120 s a scene may last"},
        {"1.0", 1, "nothing to do at 1.0 s: a call, melody or end must follow the time"},
        {"1 ds_commit\n2 ds_hapic 1 2 3 4", 2, "unknown call 'ds_hapic' (did you mean ds_haptic?)"},
        {"1 set_intensity 5", 1, "unknown call 'set_intensity' (did you mean ds_set_intensity?)"},
        {"1 explode", 1, "unknown call 'explode' (expected an export such as ds_haptic, or melody, or end)"},
        {"1 ds_haptic 1 2 3", 1,
         "ds_haptic takes 4 arguments (side_mask frequency_hz amplitude_and_waveform duration_ms), got 3"},
        {"1 ds_commit 5", 1, "ds_commit takes 0 arguments, got 1"},
        {"1 ds_set_intensity", 1, "ds_set_intensity takes 1 argument (percent), got 0"},
        {"1 ds_rumble 1 x2 3", 1,
         "argument 2 of ds_rumble: 'x2' is not a number (decimal or 0x hex, optionally negative)"},
        {"1 ds_set_intensity 0x100000000", 1,
         "argument 1 of ds_set_intensity: '0x100000000' does not fit a 32-bit register"},
        {"1 melody H4", 1,
         "melody: 'H4' is not a note (write C4, F#5 or Bb3, - for a rest, :2 to hold two lengths)"},
        {"1 melody speed=3 C4", 1, "melody has no option 'speed' (it takes rate=, note_ms= and level=)"},
        {"1 melody rate=500 C4", 1, "melody rate='500' must be a number from 1000 to 192000"},
        {"1 melody level=x C4", 1, "melody level='x' must be a number from 0 to 100"},
        {"1 melody rate=8000", 1, "melody needs at least one note, e.g. '1.0 melody C5 E5 G5'"},
        {"119 melody note_ms=1000 C4 C4", 1, "melody lasts until 121.00 s, past the 120 s a scene may last"},
        {"1 end now", 1, "end takes no arguments"},
        {"1 end\n2 end", 2, "a second end (the first is on line 1)"},
        {"3 ds_commit\n2 end", 1, "ds_commit runs until 3.00 s, after the end at 2.00 s (line 2)"},
        {"1.5 melody note_ms=1000 C4\n2 end", 1,
         "melody runs until 2.50 s, after the end at 2.00 s (line 2)"},
        {"# only a comment\n", 1, "the scene has no actions"},
    };
    for (const auto &c : cases) {
        scene parsed;
        // Set beforehand so the test can show that a failed parse leaves the output scene alone:
        // its name is kept and no actions are added.
        parsed.name = "untouched";
        std::vector<scene_error> errors;
        EXPECT_FALSE(parse_scene(c.text, "bad.scene", parsed, errors)) << c.text;
        ASSERT_EQ(errors.size(), 1u) << c.text << "\n" << format_errors("bad.scene", errors);
        EXPECT_EQ(errors[0].line, c.line) << c.text;
        EXPECT_EQ(errors[0].message, c.message) << c.text;
        EXPECT_EQ(parsed.name, "untouched");
        EXPECT_TRUE(parsed.actions.empty());
    }
}

TEST(scene, every_bad_line_is_listed_as_file_and_line)
{
    scene parsed;
    std::vector<scene_error> errors;
    EXPECT_FALSE(
        parse_scene("0 ds_commit\nx ds_commit\n1 ds_commit\n2 ds_rumble 1\n", "my.scene", parsed, errors));
    EXPECT_EQ(format_errors("my.scene", errors),
              "my.scene:2: a line starts with its time in seconds (e.g. 1.25), not 'x'\n"
              "my.scene:4: ds_rumble takes 3 arguments (strength_a0 strength_a1 duration_ms), got 1\n");
}

// The scene compiled into the demo is meant to show everything the library
// does; this keeps an edit of it from dropping a feature.
TEST(scene, default_scene_exercises_every_feature)
{
    scene parsed = parse_ok(default_scene_text);
    EXPECT_GE(parsed.length_s, 10.0);
    EXPECT_LE(parsed.length_s, 15.0);

    std::set<std::string> exports;
    // Any kind outside 1..3 is counted as 0, so the pair (left, 0) stands for every other kind the
    // scene uses on that trigger.
    std::set<std::pair<int64_t, int64_t>> trigger_kinds;      // (index is left, kind)
    // The side comes from the low two bits of the mask, and the waveform from bits 8..15 of the
    // third argument, the byte above the amplitude.
    std::set<std::pair<int64_t, int64_t>> voices;             // (side, waveform)
    std::set<int64_t> loop_levels;
    int lightbar_colours = 0, rumbles = 0, melodies = 0;
    bool intensity_lowered = false;
    for (const scene_action &action : parsed.actions) {
        if (action.kind == action_kind::melody) {
            ++melodies;
            EXPECT_EQ(action.melody.rate_hz, 32000);
            continue;
        }
        // Actions that are neither calls nor melodies, such as an end line, are skipped.
        if (action.kind != action_kind::call)
            continue;
        const std::string name = action.fn->name;
        const std::vector<int64_t> &a = action.arguments;
        exports.insert(name);
        if (name == "ds_set_trigger")
            trigger_kinds.insert({a[0] == 1, (a[1] >= 1 && a[1] <= 3) ? a[1] : 0});
        else if (name == "ds_haptic")
            voices.insert({a[0] & 3, (a[2] >> 8) & 0xFF});
        else if (name == "ds_haptic_loop")
            loop_levels.insert(a[3]);
        else if (name == "ds_set_lightbar" && a[3] != 0)
            ++lightbar_colours;
        else if (name == "ds_rumble")
            ++rumbles;
        else if (name == "ds_set_intensity" && a[0] < 100)
            intensity_lowered = true;
    }
    // Counts distinct export names, so calling one export several times still counts it once.
    EXPECT_EQ(exports.size(), scene_exports().size() - 2)  // ds_commit and ds_speaker_push come from the host
        << "every other export is called";
    // All eight pairs of trigger side and kind (0..3) must appear.
    for (int left = 0; left < 2; ++left)
        for (int kind = 0; kind <= 3; ++kind)
            EXPECT_EQ(trigger_kinds.count({left, kind}), 1u) << "trigger left=" << left << " kind " << kind;
    // All nine pairs of side mask 1..3 and waveform 0..2 must appear.
    for (int side = 1; side <= 3; ++side)
        for (int waveform = 0; waveform <= 2; ++waveform)
            EXPECT_EQ(voices.count({side, waveform}), 1u) << "voice side " << side << " waveform " << waveform;
    EXPECT_GE(loop_levels.size(), 3u) << "a loop gliding in and out";
    // A loop level of 0 is the glide out, which fades a loop to nothing.
    EXPECT_EQ(loop_levels.count(0), 1u);
    EXPECT_GE(lightbar_colours, 8) << "a colour sweep";
    EXPECT_GE(rumbles, 2) << "a rumble and an overlapping stronger one";
    EXPECT_EQ(melodies, 1);
    EXPECT_TRUE(intensity_lowered);
}
