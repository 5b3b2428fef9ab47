// A DualSense made by SDL's own virtual joystick: SDL reports it as a PS5
// controller and hands the effects blocks and rumbles sent to it to us.
#pragma once

#include <chrono>
#include <mutex>
#include <stdio.h>
#include <string>
#include <stdint.h>
#include <string.h>
#include <thread>
#include <vector>

#ifndef SDL_MAIN_HANDLED
#define SDL_MAIN_HANDLED
#endif
#include "SDL.h"

struct effects_record {
    uint8_t bytes[47];
    int size;
};

struct rumble_record {
    uint16_t low;
    uint16_t high;
};

struct led_record {
    uint8_t red, green, blue;
    bool operator==(const led_record &o) const
    {
        return red == o.red && green == o.green && blue == o.blue;
    }
};

// What the library sends when the game quits or unloads it, if a block of
// its own had changed the pad: triggers free, no rumble, no routing.
inline std::vector<uint8_t> dualsense_neutral_block()
{
    std::vector<uint8_t> block(47, 0);
    block[0] = 0x0C;
    block[10] = 5;
    block[21] = 5;
    return block;
}

// SDL's PS5 driver's colour for a player index (its SetLedsForPlayerIndex):
// what the pad shows when nobody set a colour, and what the library gives
// back when a mod's colour goes.
inline led_record sdl_player_colour(int index)
{
    static const uint8_t colours[7][3] = {
        {0x00, 0x00, 0x40}, {0x40, 0x00, 0x00}, {0x00, 0x40, 0x00}, {0x20, 0x00, 0x20},
        {0x20, 0x10, 0x00}, {0x00, 0x10, 0x10}, {0x10, 0x10, 0x10},
    };
    const uint8_t *c = colours[index >= 0 ? index % 7 : 0];
    return led_record{c[0], c[1], c[2]};
}

// A game controller as SDL's virtual joystick driver makes it: SDL takes its
// controller type from the vendor and product ids, as for a real device.
inline SDL_VirtualJoystickDesc virtual_controller_desc(Uint16 vendor, Uint16 product,
                                                       const char *name)
{
    SDL_VirtualJoystickDesc desc;
    memset(&desc, 0, sizeof desc);
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.vendor_id = vendor;
    desc.product_id = product;
    desc.name = name;
    return desc;
}

struct virtual_dualsense {
    SDL_JoystickID instance = -1;
    SDL_GameController *host_handle = nullptr;
    std::mutex mutex;
    std::vector<effects_record> effects;
    std::vector<rumble_record> rumbles;
    std::vector<led_record> leds;
    // When set, every block is also appended to this file as a hex line: it
    // outlives a process that ends.
    std::string record_path;

    // Attaches the pad; with host_opens the test host opens it, as a game does.
    bool attach(bool host_opens = true)
    {
        SDL_VirtualJoystickDesc desc =
            virtual_controller_desc(0x054C, 0x0CE6, "DualSense Wireless Controller");
        desc.userdata = this;
        desc.Rumble = on_rumble;
        desc.SendEffect = on_effect;
        desc.SetLED = on_led;
        int index = SDL_JoystickAttachVirtualEx(&desc);
        if (index < 0)
            return false;
        instance = SDL_JoystickGetDeviceInstanceID(index);
        if (host_opens) {
            host_handle = SDL_GameControllerOpen(index);
            if (host_handle == nullptr)
                return false;
        }
        return true;
    }

    void detach()
    {
        if (host_handle != nullptr) {
            SDL_GameControllerClose(host_handle);
            host_handle = nullptr;
        }
        for (int i = 0; i < SDL_NumJoysticks(); ++i) {
            if (SDL_JoystickGetDeviceInstanceID(i) == instance) {
                SDL_JoystickDetachVirtual(i);
                break;
            }
        }
        instance = -1;
        SDL_PumpEvents();
    }

    std::vector<effects_record> effects_seen()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return effects;
    }

    std::vector<rumble_record> rumbles_seen()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return rumbles;
    }

    std::vector<led_record> leds_seen()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return leds;
    }

    void clear()
    {
        std::lock_guard<std::mutex> hold(mutex);
        effects.clear();
        rumbles.clear();
        leds.clear();
    }

private:
    static int SDLCALL on_effect(void *userdata, const void *data, int size)
    {
        virtual_dualsense *pad = static_cast<virtual_dualsense *>(userdata);
        effects_record record;
        memset(&record, 0, sizeof record);
        record.size = size;
        memcpy(record.bytes, data, size < 47 ? (size_t)size : 47u);
        std::lock_guard<std::mutex> hold(pad->mutex);
        pad->effects.push_back(record);
        if (!pad->record_path.empty()) {
            FILE *file = fopen(pad->record_path.c_str(), "ab");
            if (file != nullptr) {
                for (int i = 0; i < 47; ++i)
                    fprintf(file, "%02x", record.bytes[i]);
                fputc('\n', file);
                fclose(file);
            }
        }
        return 0;
    }

    static int SDLCALL on_led(void *userdata, Uint8 red, Uint8 green, Uint8 blue)
    {
        virtual_dualsense *pad = static_cast<virtual_dualsense *>(userdata);
        std::lock_guard<std::mutex> hold(pad->mutex);
        pad->leds.push_back({red, green, blue});
        return 0;
    }

    static int SDLCALL on_rumble(void *userdata, Uint16 low, Uint16 high)
    {
        virtual_dualsense *pad = static_cast<virtual_dualsense *>(userdata);
        std::lock_guard<std::mutex> hold(pad->mutex);
        pad->rumbles.push_back({low, high});
        return 0;
    }
};

// Waits (up to about `limit_ms`) until the pad's last block is the neutral
// one and the last colour SDL took is `colour`: SDL hands what was sent over
// on its own time. False when that never came.
inline bool wait_for_restore(virtual_dualsense &pad, const led_record &colour, int limit_ms = 5000)
{
    const std::vector<uint8_t> neutral = dualsense_neutral_block();
    for (int waited = 0; waited < limit_ms; ++waited) {
        std::vector<effects_record> blocks = pad.effects_seen();
        std::vector<led_record> colours = pad.leds_seen();
        if (!blocks.empty() && std::vector<uint8_t>(blocks.back().bytes, blocks.back().bytes + 47) == neutral &&
            !colours.empty() && colours.back() == colour)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}
