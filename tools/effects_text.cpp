/*
 * Turns raw 47-byte effects blocks and scene export calls into readable text. decode_block reads a
 * block through the effects_area offsets and the flag constants from effects_area.h, and hands
 * each trigger's 11 bytes to describe_trigger_area. block_hex prints the same block as hex in
 * layout groups. describe_call renders one export call with its guest arguments. All formatted
 * text goes through the local format wrapper.
 */
#include "effects_text.h"

#include <stdio.h>
#include <string.h>

#include "effects_area.h"

template <typename... Args>
static std::string format(const char *pattern, Args... args)
{
    // Each formatted piece is capped at 255 characters; snprintf truncates longer output rather
    // than writing past the buffer.
    char text[256];
    snprintf(text, sizeof text, pattern, args...);
    return text;
}

const char *trigger_mode_name(uint8_t mode)
{
    // These mode values match the cases describe_trigger_area decodes; any other byte reads as
    // "unknown".
    switch (mode) {
    case 1:
        return "resistance";
    case 2:
        return "section";
    case 5:
        return "off";
    case 6:
        return "vibration";
    default:
        return "unknown";
    }
}

const char *waveform_name(uint32_t waveform)
{
    // Every value other than 1 and 2, including 0, falls to "decaying sine".
    switch (waveform) {
    case 1:
        return "ramped sine";
    case 2:
        return "noise";
    default:
        return "decaying sine";
    }
}

const char *side_name(uint32_t side_mask)
{
    // Only the low two bits count: a mask of 7 reads as 3, "both", and 4 reads as 0, "no side".
    switch (side_mask & 3u) {
    case 1:
        return "left";
    case 2:
        return "right";
    case 3:
        return "both";
    default:
        return "no side";
    }
}

// Byte 0 picks the mode, and the meaning of bytes 1 to 3 depends on it. A mode this switch does
// not know still shows those three bytes in hex.
std::string describe_trigger_area(const uint8_t area[11])
{
    uint8_t mode = area[0];
    std::string text;
    switch (mode) {
    case 1:
        text = format("mode 1 resistance: from position %u, force %u", area[1], area[2]);
        break;
    case 2:
        text = format("mode 2 section: from position %u to %u, force %u", area[1], area[2], area[3]);
        break;
    case 5:
        text = "mode 5 off (no resistance)";
        break;
    case 6:
        text = format("mode 6 vibration: frequency %u, amplitude %u, from position %u", area[1], area[2],
                      area[3]);
        break;
    default:
        text = format("mode %u (not one the library writes): %02x %02x %02x", mode, area[1], area[2], area[3]);
        break;
    }
    // No mode uses bytes 4 to 10, so any nonzero one is appended as a note: area[5] = 0x20 adds "
    // [area byte 5 = 0x20]".
    for (int k = 4; k < 11; ++k)
        if (area[k] != 0)
            text += format("  [area byte %d = 0x%02x]", k, area[k]);
    return text;
}

std::vector<block_field> decode_block(const uint8_t block[47])
{
    std::vector<block_field> fields;
    uint8_t flags0 = block[0];
    std::string flags = format("0x%02X", flags0);
    // Each flag bit that is set adds its word after the hex value, so one byte can name several
    // features.
    if (flags0 & flags0_triggers)
        flags += "  triggers";
    if (flags0 & flags0_rumble)
        flags += "  rumble";
    if (flags0 & flags0_audio_routing)
        flags += "  audio routing";
    fields.push_back({"flags", flags});

    // Trigger areas are found by their offsets in effects_area, and the fields list left before
    // right whatever their order in the bytes.
    fields.push_back({"left trigger", describe_trigger_area(block + offsetof(effects_area, left_trigger))});
    fields.push_back({"right trigger", describe_trigger_area(block + offsetof(effects_area, right_trigger))});

    const uint8_t red = block[44], green = block[45], blue = block[46];
    // The RGB bytes are printed in both branches, so a colour left in the block is still visible
    // while the lightbar bit is clear.
    if (block[1] & flags1_lightbar)
        fields.push_back(
            {"lightbar", format("on   RGB %3u %3u %3u  #%02X%02X%02X", red, green, blue, red, green, blue)});
    else
        fields.push_back({"lightbar", format("bit off: the pad keeps its colour (bytes #%02X%02X%02X)", red, green, blue)});

    // When rumble is on, the motor bytes print as byte 3 first, then byte 2, and the text notes
    // when byte 38 lacks the flags2_rumble bit. When it is off, any nonzero leftover in bytes 2, 3
    // or 38 is still shown.
    bool rumble = (flags0 & flags0_rumble) != 0;
    if (rumble)
        fields.push_back({"rumble", format("on   motors %u (byte 3) / %u (byte 2)%s", block[3], block[2],
                                           (block[38] & flags2_rumble) ? "" : "  [byte 38 lacks 0x04]")});
    else
        fields.push_back({"rumble", block[2] || block[3] || block[38]
                                        ? format("off  but bytes 2/3/38 = %u/%u/0x%02x", block[2], block[3],
                                                 block[38])
                                        : std::string("off")});

    if (flags0 & flags0_audio_routing) {
        // Byte 7 selects the output, and bytes 4 and 5 are printed as the two volumes.
        const char *where = block[7] == audio_route_headphone ? "headphone jack"
                            : block[7] == audio_route_speaker ? "built-in speaker"
                                                              : "unknown output";
        fields.push_back({"audio route", format("on   to %s (byte 7 0x%02X), volumes 0x%02X/0x%02X", where,
                                                block[7], block[4], block[5])});
    } else {
        fields.push_back({"audio route", "off"});
    }

    // Only nonzero bytes are listed, as " index=0xvalue". When all are zero the field is left out:
    // block[33] = 0x01 alone gives "set: 33=0x01".
    static const int never_written[] = {6, 8, 9, 32, 33, 34, 35, 36, 37, 39, 40, 41, 42, 43};
    std::string stray;
    for (int k : never_written)
        if (block[k] != 0)
            stray += format(" %d=0x%02x", k, block[k]);
    if (!stray.empty())
        fields.push_back({"other bytes", "set:" + stray});
    return fields;
}

std::string block_hex(const uint8_t block[47])
{
    // flags..power | right trigger | left trigger | 32..43 | lightbar RGB
    static const int breaks[] = {10, 21, 32, 44};
    // A "| " goes in before bytes 10, 21, 32 and 44, so the 47 bytes print in five groups.
    std::string text;
    for (int k = 0; k < 47; ++k) {
        for (int b : breaks)
            if (k == b)
                text += "| ";
        text += format("%02x ", block[k]);
    }
    // Drops the trailing space left by the last "%02x ". With 47 bytes the string is never empty
    // here.
    text.pop_back();
    return text;
}

static std::string trigger_name(uint32_t index)
{
    // Index 1 is left and 0 is right. Any other index is labelled right and shown signed, so
    // 0xFFFFFFFF prints as index -1.
    if (index == 1)
        return "left trigger";
    return index == 0 ? "right trigger" : format("right trigger (index %d)", (int32_t)index);
}

// Arguments are read by position, so the vector must hold as many values as the export takes;
// parse_scene checks that count. A name with no case here comes back unchanged.
std::string describe_call(const export_info &fn, const std::vector<int64_t> &arguments)
{
    std::string name = fn.name;
    // The stored values are sign-extended, and these casts take back their low 32 bits as unsigned
    // or signed.
    auto u32 = [&](size_t k) { return (uint32_t)arguments[k]; };
    auto i32 = [&](size_t k) { return (int32_t)arguments[k]; };

    if (name == "ds_set_intensity")
        return format("intensity %d %%", i32(0));
    if (name == "ds_set_trigger") {
        uint32_t p = u32(2);
        // The third argument packs three bytes from the lowest up: 0x00C81E gives p0 = 30, p1 =
        // 200, p2 = 0.
        unsigned p0 = p & 0xFF, p1 = (p >> 8) & 0xFF, p2 = (p >> 16) & 0xFF;
        std::string who = trigger_name(u32(0));
        // Call kinds are 1, 2 and 3 for resistance, section and vibration, unlike area modes 1, 2
        // and 6. Every other kind is described as off.
        switch (i32(1)) {
        case 1:
            return who + format(": kind 1 resistance from position %u, force %u", p0, p1);
        case 2:
            return who + format(": kind 2 section from position %u to %u, force %u", p0, p1, p2);
        case 3:
            return who + format(": kind 3 vibration frequency %u, amplitude %u, from position %u", p0, p1, p2);
        default:
            return who + format(": kind %d = off", i32(1));
        }
    }
    if (name == "ds_set_lightbar") {
        // A zero fourth argument means released, and the colour arguments are then not shown.
        if (u32(3) == 0)
            return "lightbar released";
        return format("lightbar colour %d %d %d", i32(0), i32(1), i32(2));
    }
    if (name == "ds_rumble")
        return format("rumble %d / %d for %d ms", i32(0), i32(1), i32(2));
    if (name == "ds_commit")
        return "extra commit";
    if (name == "ds_haptics_enable")
        return u32(0) ? "HD haptics on" : "HD haptics off";
    if (name == "ds_haptic") {
        // The low byte is the amplitude percent and the next byte the waveform: 0x0150 reads as 80
        // %, ramped sine.
        uint32_t packed = u32(2);
        return format("voice: %s, %d Hz, %u %%, %s, %d ms", side_name(u32(0)), i32(1), packed & 0xFF,
                      waveform_name((packed >> 8) & 0xFF), i32(3));
    }
    if (name == "ds_haptic_loop") {
        // An amplitude of zero or below is shown as a glide out instead of a tone.
        if (i32(3) <= 0)
            return format("loop %u: glide out (amplitude %d)", u32(0), i32(3));
        return format("loop %u: %s, %d Hz, %d %%", u32(0), side_name(u32(1)), i32(2), i32(3));
    }
    if (name == "ds_speaker_config") {
        if (u32(0) == 0)
            return format("speaker feed off (volume %d)", i32(1));
        return format("speaker feed on, volume %d, %s", i32(1), u32(2) ? "headphone jack" : "built-in speaker");
    }
    if (name == "ds_speaker_push")
        return format("speaker batch: %d frames at 0x%08X, %d Hz", i32(1), u32(0), i32(2));
    if (name == "ds_is_connected")
        return "is a DualSense connected?";
    if (name == "ds_haptics_available")
        return "can HD haptics play?";
    if (name == "ds_speaker_available")
        return "can the speaker feed play?";
    return name;
}
