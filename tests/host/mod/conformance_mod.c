/* The test mod: built like any mod (the mod template's compiler flags, its
 * modding.h), it includes the guest header as docs/mod-authors.md tells mod
 * authors to and calls every padbridge import from mod code.
 *
 * The host fires one base event per frame, pb_frame(frame, phase), and reads
 * what the mod saw from a mailbox of words in game memory. Phases:
 *   0  set up the effects, then each frame: commit and the three queries
 *   1  as 0, plus a batch from game memory (written there by the host)
 *   2  as 0, plus a batch from the mod's own memory (its bss)
 *   3  as 0, plus a rumble, a one-shot haptic and a haptic loop, once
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

RECOMP_CALLBACK("*", pb_frame) void on_frame(s32 frame, s32 phase)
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
        ds_haptic(DS_SIDE_BOTH, 200, DS_HAPTIC_AMP_WAVE(80, DS_WAVE_DECAYING_SINE), 300);
        ds_haptic_loop(0, DS_SIDE_BOTH, 150, 60);
    }

    ds_commit();
    mailbox[MAILBOX_CONNECTED] = ds_is_connected();
    mailbox[MAILBOX_HAPTICS] = ds_haptics_available();
    mailbox[MAILBOX_SPEAKER] = ds_speaker_available();
    mailbox[MAILBOX_FRAME] = (u32)frame + 1;
}
