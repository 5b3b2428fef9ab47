/*
 * Scriptable fake of the part of SDL2 that padbridge binds at run time.
 * Built as libSDL2-2.0.so.0; behaviour and control API are described in
 * sdl_double_client.h. Defining SDL_DOUBLE_OMIT_<SDL function> leaves that
 * function out of the build, so tests can check how padbridge copes with a
 * host SDL that lacks it.
 *
 * Locking: one mutex guards all state. It is released before calling back
 * into the code under test (event watches, audio callback), which may hold
 * its own lock while calling the SDL functions here.
 */
#define _POSIX_C_SOURCE 200809L
#ifndef SDL_DOUBLE_BUILDING
#define SDL_DOUBLE_BUILDING 1
#endif

#include <pthread.h>
#include <stdint.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "sdl_double_client.h"

#if defined(__GNUC__)
#define MAYBE_UNUSED __attribute__((unused)) /* helpers of a function a variant omits */
#else
#define MAYBE_UNUSED
#endif

/* Capacity of the ring of scripted joystick counts that SDL_NumJoysticks consumes; once 64 are
   pending, sdl_double_push_num_joysticks returns -1 and keeps nothing. */
#define MAX_NUM_QUEUE 64
/* Capacity of the ring of scripted SendEffect results; a push beyond 64 pending results returns
   -1. */
#define MAX_EFFECT_RESULTS 64
/* Open audio devices live in slot (id - SDL_DOUBLE_FIRST_AUDIO_ID) % 16, so the device opened 16
   ids later takes over the slot and the older id is no longer found by open_device. */
#define MAX_TRACKED_DEVICES 16
/* At most 8 sdl_double_run_callback calls can run at once; a ninth gets -1 without running the
   callback. */
#define MAX_CALLBACKS_IN_FLIGHT 8

/* One registered event watch; SDL_DelEventWatch matches on the filter and userdata pair together. */
struct watch {
    SDL_EventFilter filter;
    void *userdata;
};

/* The name is kept in its own buffer with has_name, so a device without a name (NULL) stays
   distinct from one named by an empty string. */
struct audio_entry {
    char name[SDL_DOUBLE_NAME_BYTES];
    int has_name;
    sdl_double_audio_device spec; /* spec.name unused */
};

/* Audio device opened by SDL_OpenAudioDevice; the slot keeps its id after closing, and only closed
   tells the two states apart. */
struct opened_device {
    SDL_AudioDeviceID id; /* 0: slot unused */
    int closed;
    SDL_AudioStatus status;
    SDL_AudioCallback callback;
    void *userdata;
};

/* Name, vendor and product reported for one device index; reset leaves every field zero, so an
   unset index has no name and ids 0. */
struct joystick_identity {
    char name[SDL_DOUBLE_NAME_BYTES];
    int has_name;
    Uint16 vendor;
    Uint16 product;
};

/* All scriptable state, guarded by mu and zeroed as a whole by reset_locked; each ring of records
   keeps a total count and stores record i in slot i % capacity. */
struct state {
    /* Call log as newline-terminated lines; it is length-counted and holds no terminating NUL. */
    char log[SDL_DOUBLE_LOG_CAPACITY];
    int log_len;
    /* Counts every logged call, including those dropped after log_full was set. */
    int log_lines;
    int log_full;

    /* The count SDL_NumJoysticks reports; it stays in force until a queued count replaces it. */
    int num_joysticks;
    int num_queue[MAX_NUM_QUEUE];
    int num_queue_head;
    int num_queue_len;
    sdl_double_joystick joysticks[SDL_DOUBLE_MAX_JOYSTICKS];
    struct joystick_identity identities[SDL_DOUBLE_MAX_JOYSTICKS];
    /* Set per index by SDL_GameControllerOpen and cleared by Close, sdl_double_set_joystick and
       sdl_double_quit_all; with host_opened it decides whether SDL_GameControllerFromInstanceID
       finds the controller. */
    int opened_by_open[SDL_DOUBLE_MAX_JOYSTICKS];

    /* FIFO ring of results for successive SendEffect calls on usable handles; when it is empty,
       effect_default_result (0 after reset) is used. */
    int effect_results[MAX_EFFECT_RESULTS];
    int effect_results_head;
    int effect_results_len;
    int effect_default_result;
    int led_result;       /* SDL_GameControllerSetLED on a usable handle */
    int led_capable;      /* SDL_GameControllerHasLED on a usable handle */
    /* Ring of the last SDL_DOUBLE_EFFECT_RECORDS effects sent, whatever their result. */
    sdl_double_effect effects[SDL_DOUBLE_EFFECT_RECORDS];
    int effect_count;
    sdl_double_rumble rumbles[SDL_DOUBLE_RUMBLE_RECORDS];
    int rumble_count;

    struct watch watches[SDL_DOUBLE_MAX_WATCHES];
    int watch_count;

    /* Subsystems SDL_WasInit reports; reset starts with game controller, joystick and events but
       not audio. */
    Uint32 init_mask;
    int init_result;
    /* Ring of the flag words passed to SDL_InitSubSystem, kept for failed calls too. */
    Uint32 init_calls[SDL_DOUBLE_INIT_RECORDS];
    int init_call_count;

    int num_audio_devices;
    char audio_driver[32];
    int has_audio_driver;
    struct audio_entry audio[SDL_DOUBLE_MAX_AUDIO_DEVICES];
    /* Next id SDL_OpenAudioDevice hands out; it grows by one on each successful open and only a
       reset brings it back. */
    SDL_AudioDeviceID next_audio_id;
    struct opened_device opened[MAX_TRACKED_DEVICES];
    /* The device sdl_double_run_callback drives: the most recent successful open, even if it was
       closed later. */
    SDL_AudioDeviceID last_opened_id;
    sdl_double_open opens[SDL_DOUBLE_OPEN_RECORDS];
    int open_count;
    sdl_double_pause pauses[SDL_DOUBLE_PAUSE_RECORDS];
    int pause_count;
    SDL_AudioDeviceID closes[SDL_DOUBLE_CLOSE_RECORDS];
    int close_count;

    int audio_refs; /* SDL counts each subsystem's users */
    Uint64 ticks;   /* SDL's clock: 1 ms more at each read, from 0 after SDL_Quit */
    /* Per device index; reset sets -1 everywhere, the value SDL gives for no player index. */
    int player_index[SDL_DOUBLE_MAX_JOYSTICKS];
    /* Hint table searched by exact name; a slot once taken is only freed by SDL_Quit or reset. */
    struct {
        char name[64];
        char value[64];
        int has_value;
    } hints[SDL_DOUBLE_MAX_HINTS];
    int hint_count;
};

/* Callbacks running in run_callback; kept out of struct state so that a reset
 * cannot lose track of one that is still running. */
struct in_flight {
    SDL_AudioDeviceID id; /* 0: free */
    /* Thread running the callback, so SDL_CloseAudioDevice called from inside that callback does
       not wait for itself. */
    pthread_t thread;
};

/* Guards st, in_flight and effect_hook; lock() takes it and also builds the default state on first
   use. */
static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
/* SDL's joystick lock: recursive, taken before mu. */
static pthread_mutex_t joystick_mu;
/* joystick_mu is created on the first SDL_LockJoysticks and is never reset, so a lock held across
   sdl_double_reset stays held. */
static MAYBE_UNUSED pthread_once_t joystick_mu_once = PTHREAD_ONCE_INIT;

/* Recursive so one thread can nest SDL_LockJoysticks calls, each matched by SDL_UnlockJoysticks. */
static MAYBE_UNUSED void joystick_mu_create(void)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&joystick_mu, &attr);
    pthread_mutexattr_destroy(&attr);
}
/* Broadcast each time a run_callback finishes; SDL_CloseAudioDevice waits on it with mu. */
static pthread_cond_t callback_done = PTHREAD_COND_INITIALIZER;
/* Lives outside st, so a reset during a callback does not clear the slot a pending close waits on. */
static struct in_flight in_flight[MAX_CALLBACKS_IN_FLIGHT];
/* Run by SendEffect once the effect is recorded, outside the mutex, then cleared. */
static void (*effect_hook)(void);
/* Each handle is the address of one byte here: distinct per index, the same across resets and
   never dereferenced. */
static unsigned char handle_storage[SDL_DOUBLE_MAX_JOYSTICKS];
/* Set once by reset_locked and never cleared, so only the first lock() builds the defaults and
   tests need no setup call. */
static int initialised;
static struct state st;

/* Needs mu held. Afterwards the double reports no joysticks, each entry attached and openable with
   no controller type, and audio not initialised; effect_hook, in_flight and joystick_mu are
   outside st and keep their values. */
static void reset_locked(void)
{
    /* Zeroes every record count, queue, watch, hint and the log, and leaves every identity and
       audio slot empty. */
    memset(&st, 0, sizeof st);
    for (int i = 0; i < SDL_DOUBLE_MAX_JOYSTICKS; ++i) {
        sdl_double_joystick *js = &st.joysticks[i];
        js->is_game_controller = 0;
        js->type = SDL_CONTROLLER_TYPE_UNKNOWN;
        /* Instance ids start at 1000 (index 0 is 1000, index 3 is 1003), so a device index passed
           where an instance id belongs matches no controller. */
        js->instance_id = 1000 + i;
        js->host_opened = 0;
        js->open_ok = 1;
        js->attached = 1;
    }
    st.init_mask = SDL_INIT_GAMECONTROLLER | SDL_INIT_JOYSTICK | SDL_INIT_EVENTS;
    for (int i = 0; i < SDL_DOUBLE_MAX_AUDIO_DEVICES; ++i)
        st.audio[i].spec = sdl_double_audio_default(NULL);
    st.next_audio_id = SDL_DOUBLE_FIRST_AUDIO_ID;
    /* The clock starts at 5000, so the first SDL_GetTicks after a reset returns 5001. */
    st.ticks = 5000;
    for (int i = 0; i < SDL_DOUBLE_MAX_JOYSTICKS; ++i)
        st.player_index[i] = -1;
    snprintf(st.audio_driver, sizeof st.audio_driver, "wasapi");
    st.has_audio_driver = 1;
    /* led_result stays 0 from the memset, so SetLED succeeds on a usable handle until
       sdl_double_set_led changes it. */
    st.led_capable = 1;
    initialised = 1;
}

/* Every entry point here goes through lock(), so the state is built before its first read. */
static void lock(void)
{
    pthread_mutex_lock(&mu);
    if (!initialised)
        reset_locked();
}

static void unlock(void)
{
    pthread_mutex_unlock(&mu);
}

/* ---- helpers, called with the mutex held ---- */

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
static void log_call(const char *fmt, ...)
{
    /* 511 is passed to vsnprintf, but n is the full untruncated length; it is clamped to 510 so
       the newline fits at index 510: a 600-character call becomes 510 characters plus newline. */
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (n > (int)sizeof line - 2)
        n = (int)sizeof line - 2;
    line[n++] = '\n';
    /* Counted before the capacity check, so sdl_double_log_lines still counts calls once the log
       is full. */
    st.log_lines++;
    /* After one line fails to fit, later lines are dropped even if shorter, so the log is always a
       gap-free prefix of the calls. */
    if (st.log_full || st.log_len + n > SDL_DOUBLE_LOG_CAPACITY) {
        st.log_full = 1;
        return;
    }
    memcpy(st.log + st.log_len, line, (size_t)n);
    st.log_len += n;
}

/* index must lie in 0..SDL_DOUBLE_MAX_JOYSTICKS-1; callers check it first. */
static SDL_GameController *handle_of(int index)
{
    return (SDL_GameController *)(void *)&handle_storage[index];
}

/* Linear search over all slots; NULL or any pointer not made by handle_of gives -1. */
static int index_of_handle(const SDL_GameController *h)
{
    for (int i = 0; i < SDL_DOUBLE_MAX_JOYSTICKS; ++i)
        if (h == handle_of(i))
            return i;
    return -1;
}

/* buf must hold 32 bytes; known handles print as h<index>, e.g. h2, so log text does not depend on
   addresses. */
static const char *handle_text(const SDL_GameController *h, char buf[32])
{
    int i = index_of_handle(h);
    if (h == NULL)
        snprintf(buf, 32, "NULL");
    else if (i >= 0)
        snprintf(buf, 32, "h%d", i);
    else
        snprintf(buf, 32, "%p", (const void *)h);
    return buf;
}

/* The joystick entry behind a device index, or NULL when SDL would reject it. */
static sdl_double_joystick *joystick_at(int index)
{
    /* Checks the scripted count and the array bound both, so a num_joysticks larger than the array
       still rejects indices past the array. */
    if (index < 0 || index >= st.num_joysticks || index >= SDL_DOUBLE_MAX_JOYSTICKS)
        return NULL;
    return &st.joysticks[index];
}

/* Needs only a known handle whose entry is attached; it does not check the handle was ever opened,
   so sdl_double_handle results work directly. */
static int usable_handle(const SDL_GameController *h)
{
    int i = index_of_handle(h);
    return i >= 0 && st.joysticks[i].attached;
}

/* Ids below SDL_DOUBLE_FIRST_AUDIO_ID, 0 among them, find nothing; a slot reused by a later id, or
   closed, also gives NULL. */
static struct opened_device *open_device(SDL_AudioDeviceID id)
{
    if (id < SDL_DOUBLE_FIRST_AUDIO_ID)
        return NULL;
    struct opened_device *d = &st.opened[(id - SDL_DOUBLE_FIRST_AUDIO_ID) % MAX_TRACKED_DEVICES];
    return (d->id == id && !d->closed) ? d : NULL;
}

static int audio_initialised(void)
{
    return (st.init_mask & SDL_INIT_AUDIO) != 0;
}

/* Clamps to 0..SDL_DOUBLE_MAX_AUDIO_DEVICES for lookups, while SDL_GetNumAudioDevices reports the
   raw count, which may be negative or larger. */
static int audio_device_limit(void)
{
    int n = st.num_audio_devices;
    if (n < 0)
        return 0;
    return n < SDL_DOUBLE_MAX_AUDIO_DEVICES ? n : SDL_DOUBLE_MAX_AUDIO_DEVICES;
}

MAYBE_UNUSED static Uint8 silence_for(SDL_AudioFormat format)
{
    /* Unsigned sample formats centre on 0x80, signed and float ones on 0. */
    return (format == AUDIO_U8 || format == AUDIO_U16LSB || format == AUDIO_U16MSB) ? 0x80 : 0x00;
}

MAYBE_UNUSED static int in_flight_elsewhere(SDL_AudioDeviceID id)
{
    /* Ignores slots held by the calling thread, so closing a device from its own callback returns
       instead of waiting forever. */
    pthread_t self = pthread_self();
    for (int i = 0; i < MAX_CALLBACKS_IN_FLIGHT; ++i)
        if (in_flight[i].id == id && !pthread_equal(in_flight[i].thread, self))
            return 1;
    return 0;
}

/* Ring of records: record i lives in slot i % capacity while i >= count - capacity. */
static int kept(int i, int count, int capacity)
{
    /* With capacity 8 and count 10, records 2 to 9 are kept and record 9 sits in slot 1; records 0
       and 1 were overwritten. */
    return i >= 0 && i < count && i >= count - capacity;
}

/* ---- exported SDL functions ---- */

#ifndef SDL_DOUBLE_OMIT_SDL_NumJoysticks
int SDL_NumJoysticks(void)
{
    lock();
    log_call("SDL_NumJoysticks()");
    /* Each call takes one queued count, which then sticks: after set(1), push(2), push(0), the
       calls return 2, 0, 0. */
    if (st.num_queue_len > 0) {
        st.num_joysticks = st.num_queue[st.num_queue_head];
        st.num_queue_head = (st.num_queue_head + 1) % MAX_NUM_QUEUE;
        st.num_queue_len--;
    }
    int n = st.num_joysticks;
    unlock();
    return n;
}
#endif

#ifndef SDL_DOUBLE_OMIT_SDL_IsGameController
SDL_bool SDL_IsGameController(int joystick_index)
{
    lock();
    log_call("SDL_IsGameController(%d)", joystick_index);
    const sdl_double_joystick *js = joystick_at(joystick_index);
    /* An index rejected by joystick_at counts as not a controller. */
    SDL_bool r = (js != NULL && js->is_game_controller) ? SDL_TRUE : SDL_FALSE;
    unlock();
    return r;
}
#endif

#ifndef SDL_DOUBLE_OMIT_SDL_GameControllerTypeForIndex
SDL_GameControllerType SDL_GameControllerTypeForIndex(int joystick_index)
{
    lock();
    log_call("SDL_GameControllerTypeForIndex(%d)", joystick_index);
    const sdl_double_joystick *js = joystick_at(joystick_index);
    SDL_GameControllerType r = js != NULL ? js->type : SDL_CONTROLLER_TYPE_UNKNOWN;
    unlock();
    return r;
}
#endif

#ifndef SDL_DOUBLE_OMIT_SDL_JoystickNameForIndex
const char *SDL_JoystickNameForIndex(int device_index)
{
    lock();
    log_call("SDL_JoystickNameForIndex(%d)", device_index);
    /* Points into the double's own state, so a later sdl_double_set_joystick_identity or reset
       changes the text behind it. */
    const char *r = NULL;
    if (joystick_at(device_index) != NULL && st.identities[device_index].has_name)
        r = st.identities[device_index].name;
    unlock();
    return r;
}
#endif

#ifndef SDL_DOUBLE_OMIT_SDL_JoystickGetDeviceVendor
Uint16 SDL_JoystickGetDeviceVendor(int device_index)
{
    lock();
    log_call("SDL_JoystickGetDeviceVendor(%d)", device_index);
    /* A valid index without an identity reports 0 from the reset's memset. */
    Uint16 r = joystick_at(device_index) != NULL ? st.identities[device_index].vendor : 0;
    unlock();
    return r;
}
#endif

#ifndef SDL_DOUBLE_OMIT_SDL_JoystickGetDeviceProduct
Uint16 SDL_JoystickGetDeviceProduct(int device_index)
{
    lock();
    log_call("SDL_JoystickGetDeviceProduct(%d)", device_index);
    Uint16 r = joystick_at(device_index) != NULL ? st.identities[device_index].product : 0;
    unlock();
    return r;
}
#endif

#ifndef SDL_DOUBLE_OMIT_SDL_JoystickGetDeviceInstanceID
SDL_JoystickID SDL_JoystickGetDeviceInstanceID(int device_index)
{
    lock();
    log_call("SDL_JoystickGetDeviceInstanceID(%d)", device_index);
    const sdl_double_joystick *js = joystick_at(device_index);
    /* -1 for indices past num_joysticks, as SDL gives for an invalid index. */
    SDL_JoystickID r = js != NULL ? js->instance_id : -1;
    unlock();
    return r;
}
#endif

#ifndef SDL_DOUBLE_OMIT_SDL_GameControllerFromInstanceID
SDL_GameController *SDL_GameControllerFromInstanceID(SDL_JoystickID joyid)
{
    lock();
    log_call("SDL_GameControllerFromInstanceID(%ld)", (long)joyid);
    SDL_GameController *r = NULL;
    /* Scans every slot, not only those below num_joysticks, and returns the lowest index whose
       instance id matches and that is open by the host or by SDL_GameControllerOpen. */
    for (int i = 0; i < SDL_DOUBLE_MAX_JOYSTICKS && r == NULL; ++i) {
        const sdl_double_joystick *js = &st.joysticks[i];
        if (js->instance_id == joyid && (js->host_opened || st.opened_by_open[i]))
            r = handle_of(i);
    }
    unlock();
    return r;
}
#endif

#ifndef SDL_DOUBLE_OMIT_SDL_GameControllerOpen
SDL_GameController *SDL_GameControllerOpen(int joystick_index)
{
    lock();
    log_call("SDL_GameControllerOpen(%d)", joystick_index);
    const sdl_double_joystick *js = joystick_at(joystick_index);
    SDL_GameController *r = NULL;
    /* Only open_ok is checked, not attached; opening an index again returns the same handle, and
       with no count one Close undoes several Opens. */
    if (js != NULL && js->open_ok) {
        st.opened_by_open[joystick_index] = 1;
        r = handle_of(joystick_index);
    }
    unlock();
    return r;
}
#endif

#ifndef SDL_DOUBLE_OMIT_SDL_GameControllerGetAttached
SDL_bool SDL_GameControllerGetAttached(SDL_GameController *gamecontroller)
{
    char h[32];
    lock();
    log_call("SDL_GameControllerGetAttached(%s)", handle_text(gamecontroller, h));
    /* False for NULL, unknown handles and detached entries alike. */
    SDL_bool r = usable_handle(gamecontroller) ? SDL_TRUE : SDL_FALSE;
    unlock();
    return r;
}
#endif

#ifndef SDL_DOUBLE_OMIT_SDL_GameControllerSendEffect
int SDL_GameControllerSendEffect(SDL_GameController *gamecontroller, const void *data, int size)
{
    char h[32];
    lock();
    log_call("SDL_GameControllerSendEffect(%s,%d)", handle_text(gamecontroller, h), size);
    int r;
    /* A rejected handle returns -1 without taking a queued result, so queued results stay for
       later sends on a usable handle. */
    if (!usable_handle(gamecontroller)) {
        r = -1;
    } else if (st.effect_results_len > 0) {
        r = st.effect_results[st.effect_results_head];
        st.effect_results_head = (st.effect_results_head + 1) % MAX_EFFECT_RESULTS;
        st.effect_results_len--;
    } else {
        r = st.effect_default_result;
    }
    /* Recorded even when the call fails; the oldest slot is overwritten once
       SDL_DOUBLE_EFFECT_RECORDS are exceeded. */
    sdl_double_effect *rec = &st.effects[st.effect_count % SDL_DOUBLE_EFFECT_RECORDS];
    memset(rec, 0, sizeof *rec);
    rec->handle = gamecontroller;
    rec->size = size;
    if (data != NULL && size > 0) {
        /* size is kept as passed, while only up to SDL_DOUBLE_EFFECT_BYTES are copied; NULL data
           or size 0 or less copies nothing. */
        rec->copied = size < SDL_DOUBLE_EFFECT_BYTES ? size : SDL_DOUBLE_EFFECT_BYTES;
        memcpy(rec->data, data, (size_t)rec->copied);
    }
    rec->result = r;
    st.effect_count++;
    /* The hook is read and cleared under the mutex, so it fires for exactly one send, then runs
       unlocked so it may call back into the double. */
    void (*hook)(void) = effect_hook;
    effect_hook = NULL;
    unlock();
    if (hook != NULL)
        hook();
    return r;
}
#endif

/* The lightbar and the player index of a handle: always exported (the
 * library binds them one by one and does without any of them). */
int SDL_GameControllerSetLED(SDL_GameController *gamecontroller, Uint8 red, Uint8 green, Uint8 blue)
{
    char h[32];
    lock();
    log_call("SDL_GameControllerSetLED(%s,%u,%u,%u)", handle_text(gamecontroller, h), (unsigned)red,
             (unsigned)green, (unsigned)blue);
    /* led_result from sdl_double_set_led on a usable handle, -1 otherwise. */
    int r = usable_handle(gamecontroller) ? st.led_result : -1;
    unlock();
    return r;
}

SDL_bool SDL_GameControllerHasLED(SDL_GameController *gamecontroller)
{
    char h[32];
    lock();
    log_call("SDL_GameControllerHasLED(%s)", handle_text(gamecontroller, h));
    /* True only for a usable handle while led_capable is set, which reset turns on. */
    SDL_bool r = usable_handle(gamecontroller) && st.led_capable ? SDL_TRUE : SDL_FALSE;
    unlock();
    return r;
}

int SDL_GameControllerGetPlayerIndex(SDL_GameController *gamecontroller)
{
    char h[32];
    lock();
    log_call("SDL_GameControllerGetPlayerIndex(%s)", handle_text(gamecontroller, h));
    /* Reads the same per-index value as SDL_JoystickGetDevicePlayerIndex, set with
       sdl_double_set_player_index. */
    int r = usable_handle(gamecontroller) ? st.player_index[index_of_handle(gamecontroller)] : -1;
    unlock();
    return r;
}

/* Sets both what SetLED returns and what HasLED reports for usable handles. */
void sdl_double_set_led(int result, int capable)
{
    lock();
    st.led_result = result;
    st.led_capable = capable;
    unlock();
}

#ifndef SDL_DOUBLE_OMIT_SDL_GameControllerRumble
int SDL_GameControllerRumble(SDL_GameController *gamecontroller, Uint16 low_frequency_rumble,
                             Uint16 high_frequency_rumble, Uint32 duration_ms)
{
    char h[32];
    lock();
    log_call("SDL_GameControllerRumble(%s,%u,%u,%lu)", handle_text(gamecontroller, h),
             (unsigned)low_frequency_rumble, (unsigned)high_frequency_rumble,
             (unsigned long)duration_ms);
    /* Succeeds on any usable handle; the call is recorded whatever the result. */
    int r = usable_handle(gamecontroller) ? 0 : -1;
    sdl_double_rumble *rec = &st.rumbles[st.rumble_count % SDL_DOUBLE_RUMBLE_RECORDS];
    rec->handle = gamecontroller;
    rec->low = low_frequency_rumble;
    rec->high = high_frequency_rumble;
    rec->duration_ms = duration_ms;
    rec->result = r;
    st.rumble_count++;
    unlock();
    return r;
}
#endif

#ifndef SDL_DOUBLE_OMIT_SDL_AddEventWatch
void SDL_AddEventWatch(SDL_EventFilter filter, void *userdata)
{
    lock();
    log_call("SDL_AddEventWatch(%p,%p)", (void *)(uintptr_t)filter, userdata);
    /* Beyond SDL_DOUBLE_MAX_WATCHES the watch is dropped silently; duplicates are kept and each is
       called on every fire. */
    if (st.watch_count < SDL_DOUBLE_MAX_WATCHES) {
        st.watches[st.watch_count].filter = filter;
        st.watches[st.watch_count].userdata = userdata;
        st.watch_count++;
    }
    unlock();
}
#endif

#ifndef SDL_DOUBLE_OMIT_SDL_DelEventWatch
void SDL_DelEventWatch(SDL_EventFilter filter, void *userdata)
{
    lock();
    log_call("SDL_DelEventWatch(%p,%p)", (void *)(uintptr_t)filter, userdata);
    /* Only the first matching pair is removed, so a pair added twice needs two deletes; memmove
       keeps the remaining watches in order. */
    for (int i = 0; i < st.watch_count; ++i) {
        if (st.watches[i].filter == filter && st.watches[i].userdata == userdata) {
            memmove(&st.watches[i], &st.watches[i + 1],
                    (size_t)(st.watch_count - i - 1) * sizeof st.watches[0]);
            st.watch_count--;
            break;
        }
    }
    unlock();
}
#endif

#ifndef SDL_DOUBLE_OMIT_SDL_WasInit
Uint32 SDL_WasInit(Uint32 flags)
{
    lock();
    log_call("SDL_WasInit(0x%lx)", (unsigned long)flags);
    /* flags 0 returns the whole mask, as SDL does; otherwise only the asked bits that are set. */
    Uint32 r = flags != 0 ? (st.init_mask & flags) : st.init_mask;
    unlock();
    return r;
}
#endif

#ifndef SDL_DOUBLE_OMIT_SDL_InitSubSystem
int SDL_InitSubSystem(Uint32 flags)
{
    lock();
    log_call("SDL_InitSubSystem(0x%lx)", (unsigned long)flags);
    /* Recorded before the result is known, so failed calls appear too. */
    st.init_calls[st.init_call_count % SDL_DOUBLE_INIT_RECORDS] = flags;
    st.init_call_count++;
    int r = st.init_result;
    if (r == 0) {
        Uint32 f = flags;
        /* Game controller pulls in joystick before the events check, so asking for game controller
           alone also sets joystick and events. */
        if (f & SDL_INIT_GAMECONTROLLER)
            f |= SDL_INIT_JOYSTICK;
        if (f & (SDL_INIT_VIDEO | SDL_INIT_JOYSTICK | SDL_INIT_AUDIO))
            f |= SDL_INIT_EVENTS;
        st.init_mask |= f;
        /* Only audio is counted; other subsystems are just added to the mask. */
        if (f & SDL_INIT_AUDIO)
            st.audio_refs++;
    }
    unlock();
    return r;
}
#endif

/* Every device still open closes with the audio subsystem, as in SDL. */
static void audio_quit_locked(void)
{
    /* Open devices end closed and stopped but keep their ids in their slots; callbacks already
       running are not waited for. */
    st.audio_refs = 0;
    st.init_mask &= ~(Uint32)SDL_INIT_AUDIO;
    for (int i = 0; i < MAX_TRACKED_DEVICES; ++i) {
        if (st.opened[i].id != 0 && !st.opened[i].closed) {
            st.opened[i].closed = 1;
            st.opened[i].status = SDL_AUDIO_STOPPED;
        }
    }
}

#ifndef SDL_DOUBLE_OMIT_SDL_QuitSubSystem
void SDL_QuitSubSystem(Uint32 flags)
{
    lock();
    log_call("SDL_QuitSubSystem(0x%lx)", (unsigned long)flags);
    /* Audio shuts down only when its count reaches zero: two inits need two quits, and a quit at
       count 0 does nothing. Other flags are logged only and stay in the mask. */
    if ((flags & SDL_INIT_AUDIO) && st.audio_refs > 0 && --st.audio_refs == 0)
        audio_quit_locked();
    unlock();
}
#endif

static int hint_slot(const char *name)
{
    /* Exact, case-sensitive match over the slots in use. */
    for (int i = 0; i < st.hint_count; ++i)
        if (strcmp(st.hints[i].name, name) == 0)
            return i;
    return -1;
}

#ifndef SDL_DOUBLE_OMIT_SDL_GetHint
const char *SDL_GetHint(const char *name)
{
    lock();
    log_call("SDL_GetHint(%s)", name != NULL ? name : "NULL");
    int i = name != NULL ? hint_slot(name) : -1;
    /* A hint set with a NULL value keeps its slot but reads back NULL. */
    const char *r = i >= 0 && st.hints[i].has_value ? st.hints[i].value : NULL;
    unlock();
    return r;
}
#endif

#ifndef SDL_DOUBLE_OMIT_SDL_SetHintWithPriority
SDL_bool SDL_SetHintWithPriority(const char *name, const char *value, SDL_HintPriority priority)
{
    lock();
    log_call("SDL_SetHintWithPriority(%s,%s,%d)", name != NULL ? name : "NULL",
             value != NULL ? value : "NULL", (int)priority);
    SDL_bool r = SDL_FALSE;
    int i = name != NULL ? hint_slot(name) : -1;
    /* Names of 64 characters or more, and new names once the table is full, are not stored and
       give SDL_FALSE; names already present can still be updated. */
    if (name != NULL && i < 0 && st.hint_count < SDL_DOUBLE_MAX_HINTS &&
        strlen(name) < sizeof st.hints[0].name) {
        i = st.hint_count++;
        snprintf(st.hints[i].name, sizeof st.hints[i].name, "%s", name);
    }
    if (i >= 0) {
        st.hints[i].has_value = value != NULL;
        /* priority is only logged; values longer than 63 characters are cut by snprintf. */
        snprintf(st.hints[i].value, sizeof st.hints[i].value, "%s", value != NULL ? value : "");
        r = SDL_TRUE;
    }
    unlock();
    return r;
}
#endif

#ifndef SDL_DOUBLE_OMIT_SDL_GetTicks
Uint32 SDL_GetTicks(void)
{
    lock();
    /* Every read advances the clock by 1 ms, so two reads never match; the 32-bit form truncates
       the shared 64-bit counter. */
    Uint32 r = (Uint32)++st.ticks;
    unlock();
    return r;
}
#endif

#ifndef SDL_DOUBLE_OMIT_SDL_GetTicks64
Uint64 SDL_GetTicks64(void)
{
    lock();
    Uint64 r = ++st.ticks;
    unlock();
    return r;
}
#endif

#ifndef SDL_DOUBLE_OMIT_SDL_LockJoysticks
void SDL_LockJoysticks(void)
{
    /* joystick_mu is taken before mu, the documented order; taking them the other way round from
       another thread could deadlock. */
    pthread_once(&joystick_mu_once, joystick_mu_create);
    pthread_mutex_lock(&joystick_mu);
    lock();
    log_call("SDL_LockJoysticks()");
    unlock();
}
#endif

#ifndef SDL_DOUBLE_OMIT_SDL_UnlockJoysticks
void SDL_UnlockJoysticks(void)
{
    /* Logs before releasing joystick_mu, the reverse of the lock order. */
    lock();
    log_call("SDL_UnlockJoysticks()");
    unlock();
    pthread_mutex_unlock(&joystick_mu);
}
#endif

#ifndef SDL_DOUBLE_OMIT_SDL_GameControllerClose
void SDL_GameControllerClose(SDL_GameController *gamecontroller)
{
    char h[32];
    lock();
    log_call("SDL_GameControllerClose(%s)", handle_text(gamecontroller, h));
    /* Only clears opened_by_open; host_opened is untouched, so FromInstanceID can still return the
       handle. */
    int i = index_of_handle(gamecontroller);
    if (i >= 0)
        st.opened_by_open[i] = 0;
    unlock();
}
#endif

#ifndef SDL_DOUBLE_OMIT_SDL_JoystickGetDevicePlayerIndex
int SDL_JoystickGetDevicePlayerIndex(int device_index)
{
    lock();
    log_call("SDL_JoystickGetDevicePlayerIndex(%d)", device_index);
    /* -1 for indices rejected by joystick_at, otherwise the scripted value, -1 after reset. */
    int r = joystick_at(device_index) != NULL ? st.player_index[device_index] : -1;
    unlock();
    return r;
}
#endif

#ifndef SDL_DOUBLE_OMIT_SDL_GetNumAudioDevices
int SDL_GetNumAudioDevices(int iscapture)
{
    lock();
    log_call("SDL_GetNumAudioDevices(%d)", iscapture);
    int r;
    /* -1 while audio is not initialised; capture always reports 0 devices. */
    if (!audio_initialised())
        r = -1;
    else
        r = iscapture ? 0 : st.num_audio_devices;
    unlock();
    return r;
}
#endif

#ifndef SDL_DOUBLE_OMIT_SDL_GetAudioDeviceName
const char *SDL_GetAudioDeviceName(int index, int iscapture)
{
    lock();
    log_call("SDL_GetAudioDeviceName(%d,%d)", index, iscapture);
    const char *r = NULL;
    /* Needs audio initialised, playback, an index under the clamped limit and a set name;
       otherwise NULL. */
    if (audio_initialised() && !iscapture && index >= 0 && index < audio_device_limit() &&
        st.audio[index].has_name)
        r = st.audio[index].name;
    unlock();
    return r;
}
#endif

#ifndef SDL_DOUBLE_OMIT_SDL_GetAudioDeviceSpec
int SDL_GetAudioDeviceSpec(int index, int iscapture, SDL_AudioSpec *spec)
{
    lock();
    log_call("SDL_GetAudioDeviceSpec(%d,%d)", index, iscapture);
    int r = -1;
    /* The spec is zeroed whenever audio is initialised, even when the index is then rejected and
       -1 returned. */
    if (spec != NULL && audio_initialised()) {
        memset(spec, 0, sizeof *spec);
        if (!iscapture && index >= 0 && index < audio_device_limit()) {
            const sdl_double_audio_device *dev = &st.audio[index].spec;
            /* A device with reports_spec off still succeeds, leaving the zeroed spec. */
            if (dev->reports_spec) {
                spec->freq = dev->freq;
                spec->format = dev->format;
                spec->channels = dev->channels;
                spec->samples = dev->samples;
            }
            r = 0;
        }
    }
    unlock();
    return r;
}
#endif

#ifndef SDL_DOUBLE_OMIT_SDL_GetCurrentAudioDriver
const char *SDL_GetCurrentAudioDriver(void)
{
    lock();
    log_call("SDL_GetCurrentAudioDriver()");
    /* NULL while audio is not initialised or after sdl_double_set_audio_driver(NULL). */
    const char *r = audio_initialised() && st.has_audio_driver ? st.audio_driver : NULL;
    unlock();
    return r;
}
#endif

MAYBE_UNUSED static int driver_keeps_channels(void)
{
    /* Under the pulseaudio driver an allowed channel change still keeps the desired channel count. */
    return st.has_audio_driver && strcmp(st.audio_driver, "pulseaudio") == 0;
}

#ifndef SDL_DOUBLE_OMIT_SDL_OpenAudioDevice
SDL_AudioDeviceID SDL_OpenAudioDevice(const char *device, int iscapture,
                                      const SDL_AudioSpec *desired, SDL_AudioSpec *obtained,
                                      int allowed_changes)
{
    lock();
    if (device != NULL)
        log_call("SDL_OpenAudioDevice('%.200s',%d,%d)", device, iscapture, allowed_changes);
    else
        log_call("SDL_OpenAudioDevice(NULL,%d,%d)", iscapture, allowed_changes);

    /* Every call is recorded first, failures too (their result stays 0). */
    sdl_double_open *rec = &st.opens[st.open_count % SDL_DOUBLE_OPEN_RECORDS];
    memset(rec, 0, sizeof *rec);
    if (device != NULL)
        snprintf(rec->device, sizeof rec->device, "%s", device);
    rec->device_was_null = device == NULL;
    rec->iscapture = iscapture;
    if (desired != NULL)
        rec->desired = *desired;
    rec->desired_was_null = desired == NULL;
    rec->allowed_changes = allowed_changes;
    st.open_count++;

    const struct audio_entry *entry = NULL;
    /* A NULL name picks entry 0 with no limit check, so it can open even with no devices counted;
       a named device must match within the clamped limit. */
    if (device == NULL) {
        entry = &st.audio[0];
    } else {
        for (int i = 0; i < audio_device_limit() && entry == NULL; ++i)
            if (st.audio[i].has_name && strcmp(st.audio[i].name, device) == 0)
                entry = &st.audio[i];
    }

    SDL_AudioDeviceID id = 0;
    /* Fails with 0 unless audio is initialised, playback is asked, desired is given and the entry
       allows opening. */
    if (audio_initialised() && !iscapture && desired != NULL && entry != NULL &&
        entry->spec.open_ok) {
        id = st.next_audio_id++;
        SDL_AudioSpec spec = *desired;
        /* Each field takes the device's value only when its allowed_changes bit is set, otherwise
           the desired value. */
        if (allowed_changes & SDL_AUDIO_ALLOW_FREQUENCY_CHANGE)
            spec.freq = entry->spec.freq;
        if (allowed_changes & SDL_AUDIO_ALLOW_FORMAT_CHANGE)
            spec.format = entry->spec.format;
        if ((allowed_changes & SDL_AUDIO_ALLOW_CHANNELS_CHANGE) && !driver_keeps_channels())
            spec.channels = entry->spec.channels;
        if (allowed_changes & SDL_AUDIO_ALLOW_SAMPLES_CHANGE)
            spec.samples = entry->spec.samples;
        spec.silence = silence_for(spec.format);
        spec.padding = 0;
        /* Bytes per buffer: 16-bit samples, 2 channels and 1024 samples give 2 * 2 * 1024 = 4096. */
        spec.size = (Uint32)(SDL_AUDIO_BITSIZE(spec.format) / 8) * spec.channels * spec.samples;
        if (obtained != NULL)
            *obtained = spec;

        /* A new device starts paused, as in SDL, and overwrites whatever the slot held. */
        struct opened_device *d =
            &st.opened[(id - SDL_DOUBLE_FIRST_AUDIO_ID) % MAX_TRACKED_DEVICES];
        d->id = id;
        d->closed = 0;
        d->status = SDL_AUDIO_PAUSED;
        d->callback = desired->callback;
        d->userdata = desired->userdata;
        st.last_opened_id = id;
    }
    rec->result = id;
    unlock();
    return id;
}
#endif

#ifndef SDL_DOUBLE_OMIT_SDL_PauseAudioDevice
void SDL_PauseAudioDevice(SDL_AudioDeviceID dev, int pause_on)
{
    lock();
    log_call("SDL_PauseAudioDevice(%lu,%d)", (unsigned long)dev, pause_on);
    /* Recorded even for unknown or closed ids, whose status is not touched. */
    sdl_double_pause *rec = &st.pauses[st.pause_count % SDL_DOUBLE_PAUSE_RECORDS];
    rec->id = dev;
    rec->pause_on = pause_on;
    st.pause_count++;
    struct opened_device *d = open_device(dev);
    if (d != NULL)
        d->status = pause_on ? SDL_AUDIO_PAUSED : SDL_AUDIO_PLAYING;
    unlock();
}
#endif

#ifndef SDL_DOUBLE_OMIT_SDL_CloseAudioDevice
void SDL_CloseAudioDevice(SDL_AudioDeviceID dev)
{
    lock();
    log_call("SDL_CloseAudioDevice(%lu)", (unsigned long)dev);
    /* Recorded before checking the id, so double closes and unknown ids appear too. */
    st.closes[st.close_count % SDL_DOUBLE_CLOSE_RECORDS] = dev;
    st.close_count++;
    struct opened_device *d = open_device(dev);
    if (d != NULL)
        d->closed = 1;
    /* Like SDL joining its audio thread: no callback of dev runs once this returns. */
    while (dev != 0 && in_flight_elsewhere(dev))
        pthread_cond_wait(&callback_done, &mu);
    unlock();
}
#endif

#ifndef SDL_DOUBLE_OMIT_SDL_GetAudioDeviceStatus
/* Unknown and closed devices report stopped. */
SDL_AudioStatus SDL_GetAudioDeviceStatus(SDL_AudioDeviceID dev)
{
    lock();
    log_call("SDL_GetAudioDeviceStatus(%lu)", (unsigned long)dev);
    const struct opened_device *d = open_device(dev);
    SDL_AudioStatus r = d != NULL ? d->status : SDL_AUDIO_STOPPED;
    unlock();
    return r;
}
#endif

/* ---- control functions ---- */

void sdl_double_reset(void)
{
    /* Locks mu directly and always rebuilds the defaults, whether or not state was built; anything
       outside st survives. */
    pthread_mutex_lock(&mu);
    reset_locked();
    pthread_mutex_unlock(&mu);
}

/* Copies at most capacity - 1 bytes plus a NUL and returns the count copied; capacity 1 gives an
   empty string and 0. */
int sdl_double_log_read(char *out, int capacity)
{
    if (out == NULL || capacity <= 0)
        return -1;
    lock();
    int n = st.log_len < capacity - 1 ? st.log_len : capacity - 1;
    memcpy(out, st.log, (size_t)n);
    out[n] = '\0';
    unlock();
    return n;
}

int sdl_double_log_lines(void)
{
    lock();
    int n = st.log_lines;
    unlock();
    return n;
}

/* Empties only the log; every other record and setting stays. */
void sdl_double_log_clear(void)
{
    lock();
    st.log_len = 0;
    st.log_lines = 0;
    st.log_full = 0;
    unlock();
}

/* Drops any queued counts, so this count holds from the next call. */
void sdl_double_set_num_joysticks(int count)
{
    lock();
    st.num_joysticks = count;
    st.num_queue_head = 0;
    st.num_queue_len = 0;
    unlock();
}

int sdl_double_push_num_joysticks(int count)
{
    lock();
    int r = -1;
    if (st.num_queue_len < MAX_NUM_QUEUE) {
        st.num_queue[(st.num_queue_head + st.num_queue_len) % MAX_NUM_QUEUE] = count;
        st.num_queue_len++;
        r = 0;
    }
    unlock();
    return r;
}

/* Replaces the whole entry, so the caller must fill instance_id, attached and open_ok;
   num_joysticks is not changed. */
int sdl_double_set_joystick(int index, const sdl_double_joystick *js)
{
    if (index < 0 || index >= SDL_DOUBLE_MAX_JOYSTICKS || js == NULL)
        return -1;
    lock();
    st.joysticks[index] = *js;
    st.opened_by_open[index] = 0;
    unlock();
    return 0;
}

/* name is copied and cut to the buffer; NULL makes SDL_JoystickNameForIndex return NULL. */
int sdl_double_set_joystick_identity(int index, const char *name, Uint16 vendor, Uint16 product)
{
    if (index < 0 || index >= SDL_DOUBLE_MAX_JOYSTICKS)
        return -1;
    lock();
    struct joystick_identity *id = &st.identities[index];
    id->has_name = name != NULL;
    snprintf(id->name, sizeof id->name, "%s", name != NULL ? name : "");
    id->vendor = vendor;
    id->product = product;
    unlock();
    return 0;
}

/* A detached entry makes each per-handle call fail, but FromInstanceID still finds it while
   opened. */
int sdl_double_set_attached(int index, int attached)
{
    if (index < 0 || index >= SDL_DOUBLE_MAX_JOYSTICKS)
        return -1;
    lock();
    st.joysticks[index].attached = attached;
    unlock();
    return 0;
}

/* No lock needed: handle addresses never change. */
SDL_GameController *sdl_double_handle(int index)
{
    if (index < 0 || index >= SDL_DOUBLE_MAX_JOYSTICKS)
        return NULL;
    return handle_of(index);
}

int sdl_double_push_effect_result(int result)
{
    lock();
    int r = -1;
    if (st.effect_results_len < MAX_EFFECT_RESULTS) {
        st.effect_results[(st.effect_results_head + st.effect_results_len) % MAX_EFFECT_RESULTS] =
            result;
        st.effect_results_len++;
        r = 0;
    }
    unlock();
    return r;
}

void sdl_double_set_effect_default_result(int result)
{
    lock();
    st.effect_default_result = result;
    unlock();
}

int sdl_double_effect_count(void)
{
    lock();
    int n = st.effect_count;
    unlock();
    return n;
}

/* i counts every effect since the reset, not a slot; -1 once the record was overwritten or i is
   out of range. */
int sdl_double_effect_get(int i, sdl_double_effect *out)
{
    lock();
    int ok = out != NULL && kept(i, st.effect_count, SDL_DOUBLE_EFFECT_RECORDS);
    if (ok)
        *out = st.effects[i % SDL_DOUBLE_EFFECT_RECORDS];
    unlock();
    return ok ? 0 : -1;
}

int sdl_double_rumble_count(void)
{
    lock();
    int n = st.rumble_count;
    unlock();
    return n;
}

int sdl_double_rumble_get(int i, sdl_double_rumble *out)
{
    lock();
    int ok = out != NULL && kept(i, st.rumble_count, SDL_DOUBLE_RUMBLE_RECORDS);
    if (ok)
        *out = st.rumbles[i % SDL_DOUBLE_RUMBLE_RECORDS];
    unlock();
    return ok ? 0 : -1;
}

/* Watches are copied under mu and called without it, so a filter may add or remove watches, which
   counts only from the next fire; NULL filters are skipped and not counted. */
static int fire(SDL_Event *event)
{
    struct watch snapshot[SDL_DOUBLE_MAX_WATCHES];
    lock();
    int n = st.watch_count;
    memcpy(snapshot, st.watches, (size_t)n * sizeof snapshot[0]);
    unlock();
    int called = 0;
    for (int i = 0; i < n; ++i) {
        if (snapshot[i].filter != NULL) {
            snapshot[i].filter(snapshot[i].userdata, event);
            called++;
        }
    }
    return called;
}

int sdl_double_fire_event(Uint32 type)
{
    SDL_Event event;
    memset(&event, 0, sizeof event);
    event.type = type;
    return fire(&event);
}

int sdl_double_fire_device_event(Uint32 type, Sint32 which)
{
    SDL_Event event;
    memset(&event, 0, sizeof event);
    event.type = type;
    /* Sets the device index or instance id in which, read by device added or removed events. */
    event.cdevice.which = which;
    return fire(&event);
}

int sdl_double_fire_null_event(void)
{
    /* Filters receive a NULL event pointer. */
    return fire(NULL);
}

int sdl_double_watch_count(void)
{
    lock();
    int n = st.watch_count;
    unlock();
    return n;
}

/* One-shot: SendEffect clears it before running it, and a reset does not clear it. */
void sdl_double_set_effect_hook(void (*hook)(void))
{
    lock();
    effect_hook = hook;
    unlock();
}

int sdl_double_set_player_index(int index, int player)
{
    if (index < 0 || index >= SDL_DOUBLE_MAX_JOYSTICKS)
        return -1;
    lock();
    st.player_index[index] = player;
    unlock();
    return 0;
}

int sdl_double_audio_refs(void)
{
    lock();
    int n = st.audio_refs;
    unlock();
    return n;
}

/* SDL_Quit: every subsystem, device, watch and hint is gone. */
void sdl_double_quit_all(void)
{
    /* Joystick entries, identities, player indices and all records and the log stay; host_opened
       flags are kept while Open's flags go. */
    lock();
    log_call("SDL_Quit()");
    audio_quit_locked();
    st.init_mask = 0;
    st.watch_count = 0;
    st.hint_count = 0;
    /* The clock restarts from 0, so the next read returns 1. */
    st.ticks = 0;
    for (int i = 0; i < SDL_DOUBLE_MAX_JOYSTICKS; ++i)
        st.opened_by_open[i] = 0;
    unlock();
}

void sdl_double_set_init_mask(Uint32 mask)
{
    lock();
    /* Sets the audio count to 1 with the audio bit, so one SDL_QuitSubSystem(SDL_INIT_AUDIO) shuts
       audio down. */
    st.audio_refs = (mask & SDL_INIT_AUDIO) ? 1 : 0;
    st.init_mask = mask;
    unlock();
}

Uint32 sdl_double_init_mask(void)
{
    lock();
    Uint32 m = st.init_mask;
    unlock();
    return m;
}

/* A nonzero result makes every later SDL_InitSubSystem fail with it and leave the mask unchanged. */
void sdl_double_set_init_result(int result)
{
    lock();
    st.init_result = result;
    unlock();
}

int sdl_double_init_call_count(void)
{
    lock();
    int n = st.init_call_count;
    unlock();
    return n;
}

int sdl_double_init_call_get(int i, Uint32 *flags)
{
    lock();
    int ok = flags != NULL && kept(i, st.init_call_count, SDL_DOUBLE_INIT_RECORDS);
    if (ok)
        *flags = st.init_calls[i % SDL_DOUBLE_INIT_RECORDS];
    unlock();
    return ok ? 0 : -1;
}

void sdl_double_set_num_audio_devices(int count)
{
    lock();
    st.num_audio_devices = count;
    unlock();
}

/* The name is copied and cut to the buffer; the stored spec drops the pointer. */
int sdl_double_set_audio_device(int index, const sdl_double_audio_device *dev)
{
    if (index < 0 || index >= SDL_DOUBLE_MAX_AUDIO_DEVICES || dev == NULL)
        return -1;
    lock();
    struct audio_entry *e = &st.audio[index];
    e->spec = *dev;
    e->spec.name = NULL;
    e->has_name = dev->name != NULL;
    snprintf(e->name, sizeof e->name, "%s", dev->name != NULL ? dev->name : "");
    unlock();
    return 0;
}

void sdl_double_set_audio_driver(const char *name)
{
    lock();
    st.has_audio_driver = name != NULL;
    snprintf(st.audio_driver, sizeof st.audio_driver, "%s", name != NULL ? name : "");
    unlock();
}

/* Only an open device's status changes; -1 otherwise. */
int sdl_double_set_audio_status(SDL_AudioDeviceID id, SDL_AudioStatus status)
{
    lock();
    struct opened_device *d = open_device(id);
    if (d != NULL)
        d->status = status;
    unlock();
    return d != NULL ? 0 : -1;
}

int sdl_double_run_callback(Uint8 *buf, int len)
{
    lock();
    /* Only the most recently opened device is driven; -1 when it is closed, has no callback or 8
       callbacks already run. */
    SDL_AudioDeviceID id = st.last_opened_id;
    const struct opened_device *d = open_device(id);
    int slot = -1;
    if (d != NULL && d->callback != NULL) {
        for (int i = 0; i < MAX_CALLBACKS_IN_FLIGHT && slot < 0; ++i)
            if (in_flight[i].id == 0)
                slot = i;
    }
    if (slot < 0) {
        unlock();
        return -1;
    }
    SDL_AudioCallback callback = d->callback;
    void *userdata = d->userdata;
    /* The slot is claimed under mu, so a close starting from now waits for this callback. */
    in_flight[slot].id = id;
    in_flight[slot].thread = pthread_self();
    unlock();

    /* Runs without mu, so the callback may call any SDL function here. */
    callback(userdata, buf, len);

    pthread_mutex_lock(&mu);
    /* Frees the slot and wakes every waiting close, which then checks again whether its device is
       still in flight. */
    in_flight[slot].id = 0;
    pthread_cond_broadcast(&callback_done);
    pthread_mutex_unlock(&mu);
    return 0;
}

int sdl_double_open_count(void)
{
    lock();
    int n = st.open_count;
    unlock();
    return n;
}

/* i counts every open since the reset; -1 when overwritten or out of range. */
int sdl_double_open_get(int i, sdl_double_open *out)
{
    lock();
    int ok = out != NULL && kept(i, st.open_count, SDL_DOUBLE_OPEN_RECORDS);
    if (ok)
        *out = st.opens[i % SDL_DOUBLE_OPEN_RECORDS];
    unlock();
    return ok ? 0 : -1;
}

int sdl_double_pause_count(void)
{
    lock();
    int n = st.pause_count;
    unlock();
    return n;
}

/* Same indexing as the other record getters: i counts every pause call. */
int sdl_double_pause_get(int i, sdl_double_pause *out)
{
    lock();
    int ok = out != NULL && kept(i, st.pause_count, SDL_DOUBLE_PAUSE_RECORDS);
    if (ok)
        *out = st.pauses[i % SDL_DOUBLE_PAUSE_RECORDS];
    unlock();
    return ok ? 0 : -1;
}

int sdl_double_close_count(void)
{
    lock();
    int n = st.close_count;
    unlock();
    return n;
}

/* -1 when out of range or already overwritten in the ring. */
int sdl_double_close_get(int i, SDL_AudioDeviceID *out)
{
    lock();
    int ok = out != NULL && kept(i, st.close_count, SDL_DOUBLE_CLOSE_RECORDS);
    if (ok)
        *out = st.closes[i % SDL_DOUBLE_CLOSE_RECORDS];
    unlock();
    return ok ? 0 : -1;
}
