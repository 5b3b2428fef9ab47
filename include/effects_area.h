// The 47-byte effects area of the DualSense output report, as
// SDL_GameControllerSendEffect forwards it to the controller.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct effects_area {
    uint8_t valid_flags0;        //  0: 0x03 rumble, 0x0C triggers, 0xB0 audio routing
    uint8_t valid_flags1;        //  1: 0x04 lightbar colour applied
    uint8_t motor_right;         //  2: high byte of the second rumble strength
    uint8_t motor_left;          //  3: high byte of the first rumble strength
    uint8_t headphone_volume;    //  4
    uint8_t speaker_volume;      //  5
    uint8_t microphone_volume;   //  6
    uint8_t audio_control;       //  7: 0x30 built-in speaker, 0x00 headphone jack
    uint8_t mute_button_led;     //  8
    uint8_t power_save_control;  //  9
    uint8_t right_trigger[11];   // 10: trigger area for every index but 1
    uint8_t left_trigger[11];    // 21: trigger area for index 1
    uint8_t reserved_32[6];      // 32
    uint8_t valid_flags2;        // 38: 0x04 while a timed rumble runs
    uint8_t reserved_39[2];      // 39
    uint8_t lightbar_setup;      // 41
    uint8_t led_brightness;      // 42
    uint8_t player_leds;         // 43
    uint8_t lightbar_red;        // 44
    uint8_t lightbar_green;      // 45
    uint8_t lightbar_blue;       // 46
};

static_assert(sizeof(effects_area) == 47, "effects block is 47 bytes");
static_assert(offsetof(effects_area, motor_right) == 2, "layout");
static_assert(offsetof(effects_area, motor_left) == 3, "layout");
static_assert(offsetof(effects_area, headphone_volume) == 4, "layout");
static_assert(offsetof(effects_area, speaker_volume) == 5, "layout");
static_assert(offsetof(effects_area, audio_control) == 7, "layout");
static_assert(offsetof(effects_area, right_trigger) == 10, "layout");
static_assert(offsetof(effects_area, left_trigger) == 21, "layout");
static_assert(offsetof(effects_area, valid_flags2) == 38, "layout");
static_assert(offsetof(effects_area, lightbar_red) == 44, "layout");
static_assert(offsetof(effects_area, lightbar_blue) == 46, "layout");

enum {
    effects_block_size = 47,
    trigger_area_size = 11,

    flags0_rumble = 0x03,
    flags0_triggers = 0x0C,
    flags0_audio_routing = 0xB0,
    flags1_lightbar = 0x04,
    flags2_rumble = 0x04,

    trigger_mode_off = 5,
    routed_headphone_volume = 0x7C,
    routed_speaker_volume = 0x64,
    audio_route_headphone = 0x00,
    audio_route_speaker = 0x30,
};
