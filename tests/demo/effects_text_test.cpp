// The demo's reading of effects blocks and calls: the timeline is only as
// good as these decoders.
#include <gtest/gtest.h>

#include <string.h>

#include "effects_text.h"

// Returns the text of the first field with this name, or "(missing)" when no field has it; the
// tests compare against that sentinel to check that a field is absent.
static std::string field(const std::vector<block_field> &fields, const std::string &name)
{
    for (const block_field &f : fields)
        if (f.name == name)
            return f.text;
    return "(missing)";
}

TEST(effects_text, decodes_a_busy_block)
{
    uint8_t block[47] = {};
    block[0] = 0xBF;  // triggers, rumble, routing
    block[1] = 0x04;
    block[2] = 0x3E;
    block[3] = 0x51;
    block[4] = 0x7C;
    block[5] = 0x64;
    block[7] = 0x00;  // headphone jack
    // Each trigger area is a mode byte and three parameters; the right area starts at byte 10 and
    // the left at byte 21. For example, right mode 2 reads 0x40 and 0x90 as positions 64 to 144
    // and 0xFF as force 255.
    const uint8_t right[] = {2, 0x40, 0x90, 0xFF};
    const uint8_t left[] = {6, 0x1E, 0xA0, 0x10};
    memcpy(block + 10, right, sizeof right);
    memcpy(block + 21, left, sizeof left);
    block[38] = 0x04;
    // Comma operator: three assignments in one statement. Bytes 44..46 are red, green and blue, so
    // 255, 0, 96 reads as #FF0060.
    block[44] = 255, block[45] = 0, block[46] = 96;

    std::vector<block_field> fields = decode_block(block);
    EXPECT_EQ(field(fields, "flags"), "0xBF  triggers  rumble  audio routing");
    EXPECT_EQ(field(fields, "left trigger"), "mode 6 vibration: frequency 30, amplitude 160, from position 16");
    EXPECT_EQ(field(fields, "right trigger"), "mode 2 section: from position 64 to 144, force 255");
    EXPECT_EQ(field(fields, "lightbar"), "on   RGB 255   0  96  #FF0060");
    // The text gives byte 3 first (0x51 = 81), then byte 2 (0x3E = 62).
    EXPECT_EQ(field(fields, "rumble"), "on   motors 81 (byte 3) / 62 (byte 2)");
    EXPECT_EQ(field(fields, "audio route"), "on   to headphone jack (byte 7 0x00), volumes 0x7C/0x64");
    EXPECT_EQ(field(fields, "other bytes"), "(missing)");

    // The first 34 characters are bytes 0..9 as ten lowercase hex pairs (29 characters), then " |
    // ", then "02", the first byte of the right trigger area.
    EXPECT_EQ(block_hex(block).substr(0, 34), "bf 04 3e 51 7c 64 00 00 00 00 | 02");
}

TEST(effects_text, decodes_the_neutral_block_and_flags_stray_bytes)
{
    uint8_t block[47] = {};
    block[0] = 0x0C;
    block[1] = 0x04;
    block[10] = 5;
    block[21] = 5;
    block[46] = 0xFF;
    std::vector<block_field> fields = decode_block(block);
    EXPECT_EQ(field(fields, "flags"), "0x0C  triggers");
    EXPECT_EQ(field(fields, "left trigger"), "mode 5 off (no resistance)");
    EXPECT_EQ(field(fields, "right trigger"), "mode 5 off (no resistance)");
    EXPECT_EQ(field(fields, "lightbar"), "on   RGB   0   0 255  #0000FF");
    EXPECT_EQ(field(fields, "rumble"), "off");
    EXPECT_EQ(field(fields, "audio route"), "off");

    // Bytes the library never writes, and leftovers the commit should have cleared.
    block[1] = 0;
    // Byte 3 is nonzero while the rumble bits of byte 0 are clear, so rumble reads "off" followed
    // by the stray motor bytes.
    block[3] = 0x80;
    block[33] = 7;
    // 12 + 4 = 16 is offset 6 from the right area's start at 10; a mode-5 area with a nonzero byte
    // gets a bracketed note.
    block[12 + 4] = 1;  // right trigger area byte 6
    fields = decode_block(block);
    EXPECT_EQ(field(fields, "lightbar"), "bit off: the pad keeps its colour (bytes #0000FF)");
    EXPECT_EQ(field(fields, "rumble"), "off  but bytes 2/3/38 = 0/128/0x00");
    EXPECT_EQ(field(fields, "other bytes"), "set: 33=0x07");
    EXPECT_EQ(field(fields, "right trigger"), "mode 5 off (no resistance)  [area byte 6 = 0x01]");
}

TEST(effects_text, describes_calls_from_their_packed_arguments)
{
    // The third ds_haptic argument packs the amplitude in the low byte (0x50 = 80) and the
    // waveform in the next byte; ds_set_trigger packs its first parameter in the low byte (0x05)
    // and its second above it (0xC8 = 200).
    struct {
        const char *name;
        std::vector<int64_t> arguments;
        const char *text;
    } cases[] = {
        {"ds_haptic", {3, 180, 0x0150, 120}, "voice: both, 180 Hz, 80 %, ramped sine, 120 ms"},
        {"ds_haptic", {1, 90, 0x0264, 50}, "voice: left, 90 Hz, 100 %, noise, 50 ms"},
        {"ds_haptic", {6, 90, 0x0964, 50}, "voice: right, 90 Hz, 100 %, decaying sine, 50 ms"},
        {"ds_set_trigger", {1, 1, 0x00C805}, "left trigger: kind 1 resistance from position 5, force 200"},
        {"ds_set_trigger",
         {0, 2, 0x8040FF},
         "right trigger: kind 2 section from position 255 to 64, force 128"},
        {"ds_set_trigger", {7, -3, 0}, "right trigger (index 7): kind -3 = off"},
        {"ds_haptic_loop", {2, 3, 80, 0}, "loop 2: glide out (amplitude 0)"},
        {"ds_speaker_config", {1, 60, 1}, "speaker feed on, volume 60, headphone jack"},
        {"ds_set_lightbar", {1, 2, 3, 0}, "lightbar released"},
    };
    for (const auto &c : cases) {
        const export_info *fn = find_export(c.name);
        ASSERT_NE(fn, nullptr) << c.name;
        EXPECT_EQ(describe_call(*fn, c.arguments), c.text);
    }
}
