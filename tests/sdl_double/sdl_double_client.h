/*
 * sdl_double_client.h - scriptable stand-in for the host's SDL2, for tests.
 *
 * padbridge never links SDL2: it looks up the already-loaded
 * libSDL2-2.0.so.0 (dlopen RTLD_NOLOAD) and binds functions with dlsym.
 * Tests load a fake with that soname first, script it through the
 * sdl_double_* control functions and then read back what padbridge did.
 *
 * LOADING (C++)
 *   const sdl_double::Api &d = sdl_double::load();                 // full fake
 *   const sdl_double::Api &d = sdl_double::load("omit_SDL_WasInit"); // lacks one export
 *   load() dlopens SDL_DOUBLE_DIR/<variant>/libSDL2-2.0.so.0 with
 *   RTLD_NOW|RTLD_GLOBAL, binds every control function (d.reset(), d.fire_event(...),
 *   ... : the sdl_double_ prefix is dropped) and throws std::runtime_error with the
 *   path and dlerror() text if anything is missing. The module is never unloaded.
 *   One variant per process: every variant has the same soname, so loading a second
 *   one would leave padbridge's by-soname lookup finding the first. load() refuses
 *   that, and also refuses when some other libSDL2-2.0.so.0 (the real one) already
 *   answers to the soname. d.symbol("SDL_Foo") is dlsym on the loaded module.
 *   SDL_DOUBLE_DIR comes from the sdl_double::client CMake target.
 *
 * STATE AND RESET
 *   d.reset() restores everything below to its default; call it in SetUp().
 *   All state of the fake sits behind one internal mutex taken by every exported SDL
 *   function and control function, so tests may script and fire from any thread. The
 *   mutex is never held while calling back into padbridge (event watches, audio
 *   callback).
 *
 * CALL LOG
 *   Each exported SDL function appends one line "Name(args)\n", e.g.
 *     SDL_NumJoysticks()                SDL_IsGameController(2)
 *     SDL_GameControllerSendEffect(h0,47)   SDL_GameControllerRumble(h1,100,200,50)
 *     SDL_GameControllerGetAttached(h0)     SDL_WasInit(0x2000)   SDL_InitSubSystem(0x10)
 *     SDL_GetAudioDeviceName(0,0)       SDL_OpenAudioDevice('DualSense Wireless Controller',0,4)
 *     SDL_PauseAudioDevice(100,0)       SDL_CloseAudioDevice(100)   SDL_GetAudioDeviceStatus(100)
 *     SDL_AddEventWatch(0x55d0..,0x55d0..)  (filter,userdata as %p)
 *   Handles print as h0..h7 (joystick table entry), NULL, or %p for a foreign pointer;
 *   masks print in hex; a NULL device name prints as NULL.
 *   d.log_text() returns the text, d.log_clear() empties it, d.log_lines() counts
 *   lines since the last clear. The text is capped at SDL_DOUBLE_LOG_CAPACITY bytes:
 *   once a line does not fit, it and all later text are dropped, but log_lines()
 *   keeps counting. Control functions do not log.
 *
 * JOYSTICKS (table of SDL_DOUBLE_MAX_JOYSTICKS entries, index = device index)
 *   d.set_num_joysticks(n)     SDL_NumJoysticks() returns n (default 0); clears the queue.
 *   d.push_num_joysticks(n)    queue a count: each SDL_NumJoysticks() call first takes
 *                              the next queued count (if any) as the current one, so
 *                              push(3), push(1) answers 3, then 1 from then on.
 *   d.set_joystick(i, &js)     sdl_double_joystick fields:
 *        is_game_controller    SDL_IsGameController(i)
 *        type                  SDL_GameControllerTypeForIndex(i) (SDL_CONTROLLER_TYPE_PS5 = 7)
 *        instance_id           SDL_JoystickGetDeviceInstanceID(i)
 *        host_opened           the host holds it open: FromInstanceID(id) returns h_i
 *        open_ok               SDL_GameControllerOpen(i) returns h_i, else NULL
 *        attached              SDL_GameControllerGetAttached(h_i)
 *     sdl_double_ps5_pad(id) gives {1, PS5, id, host_opened 0, open_ok 1, attached 1}.
 *     Reset entries: {0, UNKNOWN, 1000 + i, 0, 1, 1}.
 *   d.set_joystick_identity(i, name, vendor, product)
 *                              SDL_JoystickNameForIndex(i) (name copied, NULL allowed),
 *                              SDL_JoystickGetDeviceVendor(i), ...GetDeviceProduct(i).
 *                              Kept by set_joystick; reset: NULL name, 0, 0.
 *   d.set_attached(i, 0)       unplug (keeps the rest of the entry).
 *   d.handle(i)                the stable fake SDL_GameController * h_i of entry i.
 *   Index queries (IsGameController, TypeForIndex, GetDeviceInstanceID, Open, NameForIndex,
 *   GetDeviceVendor/Product) treat an index outside [0, min(count, 8)) as SDL does:
 *   SDL_FALSE, UNKNOWN, -1, NULL, NULL, 0.
 *   A successful SDL_GameControllerOpen(i) also makes FromInstanceID find h_i, as in
 *   SDL. FromInstanceID searches all 8 entries regardless of the count.
 *
 * EFFECTS AND RUMBLE
 *   SDL_GameControllerSendEffect(h, data, size) is recorded as sdl_double_effect
 *   {handle, size, copied (bytes kept, <= 64), data, result}. Result: -1 for a NULL,
 *   unknown or detached handle; otherwise the next value queued by
 *   d.push_effect_result(r), else the default (0, d.set_effect_default_result(r)).
 *   SDL_GameControllerRumble is recorded as sdl_double_rumble; returns -1 for a NULL,
 *   unknown or detached handle, else 0.
 *   Read back: d.effects() / d.rumbles() (C: *_count() and *_get(i, &out)).
 *
 * LIGHTBAR (always exported; no omit_ variant)
 *   SDL_GameControllerSetLED(h, r, g, b) logs "SDL_GameControllerSetLED(h0,r,g,b)" and
 *   returns -1 for an unusable handle, else the result of d.set_led(result, capable)
 *   (default 0); SDL_GameControllerHasLED gives `capable` (default 1).
 *   SDL_GameControllerGetPlayerIndex(h_i) gives the index d.set_player_index(i, p) set
 *   (default -1), as SDL_JoystickGetDevicePlayerIndex(i) does.
 *
 * EVENT WATCHES
 *   SDL_AddEventWatch appends (filter, userdata) (up to 16), SDL_DelEventWatch removes
 *   the first exact match. d.watch_count() is the number registered.
 *   d.fire_event(type)               zeroed SDL_Event with .type = type to every watch
 *   d.fire_device_event(type, which) same, with .cdevice.which (= .jdevice.which) set
 *   d.fire_null_event()              every watch gets a NULL event pointer
 *   Each returns the number of watches called. Watches are called in registration
 *   order on the caller's thread, from a snapshot taken before the first call.
 *
 * SUBSYSTEMS
 *   SDL_WasInit(m) returns init_mask & m, or init_mask when m == 0. Default mask:
 *   GAMECONTROLLER|JOYSTICK|EVENTS (audio not initialised). d.set_init_mask(m),
 *   d.init_mask(). SDL_InitSubSystem(f) returns d.set_init_result(r) (default 0);
 *   on 0 it ORs f into the mask with SDL's implications (GAMECONTROLLER -> JOYSTICK;
 *   AUDIO/JOYSTICK/VIDEO -> EVENTS). Calls are recorded: d.init_calls().
 *   Audio is counted as SDL counts it: each SDL_InitSubSystem(AUDIO) is a reference
 *   (set_init_mask with AUDIO makes it one), SDL_QuitSubSystem(AUDIO) drops one, and
 *   the last one closes every open device (status STOPPED, not in closes()).
 *   d.audio_refs() tells the count. d.quit_all() is SDL_Quit: no subsystem, device,
 *   watch, hint or library-opened controller is left, and SDL's clock
 *   (SDL_GetTicks, SDL_GetTicks64: 1 ms more at each read, from 5000) starts at 0.
 *
 * HINTS, JOYSTICK LOCK, PLAYER INDEX
 *   SDL_SetHintWithPriority / SDL_GetHint keep up to SDL_DOUBLE_MAX_HINTS hints (priority
 *   ignored). SDL_LockJoysticks / SDL_UnlockJoysticks take a real recursive mutex and
 *   are logged. SDL_GameControllerClose(h) ends a reference SDL_GameControllerOpen made.
 *   SDL_JoystickGetDevicePlayerIndex(i) returns d.set_player_index(i, p) (default -1).
 *   d.set_effect_hook(f): the next SDL_GameControllerSendEffect calls f once, after it
 *   has recorded the effect and released the mutex (a quit landing during a send).
 *
 * AUDIO (SDL_DOUBLE_MAX_AUDIO_DEVICES output devices)
 *   As in SDL, while SDL_INIT_AUDIO is not in the mask SDL_GetNumAudioDevices returns
 *   -1, SDL_GetAudioDeviceName NULL and SDL_OpenAudioDevice 0.
 *   d.set_num_audio_devices(n)   SDL_GetNumAudioDevices(0) returns n (default 0,
 *                                negative allowed); capture (iscapture != 0) has 0
 *                                devices and no names.
 *   d.set_audio_device(i, &dev)  sdl_double_audio_device {name (copied, NULL allowed),
 *       open_ok, freq, format, channels, samples, reports_spec}; the format fields are
 *       the device's own; sdl_double_audio_default(name) gives
 *       {name, 1, 48000, AUDIO_F32LSB, 4, 256, 1}, which is also each entry's reset
 *       state (with a NULL name).
 *   d.set_audio_driver(name)     SDL_GetCurrentAudioDriver() while audio runs (NULL
 *       before, as in SDL); copied, NULL allowed. Default "wasapi". The driver decides
 *       the channel count an open obtains, as SDL's backends do: "pulseaudio" keeps
 *       the desired count (the server remixes it into the sink), any other takes the
 *       device's own count where allowed_changes permits.
 *   SDL_GetAudioDeviceSpec(index, iscapture, spec): as SDL 2.26, -1 when spec is NULL,
 *       audio is not running, or index is not an output device below the count;
 *       otherwise 0 with spec zeroed and, when the entry's reports_spec is set, its
 *       freq/format/channels/samples (a backend that does not know leaves it zeroed).
 *   SDL_OpenAudioDevice(name, iscapture, desired, obtained, allowed_changes) uses the
 *   first entry below the count with that exact name (NULL name: entry 0). It fails
 *   (returns 0, obtained untouched) for capture, a NULL desired, an unknown name or
 *   open_ok == 0. Otherwise it returns the next id (100, 101, ...; reset restarts at
 *   100) and writes obtained like SDL: freq/format/channels/samples come from the
 *   entry only where allowed_changes permits (channels: see the driver above), else
 *   from desired; silence and size are computed; callback and userdata are copied
 *   from desired. Every call is recorded as
 *   sdl_double_open (name, iscapture, desired copy, allowed_changes, returned id).
 *   A new device is SDL_AUDIO_PAUSED. SDL_PauseAudioDevice(id, on) records
 *   (id, on) and sets PAUSED / PLAYING. SDL_CloseAudioDevice(id) records id and closes
 *   it; it waits for a d.run_callback() running the device's callback on another
 *   thread, as SDL waits for its audio thread. SDL_GetAudioDeviceStatus of a closed
 *   or unknown id is SDL_AUDIO_STOPPED. The 16 most recent opens are tracked.
 *   d.set_audio_status(id, status)   force the status of an open device (-1 if none).
 *   d.run_callback(buf, len)         run the most recently opened device's callback
 *        with its userdata on buf; -1 (not called) if nothing was opened, it was
 *        closed, or it has no callback. The pause state is not checked.
 *   Read back: d.opens(), d.pauses(), d.closes().
 *
 * RECORDS
 *   Records are numbered from 0 since the last reset; *_count() is the total and the
 *   most recent SDL_DOUBLE_*_RECORDS are kept (*_get(i) returns -1 for an older or
 *   out-of-range i, 0 on success). The vector helpers return the kept ones in order.
 */
#ifndef PADBRIDGE_TESTS_SDL_DOUBLE_CLIENT_H
#define PADBRIDGE_TESTS_SDL_DOUBLE_CLIENT_H

#include <SDL2/SDL.h>
#include <stdint.h>

#define SDL_DOUBLE_SONAME "libSDL2-2.0.so.0"
#define SDL_DOUBLE_MAX_JOYSTICKS 8
#define SDL_DOUBLE_MAX_AUDIO_DEVICES 8
#define SDL_DOUBLE_MAX_WATCHES 16
#define SDL_DOUBLE_MAX_HINTS 8
#define SDL_DOUBLE_EFFECT_BYTES 64
#define SDL_DOUBLE_NAME_BYTES 128
#define SDL_DOUBLE_LOG_CAPACITY 65536
#define SDL_DOUBLE_FIRST_AUDIO_ID 100u

#define SDL_DOUBLE_EFFECT_RECORDS 256
#define SDL_DOUBLE_RUMBLE_RECORDS 256
#define SDL_DOUBLE_INIT_RECORDS 32
#define SDL_DOUBLE_OPEN_RECORDS 32
#define SDL_DOUBLE_PAUSE_RECORDS 256
#define SDL_DOUBLE_CLOSE_RECORDS 64

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sdl_double_joystick {
    int is_game_controller;
    SDL_GameControllerType type;
    SDL_JoystickID instance_id;
    int host_opened;
    int open_ok;
    int attached;
} sdl_double_joystick;

typedef struct sdl_double_audio_device {
    const char *name; /* copied by set_audio_device; NULL: the device has no name */
    int open_ok;
    int freq;
    SDL_AudioFormat format;
    Uint8 channels;
    Uint16 samples;
    int reports_spec; /* SDL_GetAudioDeviceSpec fills in the fields above */
} sdl_double_audio_device;

typedef struct sdl_double_effect {
    SDL_GameController *handle;
    int size;   /* as passed */
    int copied; /* bytes of data kept: min(size, 64), 0 for NULL data */
    Uint8 data[SDL_DOUBLE_EFFECT_BYTES];
    int result;
} sdl_double_effect;

typedef struct sdl_double_rumble {
    SDL_GameController *handle;
    Uint16 low;
    Uint16 high;
    Uint32 duration_ms;
    int result;
} sdl_double_rumble;

typedef struct sdl_double_open {
    char device[SDL_DOUBLE_NAME_BYTES]; /* truncated copy, "" when NULL */
    int device_was_null;
    int iscapture;
    SDL_AudioSpec desired; /* zeroed when desired was NULL */
    int desired_was_null;
    int allowed_changes;
    SDL_AudioDeviceID result; /* 0 = failed */
} sdl_double_open;

typedef struct sdl_double_pause {
    SDL_AudioDeviceID id;
    int pause_on;
} sdl_double_pause;

static inline sdl_double_joystick sdl_double_ps5_pad(SDL_JoystickID instance_id)
{
    sdl_double_joystick js;
    js.is_game_controller = 1;
    js.type = SDL_CONTROLLER_TYPE_PS5;
    js.instance_id = instance_id;
    js.host_opened = 0;
    js.open_ok = 1;
    js.attached = 1;
    return js;
}

static inline sdl_double_audio_device sdl_double_audio_default(const char *name)
{
    sdl_double_audio_device dev;
    dev.name = name;
    dev.open_ok = 1;
    dev.freq = 48000;
    dev.format = AUDIO_F32LSB;
    dev.channels = 4;
    dev.samples = 256;
    dev.reports_spec = 1;
    return dev;
}

/* X(return type, name without the sdl_double_ prefix, parameter list) */
#define SDL_DOUBLE_CONTROL_FUNCTIONS(X)                                          \
    X(void, reset, (void))                                                       \
    X(int, log_read, (char *out, int capacity))                                  \
    X(int, log_lines, (void))                                                    \
    X(void, log_clear, (void))                                                   \
    X(void, set_num_joysticks, (int count))                                      \
    X(int, push_num_joysticks, (int count))                                      \
    X(int, set_joystick, (int index, const sdl_double_joystick *js))             \
    X(int, set_joystick_identity,                                                \
      (int index, const char *name, Uint16 vendor, Uint16 product))              \
    X(int, set_attached, (int index, int attached))                              \
    X(SDL_GameController *, handle, (int index))                                 \
    X(int, push_effect_result, (int result))                                     \
    X(void, set_effect_default_result, (int result))                             \
    X(int, effect_count, (void))                                                 \
    X(int, effect_get, (int i, sdl_double_effect *out))                          \
    X(int, rumble_count, (void))                                                 \
    X(int, rumble_get, (int i, sdl_double_rumble *out))                          \
    X(int, fire_event, (Uint32 type))                                            \
    X(int, fire_device_event, (Uint32 type, Sint32 which))                       \
    X(int, fire_null_event, (void))                                              \
    X(int, watch_count, (void))                                                  \
    X(void, set_init_mask, (Uint32 mask))                                        \
    X(Uint32, init_mask, (void))                                                 \
    X(void, set_init_result, (int result))                                       \
    X(int, init_call_count, (void))                                              \
    X(int, init_call_get, (int i, Uint32 *flags))                                \
    X(void, set_num_audio_devices, (int count))                                  \
    X(int, set_audio_device, (int index, const sdl_double_audio_device *dev))    \
    X(void, set_audio_driver, (const char *name))                                \
    X(int, set_audio_status, (SDL_AudioDeviceID id, SDL_AudioStatus status))     \
    X(int, run_callback, (Uint8 *buf, int len))                                  \
    X(int, open_count, (void))                                                   \
    X(int, open_get, (int i, sdl_double_open *out))                              \
    X(int, pause_count, (void))                                                  \
    X(int, pause_get, (int i, sdl_double_pause *out))                            \
    X(int, close_count, (void))                                                  \
    X(int, close_get, (int i, SDL_AudioDeviceID *out))                           \
    X(int, set_player_index, (int index, int player))                            \
    X(void, set_effect_hook, (void (*hook)(void)))                               \
    X(int, audio_refs, (void))                                                   \
    X(void, quit_all, (void))                                                    \
    X(void, set_led, (int result, int capable))

/* The SDL functions the fake exports; each can be left out of a variant. */
#define SDL_DOUBLE_SDL_FUNCTIONS(X)                                              \
    X(SDL_NumJoysticks)                                                          \
    X(SDL_IsGameController)                                                      \
    X(SDL_GameControllerTypeForIndex)                                            \
    X(SDL_JoystickNameForIndex)                                                  \
    X(SDL_JoystickGetDeviceVendor)                                               \
    X(SDL_JoystickGetDeviceProduct)                                              \
    X(SDL_JoystickGetDeviceInstanceID)                                           \
    X(SDL_GameControllerFromInstanceID)                                          \
    X(SDL_GameControllerOpen)                                                    \
    X(SDL_GameControllerGetAttached)                                             \
    X(SDL_GameControllerSendEffect)                                              \
    X(SDL_GameControllerRumble)                                                  \
    X(SDL_AddEventWatch)                                                         \
    X(SDL_DelEventWatch)                                                         \
    X(SDL_WasInit)                                                               \
    X(SDL_InitSubSystem)                                                         \
    X(SDL_GetNumAudioDevices)                                                    \
    X(SDL_GetAudioDeviceName)                                                    \
    X(SDL_GetAudioDeviceSpec)                                                    \
    X(SDL_GetCurrentAudioDriver)                                                 \
    X(SDL_OpenAudioDevice)                                                       \
    X(SDL_PauseAudioDevice)                                                      \
    X(SDL_CloseAudioDevice)                                                      \
    X(SDL_GetAudioDeviceStatus)                                                  \
    X(SDL_QuitSubSystem)                                                         \
    X(SDL_GetHint)                                                               \
    X(SDL_SetHintWithPriority)                                                   \
    X(SDL_GetTicks)                                                              \
    X(SDL_GetTicks64)                                                            \
    X(SDL_LockJoysticks)                                                         \
    X(SDL_UnlockJoysticks)                                                       \
    X(SDL_GameControllerClose)                                                   \
    X(SDL_JoystickGetDevicePlayerIndex)

#ifdef SDL_DOUBLE_BUILDING
#define SDL_DOUBLE_EXPORT __attribute__((visibility("default")))
#define SDL_DOUBLE_PROTOTYPE(ret, name, params) SDL_DOUBLE_EXPORT ret sdl_double_##name params;
SDL_DOUBLE_CONTROL_FUNCTIONS(SDL_DOUBLE_PROTOTYPE)
#undef SDL_DOUBLE_PROTOTYPE
#endif

#ifdef __cplusplus
} /* extern "C" */

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace sdl_double {

#ifndef SDL_DOUBLE_DIR
#error "SDL_DOUBLE_DIR is not defined: link the test to the sdl_double::client CMake target"
#endif

struct Api {
#define SDL_DOUBLE_MEMBER(ret, name, params) ret(*name) params = nullptr;
    SDL_DOUBLE_CONTROL_FUNCTIONS(SDL_DOUBLE_MEMBER)
#undef SDL_DOUBLE_MEMBER

    void *module = nullptr;
    std::string variant;
    std::string path;

    void *symbol(const char *name) const { return dlsym(module, name); }

    std::string log_text() const
    {
        std::string text(SDL_DOUBLE_LOG_CAPACITY + 1, '\0');
        int n = log_read(&text[0], static_cast<int>(text.size()));
        text.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return text;
    }

    std::vector<sdl_double_effect> effects() const { return collect(effect_count, effect_get); }
    std::vector<sdl_double_rumble> rumbles() const { return collect(rumble_count, rumble_get); }
    std::vector<Uint32> init_calls() const { return collect(init_call_count, init_call_get); }
    std::vector<sdl_double_open> opens() const { return collect(open_count, open_get); }
    std::vector<sdl_double_pause> pauses() const { return collect(pause_count, pause_get); }
    std::vector<SDL_AudioDeviceID> closes() const { return collect(close_count, close_get); }

private:
    template <class T>
    static std::vector<T> collect(int (*count)(void), int (*get)(int, T *))
    {
        std::vector<T> out;
        const int n = count();
        for (int i = 0; i < n; ++i) {
            T rec{};
            if (get(i, &rec) == 0)
                out.push_back(rec);
        }
        return out;
    }
};

inline std::string variant_path(const std::string &variant)
{
    return std::string(SDL_DOUBLE_DIR) + "/" + variant + "/" SDL_DOUBLE_SONAME;
}

/* Loads and binds a variant into *api without the one-per-process bookkeeping of
 * load(); returns false with a message in *error. */
inline bool try_load(const std::string &variant, Api *api, std::string *error)
{
    Api out;
    out.variant = variant;
    out.path = variant_path(variant);
    dlerror();
    out.module = dlopen(out.path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (out.module == nullptr) {
        const char *why = dlerror();
        *error = "sdl_double: cannot load " + out.path + ": " + (why ? why : "unknown error") +
                 " (is the sdl_double_all target built?)";
        return false;
    }
#define SDL_DOUBLE_BIND(ret, name, params)                                                  \
    out.name = reinterpret_cast<ret(*) params>(dlsym(out.module, "sdl_double_" #name));    \
    if (out.name == nullptr) {                                                              \
        *error = "sdl_double: " + out.path + " does not export sdl_double_" #name           \
                 " (stale build of the fake?)";                                             \
        return false;                                                                       \
    }
    SDL_DOUBLE_CONTROL_FUNCTIONS(SDL_DOUBLE_BIND)
#undef SDL_DOUBLE_BIND

    void *by_soname = dlopen(SDL_DOUBLE_SONAME, RTLD_NOW | RTLD_NOLOAD);
    if (by_soname != nullptr)
        dlclose(by_soname); /* drops only the reference just taken */
    if (by_soname != out.module) {
        *error = "sdl_double: loaded " + out.path + " but dlopen(\"" SDL_DOUBLE_SONAME
                 "\", RTLD_NOLOAD) finds " +
                 (by_soname ? "another module (is the test linked against the real SDL2, or "
                              "was another variant loaded?)"
                            : std::string("nothing")) +
                 "";
        return false;
    }
    *api = out;
    return true;
}

/* Loads a variant ("full" or "omit_<SDL function>") once per process and returns it.
 * Throws std::runtime_error if it cannot be loaded or a different variant already is. */
inline const Api &load(const std::string &variant = "full")
{
    static std::mutex mu;
    static Api api;
    std::lock_guard<std::mutex> lock(mu);
    if (api.module != nullptr) {
        if (api.variant == variant)
            return api;
        throw std::runtime_error("sdl_double: variant '" + api.variant +
                                 "' is already loaded in this process, so '" + variant +
                                 "' cannot be: run tests of each variant in their own process");
    }
    std::string error;
    if (!try_load(variant, &api, &error)) {
        api = Api();
        throw std::runtime_error(error);
    }
    return api;
}

inline std::string omit_variant(const std::string &sdl_function)
{
    return "omit_" + sdl_function;
}

} // namespace sdl_double

#endif /* __cplusplus */

#endif /* PADBRIDGE_TESTS_SDL_DOUBLE_CLIENT_H */
