// Shared declarations of the library: guest register access, the process-wide
// state that several subsystems touch, and the internal entry points.
#pragma once

#include <atomic>
#include <stdint.h>

// SDL2 supplies types and constants only; its functions are bound at run time.
#define SDL_MAIN_HANDLED
#include "SDL.h"

#include "effects_area.h"

// ---------------------------------------------------------------- guest boundary

// The host's record of the guest CPU begins with the 32 general-purpose
// registers as 64-bit slots in register order; nothing after them is used.
struct guest_context {
    uint64_t gpr[32];
};

enum guest_register { reg_v0 = 2, reg_a0 = 4, reg_a1 = 5, reg_a2 = 6, reg_a3 = 7 };

// Every argument is the low 32 bits of its slot.
static inline uint32_t arg_u32(const guest_context *ctx, guest_register reg)
{
    return (uint32_t)ctx->gpr[reg];
}

static inline int32_t arg_i32(const guest_context *ctx, guest_register reg)
{
    return (int32_t)arg_u32(ctx, reg);
}

static inline bool arg_switch(const guest_context *ctx, guest_register reg)
{
    return arg_u32(ctx, reg) != 0;
}

// A query's answer fills the whole v0 slot.
static inline void set_result(guest_context *ctx, bool answer)
{
    ctx->gpr[reg_v0] = answer ? 1u : 0u;
}

// (value * percent) / 100 truncated toward zero, clamped to 0..limit. The
// product is formed in 64 bits, so no guest value can overflow it.
static inline int32_t scale_percent(int32_t value, int32_t percent, int32_t limit)
{
    int64_t scaled = (int64_t)value * percent / 100;
    if (scaled < 0)
        return 0;
    return scaled > limit ? limit : (int32_t)scaled;
}

static inline int32_t clamp_i32(int32_t value, int32_t low, int32_t high)
{
    return value < low ? low : (value > high ? high : value);
}

// A rarely taken path (first-use binding, a controller scan, a stream open,
// the statistics line): kept out of line, so that the per-frame path that
// branches to it needs no large stack frame.
#if defined(__GNUC__)
#define PADBRIDGE_COLD __attribute__((cold, noinline))
#else
#define PADBRIDGE_COLD
#endif

// ---------------------------------------------------------------- diagnostics

void log_message(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// ---------------------------------------------------------------- controller link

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

extern sdl_controller_functions sdl_controller_api;
// Bound beside the eleven when SDL has it; null otherwise (the binding
// does not depend on it).
extern void(SDLCALL *sdl_del_event_watch)(SDL_EventFilter, void *);
extern int32_t controller_api_state;  // 0 not tried, -1 failed for good, 1 ready
extern bool quit_watch_added;
enum : SDL_JoystickID { no_controller = -1 };
// The instance id of the controller found last, or no_controller. Written on
// the game thread, read by a quit watch on whichever thread SDL delivers the
// quit on; the handle is looked up by it each time it is used.
extern std::atomic<SDL_JoystickID> controller_instance;
// The handle that lookup returned last on the game thread: for comparison
// only, never passed to SDL (it may have been freed since).
extern std::atomic<SDL_GameController *> controller_handle;
extern int32_t rescan_countdown;
extern std::atomic<int32_t> shut_down;
// Set by a scan that found a controller, cleared by the commit that sends to
// it: a reconnected pad may come back under the pointer value of the one it
// replaces, and must still get the block.
extern bool controller_found_by_scan;

SDL_GameController *find_controller(void);
int SDLCALL quit_watch(void *userdata, SDL_Event *event);
// from_unload: the library is being unloaded; the audio device is paused
// rather than closed (see the controller link).
void neutral_reset(bool from_unload);
// Triggers free, motors off, speaker routing off, lightbar blue.
void send_neutral_block(SDL_GameController *handle);

// ---------------------------------------------------------------- effects

extern effects_area effects_block;
extern bool effects_block_ready;
extern int32_t intensity;
extern uint32_t rumble_end_tick;
extern int32_t rumble_strength_a0;
extern int32_t rumble_strength_a1;
extern SDL_GameController *last_sent_handle;
extern bool last_sent_valid;
extern effects_area last_sent_block;

void ensure_effects_block(void);
void set_intensity(int32_t percent);
void set_trigger(uint32_t index, int32_t kind, uint32_t parameters);
void set_lightbar(int32_t red, int32_t green, int32_t blue, bool apply);
void request_rumble(int32_t strength_a0, int32_t strength_a1, int32_t duration_ms);
void commit(void);

// ---------------------------------------------------------------- audio lock

extern bool audio_lock_created;
// Game-thread takers create the lock on first use.
void audio_lock_take(void);
void audio_lock_release(void);

// ---------------------------------------------------------------- HD haptics

enum waveform_kind { waveform_decaying_sine = 0, waveform_ramped_sine = 1, waveform_noise = 2 };

struct haptic_voice {
    int32_t active;
    int32_t side_mask;
    int32_t waveform;
    float phase;
    float phase_step;
    float amplitude;
    float envelope;
    float decay;
    int32_t remaining;
    int32_t length;
    float noise_lowpass;
    float noise_coeff;
};

struct haptic_loop {
    int32_t side_mask;
    float phase;
    float phase_step;
    float target_amplitude;
    float current_amplitude;
};

enum { haptic_voice_count = 16, haptic_loop_count = 4 };

extern std::atomic<int32_t> hd_enabled;  // cleared by a reset on any thread
extern haptic_voice haptic_voices[haptic_voice_count];
extern haptic_loop haptic_loops[haptic_loop_count];
extern int32_t haptic_event_count;

void haptics_enable(bool on);
bool haptics_available(void);
void start_haptic(uint32_t side_mask, int32_t frequency, uint32_t amplitude_and_waveform,
                  int32_t duration_ms);
void set_haptic_loop(uint32_t index, uint32_t side_mask, int32_t frequency, int32_t percent);

// The mixer.
extern uint32_t noise_rng_state;
extern bool speaker_playing;
extern std::atomic<int32_t> callback_count;
extern std::atomic<float> haptic_peak_left;
extern std::atomic<float> haptic_peak_right;

void SDLCALL mixer_callback(void *userdata, Uint8 *stream, int len);

// The audio stream.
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
};

extern sdl_audio_functions sdl_audio_api;
// Bound beside the eight when SDL has them; null otherwise (the binding does
// not depend on them). SDL_GetAudioDeviceSpec came with SDL 2.0.16.
extern int(SDLCALL *sdl_get_audio_device_spec)(int, int, SDL_AudioSpec *);
extern const char *(SDLCALL *sdl_get_current_audio_driver)(void);
extern int32_t audio_api_state;
// The open stream, 0 when none. Whoever closes it takes it with an exchange,
// so a device is closed once even when a quit on another thread races a commit.
extern std::atomic<SDL_AudioDeviceID> audio_device;
// The last output device SDL reported removed, 0 when none since the stream
// opened. Over SDL3 a lost device keeps running on silence and its status stays
// "playing": the removal event is the only sign it is gone.
extern std::atomic<SDL_AudioDeviceID> audio_device_removed;
extern float output_rate;
// The open stream's layout: 4 channels (speaker, speaker, left, right) or 6 in
// SDL's 5.1 order (speaker, speaker, centre, LFE, left, right). Set before the
// device opens, so the mixer never sees a layout other than its stream's.
extern int32_t output_channels;
extern int32_t open_retry_countdown;
extern std::atomic<bool> classic_rumble_stopped;
extern int32_t stats_commit_count;

// Returns false when the commit must end here (only ever with a null handle).
bool service_audio_stream(SDL_GameController *handle);
// Stops the stream, if one is open. Closing waits for SDL's audio thread;
// pausing only guarantees that the mixer is no longer called.
void stop_audio_stream(bool close_device);

// ---------------------------------------------------------------- speaker feed

enum { speaker_ring_size = 16384 };

extern int32_t speaker_enabled;
extern int32_t speaker_volume;
extern int32_t headphone_output;
extern float speaker_gain;
extern float speaker_ring[speaker_ring_size];
extern std::atomic<int32_t> ring_write_index;
extern std::atomic<int32_t> ring_read_index;
extern float resample_position;
extern float previous_sample;
extern int32_t speaker_batch_count;
extern float speaker_peak;

static inline int32_t ring_queued(int32_t write_index, int32_t read_index)
{
    return (write_index - read_index + speaker_ring_size) % speaker_ring_size;
}

void speaker_config(bool on, int32_t volume, bool headphone);
bool speaker_available(void);
void speaker_push(const uint8_t *rdram, uint32_t address, int32_t count, int32_t rate);
