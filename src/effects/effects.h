// The effects block: the global intensity, the trigger, lightbar and rumble
// setters, the per-frame commit that sends the block when it changed, and
// what the reset sends to restore what the library changed on the pad.
#pragma once

#include <atomic>
#include <stdint.h>

#include "effects_area.h"
#include "platform/platform.h"

// SDL functions the effects use besides the block's send, each bound on its
// own and optional: without one, the part that needs it is skipped.
struct sdl_effects_functions {
    int(SDLCALL *set_led)(SDL_GameController *, Uint8, Uint8, Uint8);
    int(SDLCALL *get_player_index)(SDL_GameController *);
    SDL_bool(SDLCALL *has_led)(SDL_GameController *);
    const char *(SDLCALL *get_hint)(const char *);
};

// What the pad holds from the library, read by the reset on whichever thread
// it runs (bits of effects_state::pad_changes).
enum : uint32_t {
    pad_holds_block = 1,   // a block with a trigger effect, rumble or routing
    pad_holds_colour = 2,  // a colour set through SDL's LED state
};

struct effects_state {
    effects_area block{};  // what the next commit sends
    bool block_ready{};    // the block holds its load values
    // A mod has set something the block carries (a trigger, a rumble, the
    // speaker routing): until then the commit sends no block at all.
    bool block_wanted{};
    int32_t intensity = 100;
    uint32_t rumble_end_tick{};  // 0: no rumble; a stored end is never 0
    int32_t rumble_strength_a0{};
    int32_t rumble_strength_a1{};
    // What was sent last, and to which handle.
    SDL_GameController *last_sent_handle{};
    bool last_sent_valid{};
    effects_area last_sent_block{};
    // When the block was last offered, and whether SDL refused it: a refused
    // offer waits a second, a running rumble is offered again after one.
    uint32_t last_offer_tick{};
    bool last_offer_refused{};
    // The lightbar lives in SDL's own LED state, not in the block.
    uint8_t lightbar_red{}, lightbar_green{}, lightbar_blue{};
    bool lightbar_applied{};  // a mod wants its colour shown
    bool lightbar_pending{};  // set or released since SDL last took it
    SDL_GameController *lightbar_handle{};
    std::atomic<uint32_t> pad_changes{};
    int32_t api_state{};  // 0 not bound yet, 1 bound (each function may be null)
    sdl_effects_functions sdl{};
    bool effects_off_logged{};
};

extern effects_state effects;

void ensure_effects_block(void);
void set_intensity(int32_t percent);
void set_trigger(uint32_t index, int32_t kind, uint32_t parameters);
void set_lightbar(int32_t red, int32_t green, int32_t blue, bool apply);
void request_rumble(int32_t strength_a0, int32_t strength_a1, int32_t duration_ms);
void commit(void);
// Ends the library's own timed rumble (the next commit sends the block
// without it); the game's rumble is SDL's and is left alone.
void end_own_rumble(void);
// After a quit or at the unload, once: puts back on the pad only what the
// library changed (the triggers freed and its rumble and routing ended when
// a block of the library's carried them, SDL's player colour when a mod had
// set a colour), under SDL's joystick lock. Nothing else is sent.
void reset_pad_after_quit(void);
// ds_is_connected: the pad put back first if a quit is owed its reset.
bool pad_connected(void);
