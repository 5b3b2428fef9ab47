/*
 * sdl_probe: checks that an SDL2 build does what padbridge needs from it.
 *
 * Builds both for Windows (mingw, run under wine) and natively:
 *   x86_64-w64-mingw32-gcc -O1 -static-libgcc -I<sdl>/include/SDL2 sdl_probe.c \
 *       -L<sdl>/lib -lSDL2 -o sdl_probe.exe
 *   cc -O1 sdl_probe.c $(sdl2-config --cflags --libs) -o sdl_probe
 *
 * Modes (every line printed is "key: value"; exit status 0 means all checks held):
 *   sdl_probe                       virtual DualSense + game controller checks,
 *                                   then the audio driver and output devices
 *   sdl_probe open NAME CHANNELS [exact]
 *                                   open output device NAME ("-" = default) as
 *                                   float32/48 kHz with CHANNELS; the channel count
 *                                   may change unless "exact" is given (then SDL
 *                                   converts); print what was obtained
 *   sdl_probe play NAME SECONDS [CHANNELS [exact]]
 *                                   open as above (default 4 channels) and play
 *                                   constant level (c + 1) / 10 on the c-th channel
 *                                   of the buffer handed to SDL
 */
#define SDL_MAIN_HANDLED
#include <SDL.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Byte count of one DualSense effect block, which the SendEffect callback must receive unchanged. */
#define EFFECT_SIZE 47

/* Counts failed checks across every mode; main turns it into the exit status. */
static int failures;

static void check(int ok, const char *what)
{
    printf("check: %s %s\n", ok ? "ok" : "FAIL", what);
    if (!ok) {
        failures++;
    }
}

/* ------------------------------------------------------------------ callbacks */

struct probe_state {
    /* Calls seen so far; the checks compare this with the single SendEffect call made. */
    int effect_calls;
    /* Last size passed in, kept even when the data was too large to copy. */
    int effect_size;
    Uint8 effect_data[256];
    int rumble_calls;
    Uint16 rumble_low;
    Uint16 rumble_high;
};

static int SDLCALL on_send_effect(void *userdata, const void *data, int size)
{
    struct probe_state *st = (struct probe_state *)userdata;
    int i;
    st->effect_calls++;
    st->effect_size = size;
    /* The bytes are copied only when they fit the 256-byte buffer; the size is still recorded, so
       an oversized block fails the 47-byte check without overrunning effect_data. */
    if (size > 0 && size <= (int)sizeof(st->effect_data)) {
        memcpy(st->effect_data, data, (size_t)size);
    }
    printf("send_effect_callback: size=%d data=", size);
    /* The hex dump stops at 256 bytes, the same cap as the copy. */
    for (i = 0; i < size && i < (int)sizeof(st->effect_data); i++) {
        printf("%02x", ((const Uint8 *)data)[i]);
    }
    printf("\n");
    return 0;
}

static int SDLCALL on_rumble(void *userdata, Uint16 low, Uint16 high)
{
    struct probe_state *st = (struct probe_state *)userdata;
    st->rumble_calls++;
    st->rumble_low = low;
    st->rumble_high = high;
    printf("rumble_callback: low=0x%04x high=0x%04x\n", low, high);
    return 0;
}

/* ------------------------------------------------------------------ controller */

static void probe_controller(void)
{
    struct probe_state st;
    SDL_VirtualJoystickDesc desc;
    SDL_GameController *gc;
    Uint8 effect[EFFECT_SIZE];
    int index, i, type, rc;

    memset(&st, 0, sizeof(st));
    memset(&desc, 0, sizeof(desc));
    /* The descriptor is zeroed first, so every callback and field not set here stays null or zero
       for SDL. */
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = 6;
    desc.nbuttons = 15;
    /* SDL decides the controller type from these vendor and product IDs, which the PS5 type checks
       below rely on. */
    desc.vendor_id = 0x054C;
    desc.product_id = 0x0CE6;
    desc.name = "DualSense Wireless Controller";
    desc.userdata = &st;
    desc.Rumble = on_rumble;
    desc.SendEffect = on_send_effect;

    /* Returns the new device index, or a negative value on failure; SDL routes SendEffect and
       Rumble on this device to the callbacks above, passing &st as userdata. */
    index = SDL_JoystickAttachVirtualEx(&desc);
    printf("virtual_index: %d\n", index);
    check(index >= 0, "SDL_JoystickAttachVirtualEx");
    if (index < 0) {
        printf("error: %s\n", SDL_GetError());
        return;
    }
    printf("num_joysticks: %d\n", SDL_NumJoysticks());
    printf("is_game_controller: %d\n", SDL_IsGameController(index));
    check(SDL_IsGameController(index), "virtual joystick is a game controller");

    type = (int)SDL_GameControllerTypeForIndex(index);
    printf("controller_type_for_index: %d\n", type);
    check(type == SDL_CONTROLLER_TYPE_PS5, "type for index is PS5 (7)");

    gc = SDL_GameControllerOpen(index);
    check(gc != NULL, "SDL_GameControllerOpen");
    if (gc == NULL) {
        printf("error: %s\n", SDL_GetError());
        return;
    }
    printf("controller_name: %s\n", SDL_GameControllerName(gc));
    printf("controller_type: %d\n", (int)SDL_GameControllerGetType(gc));
    check(SDL_GameControllerGetType(gc) == SDL_CONTROLLER_TYPE_PS5, "opened controller type is PS5");

    for (i = 0; i < EFFECT_SIZE; i++) {
        /* Each byte differs from its neighbours (i = 0 gives 0xA0, 1 gives 0xA7, 2 gives 0xAE), so
           a shifted, truncated or reordered copy fails the memcmp below. */
        effect[i] = (Uint8)(0xA0 ^ (i * 7));
    }
    rc = SDL_GameControllerSendEffect(gc, effect, EFFECT_SIZE);
    printf("send_effect_rc: %d\n", rc);
    check(rc == 0, "SDL_GameControllerSendEffect returns 0");
    check(st.effect_calls == 1, "SendEffect callback called once");
    check(st.effect_size == EFFECT_SIZE, "SendEffect callback got 47 bytes");
    check(st.effect_size == EFFECT_SIZE && memcmp(st.effect_data, effect, EFFECT_SIZE) == 0,
          "SendEffect callback got the same bytes");

    rc = SDL_GameControllerRumble(gc, 0x1234, 0xBEEF, 200);
    printf("rumble_rc: %d\n", rc);
    check(rc == 0, "SDL_GameControllerRumble returns 0");
    /* More than one rumble call is accepted; only the values of the last call are compared. */
    check(st.rumble_calls >= 1 && st.rumble_low == 0x1234 && st.rumble_high == 0xBEEF,
          "Rumble callback got low=0x1234 high=0xbeef");

    SDL_GameControllerClose(gc);
    check(SDL_JoystickDetachVirtual(index) == 0, "SDL_JoystickDetachVirtual");
}

/* ------------------------------------------------------------------ audio */

static void list_audio(void)
{
    /* Null when no audio driver was started, which fails the check below. */
    const char *drv = SDL_GetCurrentAudioDriver();
    int i, n;

    n = SDL_GetNumAudioDrivers();
    printf("audio_drivers_compiled:");
    for (i = 0; i < n; i++) {
        printf(" %s", SDL_GetAudioDriver(i));
    }
    printf("\n");
    printf("audio_driver: %s\n", drv ? drv : "(none)");
    check(drv != NULL, "an audio driver is active");

    n = SDL_GetNumAudioDevices(0);
    printf("audio_output_count: %d\n", n);
    for (i = 0; i < n; i++) {
        SDL_AudioSpec spec;
        const char *name = SDL_GetAudioDeviceName(i, 0);
        memset(&spec, 0, sizeof(spec));
        /* A device whose spec cannot be read is still listed, by name only. */
        if (SDL_GetAudioDeviceSpec(i, 0, &spec) == 0) {
            printf("audio_output: %d \"%s\" channels=%d freq=%d format=0x%04x\n", i,
                   name ? name : "(null)", spec.channels, spec.freq, spec.format);
        } else {
            printf("audio_output: %d \"%s\"\n", i, name ? name : "(null)");
        }
    }
}

struct tone {
    int channels;
    /* Written on SDL's audio thread; main reads it only after the device is closed. */
    long frames; /* frames handed to SDL so far */
};

static void SDLCALL fill_levels(void *userdata, Uint8 *stream, int len)
{
    struct tone *t = (struct tone *)userdata;
    float *out = (float *)stream;
    /* Frames are interleaved float samples, e.g. len 16384 with 4 channels gives 16384 / (4 * 4) =
       1024 frames; channel 0 gets 0.1 and channel 3 gets 0.4. */
    int frames = len / (int)(sizeof(float) * (size_t)t->channels);
    int f, c;
    for (f = 0; f < frames; f++) {
        for (c = 0; c < t->channels; c++) {
            *out++ = (float)(c + 1) / 10.0f;
        }
    }
    t->frames += frames;
}

static SDL_AudioDeviceID open_output(const char *name, int channels, int exact,
                                     SDL_AudioSpec *obtained, struct tone *t)
{
    SDL_AudioSpec want;
    SDL_AudioDeviceID dev;

    memset(&want, 0, sizeof(want));
    want.freq = 48000;
    want.format = AUDIO_F32SYS;
    want.channels = (Uint8)channels;
    want.samples = 1024;
    /* Without a tone there is no callback, so SDL opens the device for queued audio; the open mode
       never unpauses it and only closes it. */
    want.callback = t ? fill_levels : NULL;
    want.userdata = t;
    /* A name of "-" becomes NULL, which asks SDL for the default output. With flags 0, SDL
       converts to exactly the spec asked for; otherwise only the channel count may differ, and
       format and frequency are still converted. */
    dev = SDL_OpenAudioDevice(strcmp(name, "-") == 0 ? NULL : name, 0, &want, obtained,
                              exact ? 0 : SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
    printf("open_device: \"%s\" desired_channels=%d%s\n", name, channels,
           exact ? " exact" : " allow_channels_change");
    if (dev == 0) {
        printf("open_error: %s\n", SDL_GetError());
        return 0;
    }
    printf("obtained_channels: %d\n", obtained->channels);
    printf("obtained_format: 0x%04x%s\n", obtained->format,
           obtained->format == AUDIO_F32SYS ? " (float32)" : "");
    printf("obtained_freq: %d\n", obtained->freq);
    return dev;
}

/* ------------------------------------------------------------------ main */

int main(int argc, char **argv)
{
    /* With no argument the controller and audio checks run; a mode word with the wrong argument
       count falls through to usage. */
    const char *mode = argc > 1 ? argv[1] : "controller";

    /* Unbuffered, so every line is already out if the process later crashes or is killed. */
    setvbuf(stdout, NULL, _IONBF, 0);
    /* Set before SDL_Init, so the joystick subsystem starts with the HIDAPI driver off in every
       mode. */
    SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "0");

    if (strcmp(mode, "controller") == 0) {
        if (SDL_Init(SDL_INIT_AUDIO | SDL_INIT_GAMECONTROLLER) != 0) {
            printf("init_error: %s\n", SDL_GetError());
            return 2;
        }
        {
            SDL_version v;
            SDL_GetVersion(&v);
            printf("sdl_version: %d.%d.%d\n", v.major, v.minor, v.patch);
        }
        probe_controller();
        list_audio();
    } else if (strcmp(mode, "open") == 0 && (argc == 4 || argc == 5)) {
        SDL_AudioSpec got;
        SDL_AudioDeviceID dev;
        if (SDL_Init(SDL_INIT_AUDIO) != 0) {
            printf("init_error: %s\n", SDL_GetError());
            return 2;
        }
        printf("audio_driver: %s\n", SDL_GetCurrentAudioDriver());
        /* Exact only when the fifth argument is literally "exact"; any other word keeps channel
           changes allowed. */
        dev = open_output(argv[2], atoi(argv[3]), argc == 5 && strcmp(argv[4], "exact") == 0,
                          &got, NULL);
        check(dev != 0, "SDL_OpenAudioDevice");
        if (dev) {
            SDL_CloseAudioDevice(dev);
        }
    } else if (strcmp(mode, "play") == 0 && argc >= 4 && argc <= 6) {
        SDL_AudioSpec got;
        SDL_AudioDeviceID dev;
        struct tone t;
        /* SECONDS may be fractional, e.g. "0.5" gives 500 ms; text that is not a number gives 0. */
        int ms = (int)(atof(argv[3]) * 1000.0);
        if (SDL_Init(SDL_INIT_AUDIO) != 0) {
            printf("init_error: %s\n", SDL_GetError());
            return 2;
        }
        printf("audio_driver: %s\n", SDL_GetCurrentAudioDriver());
        /* Channels default to 4; "exact" is honoured only as the sixth argument. */
        t.channels = argc >= 5 ? atoi(argv[4]) : 4;
        t.frames = 0;
        dev = open_output(argv[2], t.channels, argc == 6 && strcmp(argv[5], "exact") == 0,
                          &got, &t);
        check(dev != 0, "SDL_OpenAudioDevice");
        if (dev) {
            check(got.format == AUDIO_F32SYS, "obtained format is float32");
            /* Updated before unpausing, so the callback strides by the channel count SDL actually
               granted when it was allowed to change it. */
            t.channels = got.channels;
            /* Devices open paused; the callback starts running only after this call. */
            SDL_PauseAudioDevice(dev, 0);
            /* The main thread just waits while SDL's audio thread renders; closing the device
               stops the callback before frames is read. */
            SDL_Delay((Uint32)ms);
            SDL_CloseAudioDevice(dev);
            printf("frames_rendered: %ld\n", t.frames);
        }
    } else {
        fprintf(stderr, "usage: %s [controller | open NAME CHANNELS [exact] | play NAME SECONDS [CHANNELS [exact]]]\n",
                argv[0]);
        return 2;
    }

    printf("failures: %d\n", failures);
    SDL_Quit();
    /* Exit 0 only when every check held, 1 when any failed; init errors and bad usage return 2
       earlier. */
    return failures == 0 ? 0 : 1;
}
