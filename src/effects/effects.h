// The effects block: the global intensity, the trigger, lightbar and rumble
// setters, and the per-frame commit that sends the block when it changed.
#pragma once

#include <stdint.h>

#include "effects_area.h"
#include "platform/platform.h"

struct effects_state {
    effects_area block{};  // what the next commit sends
    bool block_ready{};    // the block holds its load values
    int32_t intensity = 100;
    uint32_t rumble_end_tick{};  // 0: no rumble; a stored end is never 0
    int32_t rumble_strength_a0{};
    int32_t rumble_strength_a1{};
    bool weak_rumble_logged{};  // a request too weak to turn a motor was logged
    // What was sent last, and to which handle.
    SDL_GameController *last_sent_handle{};
    bool last_sent_valid{};
    effects_area last_sent_block{};
};

extern effects_state effects;

void ensure_effects_block(void);
void set_intensity(int32_t percent);
void set_trigger(uint32_t index, int32_t kind, uint32_t parameters);
void set_lightbar(int32_t red, int32_t green, int32_t blue, bool apply);
void request_rumble(int32_t strength_a0, int32_t strength_a1, int32_t duration_ms);
void commit(void);
