// The stream on the controller's USB audio device: SDL's audio functions,
// opening, watching, closing and retrying, and the periodic statistics line.
#pragma once

#include <atomic>
#include <stdint.h>

#include "platform/platform.h"

struct sdl_audio_functions {
    Uint32(SDLCALL *was_init)(Uint32);
    int(SDLCALL *init_subsystem)(Uint32);
    int(SDLCALL *get_num_devices)(int);
    const char *(SDLCALL *get_device_name)(int, int);
    SDL_AudioDeviceID(SDLCALL *open_device)(const char *, int, const SDL_AudioSpec *,
                                            SDL_AudioSpec *, int);
    void(SDLCALL *pause_device)(SDL_AudioDeviceID, int);
    void(SDLCALL *close_device)(SDL_AudioDeviceID);
    SDL_AudioStatus(SDLCALL *get_device_status)(SDL_AudioDeviceID);
    void(SDLCALL *quit_subsystem)(Uint32);
    Uint32(SDLCALL *get_ticks)(void);
};

struct stream_state {
    // The ten functions the stream needs, bound all together or not at all.
    sdl_audio_functions sdl{};
    // Bound beside the ten when SDL has them; null otherwise (the binding
    // does not depend on them). SDL_GetAudioDeviceSpec came with SDL 2.0.16.
    int(SDLCALL *get_device_spec)(int, int, SDL_AudioSpec *) = nullptr;
    const char *(SDLCALL *get_current_driver)(void) = nullptr;
    Uint64(SDLCALL *get_ticks64)(void) = nullptr;  // SDL 2.0.18
    int32_t api_state{};  // 0 not tried, -1 failed for good, 1 ready
    // The open stream, 0 when none. Opened and closed on the game thread (or
    // by the unload); read by the exports' queries. While it is open the
    // library holds a reference on SDL's audio subsystem of its own.
    std::atomic<SDL_AudioDeviceID> device{};
    // SDL's own clock when the open stream was last seen to be the
    // library's: it starts again from 0 when the host quits SDL and starts it
    // anew, which tells that the device and the reference are gone.
    uint64_t sdl_ticks_seen{};
    float output_rate = 48000.0f;
    // The open stream's layout: 4 channels (speaker, speaker, left, right),
    // 6 in SDL's 5.1 order (speaker, speaker, centre, LFE, left, right), or,
    // on an output that has no actuators, the speaker feed alone in 1 or 2
    // channels. Set before the device opens, so the mixer never sees a layout
    // other than its stream's.
    int32_t output_channels = 4;
    int32_t open_retry_countdown{};
    std::atomic<bool> classic_rumble_stopped{};
    int32_t stats_commit_count{};
};

extern stream_state stream;

// True while a stream is open whose layout carries the actuators; a stream
// for the speaker feed alone does not.
static inline bool stream_has_actuators(void)
{
    return stream.device.load(std::memory_order_relaxed) != 0 && stream.output_channels >= 4;
}

// Returns false when the commit must end here (only ever with a null handle).
// After a quit (until the library re-arms) it closes the stream and opens none.
bool service_audio_stream(SDL_GameController *handle);
// Closes the stream, if one is open and still the library's, and gives back
// the library's reference on SDL's audio subsystem. Waits for SDL's audio
// thread: never under a lock SDL holds.
void stop_audio_stream(void);
// The next commit tries to open the stream, without waiting out the retry
// countdown.
void stream_open_soon(void);
// The unload's part: no callback of the library's may run once this returns
// (see stream.cpp for why Linux closes the stream and Windows pauses it).
void stream_unloading(void);
