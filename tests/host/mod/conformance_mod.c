/* The test mod: built like any mod (the mod template's compiler flags, its
 * modding.h), it includes the guest header as docs/mod-authors.md tells mod
 * authors to and calls every padbridge import from mod code.
 *
 * The host fires one base event per frame, pb_frame(frame, phase, action),
 * and reads what the mod saw from a mailbox of words in game memory. Phases:
 *   0  set up the effects, then each frame: commit and the three queries
 *   1  as 0, plus a batch from game memory (written there by the host)
 *   2  as 0, plus a batch from the mod's own memory (its bss)
 *   3  as 0, plus a rumble, once
 * The action (conformance_shared.h) is one more call, made in that frame.
 */
#include "modding.h"

#define PADBRIDGE_DEFINE_TYPES
#define PADBRIDGE_IMPORT(declaration) RECOMP_IMPORT(".", declaration)
#include "padbridge.h"

#include "conformance_shared.h"

static s16 own_batch[2 * BATCH_FRAMES];
static u32 effects_done;
static u32 extras_done;

static void fill_own_batch(void)
{
    u32 k;
    for (k = 0; k < 2 * BATCH_FRAMES; k++)
        own_batch[k] = OWN_BATCH_LEVEL;
}

static void act(s32 action)
{
    switch (action) {
    case ACTION_VOICE_LEFT:
        ds_haptic(DS_SIDE_LEFT, VOICE_FREQUENCY, DS_HAPTIC_AMP_WAVE(VOICE_PERCENT, DS_WAVE_DECAYING_SINE), VOICE_MS);
        break;
    case ACTION_VOICE_RIGHT:
        ds_haptic(DS_SIDE_RIGHT, VOICE_FREQUENCY, DS_HAPTIC_AMP_WAVE(VOICE_PERCENT, DS_WAVE_DECAYING_SINE), VOICE_MS);
        break;
    case ACTION_LOOP_LEFT:
        ds_haptic_loop(0, DS_SIDE_LEFT, LOOP_FREQUENCY, LOOP_PERCENT);
        break;
    case ACTION_LOOP_RIGHT:
        ds_haptic_loop(0, DS_SIDE_RIGHT, LOOP_FREQUENCY, LOOP_PERCENT);
        break;
    case ACTION_LOOP_STOP:
        ds_haptic_loop(0, DS_SIDE_RIGHT, LOOP_FREQUENCY, 0);
        break;
    case ACTION_HEADPHONE:
        ds_speaker_config(1, 100, DS_OUTPUT_HEADPHONE);
        break;
    case ACTION_RELEASE:
        ds_set_lightbar(LIGHTBAR_RED, LIGHTBAR_GREEN, LIGHTBAR_BLUE, DS_LIGHTBAR_RELEASE);
        break;
    case ACTION_ALL_OFF:
        ds_haptics_enable(0);
        ds_speaker_config(0, 100, DS_OUTPUT_SPEAKER);
        break;
    case ACTION_WEAK_RUMBLE:
        ds_rumble(255, 128, RUMBLE_MS);
        break;
    default:
        break;
    }
}

RECOMP_CALLBACK("*", pb_frame) void on_frame(s32 frame, s32 phase, s32 action)
{
    volatile u32 *mailbox = (volatile u32 *)MAILBOX_ADDRESS;

    if (!effects_done) {
        effects_done = 1;
        ds_set_intensity(EFFECT_INTENSITY);
        ds_set_trigger(DS_TRIGGER_RIGHT, DS_TRIGGER_RESISTANCE,
                       DS_TRIGGER_PARAMS(TRIGGER_START, TRIGGER_FORCE, 0));
        ds_set_lightbar(LIGHTBAR_RED, LIGHTBAR_GREEN, LIGHTBAR_BLUE, DS_LIGHTBAR_APPLY);
        ds_haptics_enable(1);
        ds_speaker_config(1, 100, DS_OUTPUT_SPEAKER);
        fill_own_batch();
        mailbox[MAILBOX_OWN_BATCH] = (u32)own_batch;
    }

    if (phase == PHASE_GAME_BATCH)
        ds_speaker_push((const s16 *)GAME_BATCH_ADDRESS, BATCH_FRAMES, BATCH_RATE);
    else if (phase == PHASE_OWN_BATCH)
        ds_speaker_push(own_batch, BATCH_FRAMES, BATCH_RATE);
    else if (phase == PHASE_EXTRAS && !extras_done) {
        extras_done = 1;
        ds_rumble(RUMBLE_LEFT, RUMBLE_RIGHT, RUMBLE_MS);
    }
    act(action);

    ds_commit();
    mailbox[MAILBOX_CONNECTED] = ds_is_connected();
    mailbox[MAILBOX_HAPTICS] = ds_haptics_available();
    mailbox[MAILBOX_SPEAKER] = ds_speaker_available();
    mailbox[MAILBOX_FRAME] = (u32)frame + 1;
}
