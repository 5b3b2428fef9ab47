// The controller link: the host's SDL2 controller functions, the DualSense
// the game uses, the host's event watch (a quit, a lost audio device), and
// who puts the pad back after a quit or at the unload.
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
    void(SDLCALL *lock_joysticks)(void);
    void(SDLCALL *unlock_joysticks)(void);
};

enum : SDL_JoystickID { no_controller = -1 };

struct controller_state {
    // The thirteen functions the link needs, bound all together or not at all.
    sdl_controller_functions sdl{};
    // Bound beside the thirteen when SDL has them; null otherwise (the
    // binding does not depend on them).
    void(SDLCALL *del_event_watch)(SDL_EventFilter, void *) = nullptr;
    void(SDLCALL *close)(SDL_GameController *) = nullptr;
    int(SDLCALL *device_player_index)(int) = nullptr;
    int32_t api_state{};  // 0 not tried, -1 failed for good, 1 ready
    bool quit_watch_added{};
    // The instance id of the controller found last, or no_controller. Written
    // on the game thread, read by the reset on whichever thread runs it; the
    // handle is looked up by it each time it is used.
    std::atomic<SDL_JoystickID> instance{no_controller};
    // The handle that lookup returned last on the game thread: for comparison
    // only, never passed to SDL (it may have been freed since).
    std::atomic<SDL_GameController *> handle{};
    // The controller reference the library opened itself (the host held none
    // for the pad), by instance id, or no_controller. Only this one is ever
    // closed by the library.
    SDL_JoystickID own_instance = no_controller;
    int32_t rescan_countdown{};
    // Set by the quit watch when SDL_QUIT arrives; from then on nothing is
    // sent but the reset's restore, until the library re-arms (the game went
    // on after the quit) or is unloaded.
    std::atomic<int32_t> shut_down{};
    // Taken (exchange) by whoever puts the pad back after a quit: the game
    // thread's next export, a commit that raced the quit, or the unload.
    // Once per quit.
    std::atomic<int32_t> reset_taken{};
    // Commits seen with the controller subsystem up since the quit.
    int32_t commits_since_quit{};
    // Set by a scan that found a controller, cleared by the commit that sends
    // to it: a reconnected pad may come back under the pointer value of the
    // one it replaces, and must still get the block.
    bool found_by_scan{};
    // The last output device SDL reported removed, 0 when none since the
    // stream room last cleared it. Over SDL3 a lost device keeps running on
    // silence and its status stays "playing": the removal event is the only
    // sign it is gone.
    std::atomic<SDL_AudioDeviceID> audio_device_removed{};
};

extern controller_state controller;

// The DualSense's handle, looked up anew; null when there is none, and after
// a quit until the library re-arms.
SDL_GameController *find_controller(void);
// Once per ds_commit, before find_controller: after a quit, counts the game's
// frames and re-arms the library when the game went on. True on the commit
// that re-armed it: the caller sends its block again and reopens its stream.
bool controller_frame(void);
// True from a quit until the library re-arms.
bool controller_quit_seen(void);
// True once after a scan found a pad (or the library re-armed): the pad is
// to get the block, even under a handle value it had before.
bool controller_take_found(void);
int SDLCALL quit_watch(void *userdata, SDL_Event *event);
// After a quit (or at the unload): true for the one caller that is to put
// the pad back, once per quit.
bool controller_take_reset(void);
// SDL's joystick lock, held across a lookup and the sends that use its
// handle so SDL cannot free it in between, and the pad found last (null when
// none). Never called under a lock SDL holds.
SDL_GameController *controller_lock_pad(void);
void controller_unlock_pad(void);
// The unload's part, around putting the pad back: takes the watch out and
// tells whether SDL's controllers are still up (then nothing but the reset
// reaches the pad any more); afterwards gives back the controller reference
// the library opened itself.
bool controller_unloading(void);
void controller_unloaded(void);
// The last removed output device SDL reported (0: none), and forgetting it.
SDL_AudioDeviceID controller_removed_audio_device(void);
void controller_forget_removed_audio_device(void);
