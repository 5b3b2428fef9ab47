// Readable text for what the demo sees: the 47-byte effects blocks the
// controller receives and the export calls the scene makes.
#pragma once

#include <stdint.h>
#include <string>
#include <vector>

#include "scene.h"

// One named part of an effects block and its description.
struct block_field {
    std::string name;
    std::string text;
};

// The block as fields: flags, left trigger, right trigger, lightbar, rumble,
// audio route, and (only when any is set) bytes the library never writes.
std::vector<block_field> decode_block(const uint8_t block[47]);

// The 11 bytes of one trigger area as "mode N name: parameters".
std::string describe_trigger_area(const uint8_t area[11]);

// "00 0c ..." in groups that follow the layout.
std::string block_hex(const uint8_t block[47]);

// What an export call asks for, in words: "left trigger: resistance ...".
std::string describe_call(const export_info &fn, const std::vector<int64_t> &arguments);

// Names used in the decoded text and the plot.
const char *trigger_mode_name(uint8_t mode);
const char *waveform_name(uint32_t waveform);
const char *side_name(uint32_t side_mask);
