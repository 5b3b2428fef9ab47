// The controller link: the host's SDL2 controller functions, the DualSense
// found last, and the one-time neutral reset on quit and unload.
#pragma once

#include <atomic>
#include <stdint.h>

#include "platform/platform.h"

struct sdl_controller_functions {
    int(SDLCALL *num_joysticks)(void);
    SDL_bool(SDLCALL *is_game_controller)(int);
    SDL_GameControllerType(SDLCALL *type_for_index)(int);
    SDL_JoystickID(SDLCALL *device_instance_id)(int);
    SDL_GameController *(SDLCALL *from_instance_id)(SDL_JoystickID);
    SDL_GameController *(SDLCALL *open)(int);
    SDL_bool(SDLCALL *get_attached)(SDL_GameController *);
    int(SDLCALL *send_effect)(SDL_GameController *, const void *, int);
    int(SDLCALL *rumble)(SDL_GameController *, Uint16, Uint16, Uint32);
    void(SDLCALL *add_event_watch)(SDL_EventFilter, void *);
    Uint32(SDLCALL *was_init)(Uint32);
};

enum : SDL_JoystickID { no_controller = -1 };

struct controller_state {
    // The eleven functions the link needs, bound all together or not at all.
    sdl_controller_functions sdl{};
    // Bound beside the eleven when SDL has it; null otherwise (the binding
    // does not depend on it).
    void(SDLCALL *del_event_watch)(SDL_EventFilter, void *) = nullptr;
    int32_t api_state{};  // 0 not tried, -1 failed for good, 1 ready
    bool quit_watch_added{};
    // The instance id of the controller found last, or no_controller. Written
    // on the game thread, read by a quit watch on whichever thread SDL
    // delivers the quit on; the handle is looked up by it each time it is used.
    std::atomic<SDL_JoystickID> instance{no_controller};
    // The handle that lookup returned last on the game thread: for comparison
    // only, never passed to SDL (it may have been freed since).
    std::atomic<SDL_GameController *> handle{};
    int32_t rescan_countdown{};
    // Set once by the neutral reset; from then on nothing is sent.
    std::atomic<int32_t> shut_down{};
    // Set by a scan that found a controller, cleared by the commit that sends
    // to it: a reconnected pad may come back under the pointer value of the
    // one it replaces, and must still get the block.
    bool found_by_scan{};
};

extern controller_state controller;

// The DualSense's handle, looked up anew; null when there is none.
SDL_GameController *find_controller(void);
int SDLCALL quit_watch(void *userdata, SDL_Event *event);
// Once per load, whoever comes first (a quit, the unload): HD off, the stream
// closed, and what the library changed on the pad restored
// (effects_reset_pad). The unload has paused the stream itself before it
// calls this (see module_unloading).
void neutral_reset(void);
