// docs/guest/padbridge.h packs arguments the way the library unpacks them:
// the demo's decoder, which follows the library's layout, reads back what
// the header's helpers built.
#include <gtest/gtest.h>

#define PADBRIDGE_DEFINE_TYPES
#include "padbridge.h"

#include "effects_text.h"

static std::string described(const char *name, std::vector<int64_t> arguments)
{
    return describe_call(*find_export(name), arguments);
}

TEST(guest_header, helpers_pack_what_the_library_reads)
{
    EXPECT_EQ(DS_TRIGGER_PARAMS(0x05, 0xC8, 0x00), 0x00C805u);
    EXPECT_EQ(DS_TRIGGER_PARAMS(0x1FF, -1, 0x180), 0x80FFFFu) << "each parameter keeps its own byte";
    EXPECT_EQ(DS_HAPTIC_AMP_WAVE(80, DS_WAVE_RAMPED_SINE), 0x0150u);
    EXPECT_EQ(DS_HAPTIC_AMP_WAVE(0x164, DS_WAVE_NOISE), 0x0264u);

    EXPECT_EQ(
        described("ds_set_trigger", {DS_TRIGGER_LEFT, DS_TRIGGER_SECTION, DS_TRIGGER_PARAMS(32, 96, 176)}),
        "left trigger: kind 2 section from position 32 to 96, force 176");
    EXPECT_EQ(described("ds_set_trigger",
                        {DS_TRIGGER_RIGHT, DS_TRIGGER_VIBRATION, DS_TRIGGER_PARAMS(30, 160, 16)}),
              "right trigger: kind 3 vibration frequency 30, amplitude 160, from position 16");
    EXPECT_EQ(described("ds_haptic", {DS_SIDE_LEFT, 300, DS_HAPTIC_AMP_WAVE(90, DS_WAVE_NOISE), 150}),
              "voice: left, 300 Hz, 90 %, noise, 150 ms");
    EXPECT_EQ(described("ds_haptic", {DS_SIDE_BOTH, 120, DS_HAPTIC_AMP_WAVE(100, DS_WAVE_DECAYING_SINE), 250}),
              "voice: both, 120 Hz, 100 %, decaying sine, 250 ms");
}

// guest_header_check.c checks the thirteen prototypes at compile time.
extern "C" int guest_header_compiles_as_c(void);

TEST(guest_header, compiles_as_c_with_an_import_macro)
{
    EXPECT_EQ(guest_header_compiles_as_c(), 13);
}
