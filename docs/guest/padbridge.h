/*
 * padbridge.h - the guest side of padbridge, for mod code.
 *
 * The thirteen functions below live in the native library padbridge
 * (padbridge.dll / padbridge.so) that your mod ships beside its mod file and
 * lists in its manifest (mod.toml: [manifest] native_libraries) with the
 * names of the functions it calls. Your mod imports them from itself; the
 * runtime binds each import to the export of the same name. A call that the
 * manifest does not list, or a listed name the library lacks, fails the
 * whole mod. Imports can only be called: RecompModTool refuses a mod that
 * takes an import's address.
 *
 * Before including this header:
 *   - have the guest integer types u32 and s32 (and s16) defined, as your
 *     project's ultra64 headers do; or define PADBRIDGE_DEFINE_TYPES to get
 *     them from here;
 *   - define PADBRIDGE_IMPORT(declaration) as the mod template's import
 *     macro for a function imported from your own mod:
 *         #define PADBRIDGE_IMPORT(declaration) RECOMP_IMPORT(".", declaration)
 *     Left undefined, the declarations are plain C prototypes.
 *
 * Every argument is a 32-bit value; out-of-range values are clamped or make
 * the call do nothing, and no function reports an error. Nothing reaches the
 * controller until ds_commit, which the mod calls once per frame.
 * docs/mod-authors.md has the full reference.
 */
#ifndef PADBRIDGE_GUEST_H
#define PADBRIDGE_GUEST_H

#ifdef PADBRIDGE_DEFINE_TYPES
typedef unsigned int u32;
typedef signed int s32;
typedef signed short s16;
#endif

#ifndef PADBRIDGE_IMPORT
#define PADBRIDGE_IMPORT(declaration) declaration
#endif

/* The host checks the library's exported version word against this. */
#define DS_API_VERSION 1

/* ---- intensity: scales trigger force, rumble and haptic amplitude at the
 *      moment they are requested (0..100, 100 at load) */
PADBRIDGE_IMPORT(void ds_set_intensity(s32 percent));

/* ---- adaptive triggers */
#define DS_TRIGGER_RIGHT 0 /* any index but 1 selects the right trigger */
#define DS_TRIGGER_LEFT 1

#define DS_TRIGGER_OFF 0        /* any kind but 1..3: no resistance */
#define DS_TRIGGER_RESISTANCE 1 /* P0 start position, P1 force (scaled) */
#define DS_TRIGGER_SECTION 2    /* P0 start, P1 end position, P2 force (scaled) */
#define DS_TRIGGER_VIBRATION 3  /* P0 frequency, P1 amplitude (scaled), P2 start position */

/* The three parameter bytes of ds_set_trigger, each 0..255. */
#define DS_TRIGGER_PARAMS(p0, p1, p2) \
    ((u32)(((u32)(p0) & 0xFFu) | (((u32)(p1) & 0xFFu) << 8) | (((u32)(p2) & 0xFFu) << 16)))

PADBRIDGE_IMPORT(void ds_set_trigger(u32 trigger, s32 kind, u32 params));

/* ---- lightbar: components clamped to 0..255, not scaled; set through SDL's
 *      own LED state, so a game that sets its colour every frame wins; on = 0
 *      gives SDL's player colour back (the colour is kept for the next time) */
#define DS_LIGHTBAR_RELEASE 0
#define DS_LIGHTBAR_APPLY 1
PADBRIDGE_IMPORT(void ds_set_lightbar(s32 red, s32 green, s32 blue, u32 on));

/* ---- timed rumble: strengths 0..65535 (the motors take the high byte),
 *      duration in ms; a request during a running rumble only raises the
 *      strengths and extends the end; while it runs it replaces the game's
 *      rumble and HD haptics are likely silent */
#define DS_RUMBLE_MAX 65535
PADBRIDGE_IMPORT(void ds_rumble(s32 strength_left, s32 strength_right, s32 duration_ms));

/* ---- once per frame: sends what changed, runs the audio stream */
PADBRIDGE_IMPORT(void ds_commit(void));

/* 1 while a DualSense is present, else 0. */
PADBRIDGE_IMPORT(u32 ds_is_connected(void));

/* ---- HD haptics: played as audio on the controller's USB audio device */
PADBRIDGE_IMPORT(void ds_haptics_enable(u32 on));
/* 1 when HD mode is on and the audio stream is open, else 0. */
PADBRIDGE_IMPORT(u32 ds_haptics_available(void));

#define DS_SIDE_NONE 0
#define DS_SIDE_LEFT 1
#define DS_SIDE_RIGHT 2
#define DS_SIDE_BOTH 3

#define DS_WAVE_DECAYING_SINE 0 /* sine fading to 1 % over the duration */
#define DS_WAVE_RAMPED_SINE 1   /* sine with 5 ms fade-in and fade-out */
#define DS_WAVE_NOISE 2         /* low-passed noise (cut-off at the frequency), fading */

/* The third argument of ds_haptic: amplitude percent (0..100; 0 plays
 * nothing) and waveform kind. */
#define DS_HAPTIC_AMP_WAVE(percent, waveform) \
    ((u32)(((u32)(percent) & 0xFFu) | (((u32)(waveform) & 0xFFu) << 8)))

#define DS_HAPTIC_MIN_HZ 10
#define DS_HAPTIC_MAX_HZ 1000
#define DS_HAPTIC_VOICES 16 /* a 17th voice replaces the one closest to its end */

/* One-shot vibration. Plays only while the audio stream is open. */
PADBRIDGE_IMPORT(void ds_haptic(u32 side_mask, s32 frequency_hz, u32 amplitude_and_waveform, s32 duration_ms));

#define DS_HAPTIC_LOOPS 4
/* Continuous tone in slot 0..3; glides to the new level, changes pitch
 * without a jump; percent 0 fades it out. */
PADBRIDGE_IMPORT(void ds_haptic_loop(u32 loop, u32 side_mask, s32 frequency_hz, s32 percent));

/* ---- speaker feed: the game's audio on the controller's speaker or
 *      headphone jack */
#define DS_OUTPUT_SPEAKER 0
#define DS_OUTPUT_HEADPHONE 1
PADBRIDGE_IMPORT(void ds_speaker_config(u32 on, s32 volume, u32 headphone));
/* 1 when the feed is on and the audio stream is open, else 0. */
PADBRIDGE_IMPORT(u32 ds_speaker_available(void));

#define DS_SPEAKER_MAX_FRAMES 4096
#define DS_SPEAKER_MIN_RATE 8000
/* One batch of interleaved stereo s16 frames (left, right) anywhere in the
 * guest memory the runtime maps (0x80000000..0x9FFFFFFF): the game's RDRAM
 * or the mod's own memory from 0x81000000 (static arrays, bss, its heap).
 * frame_count 1..4096, at rate_hz (8000 or more); an even address. */
PADBRIDGE_IMPORT(void ds_speaker_push(const s16 *stereo_frames, s32 frame_count, s32 rate_hz));

#endif /* PADBRIDGE_GUEST_H */
