/* What the test mod and its host agree on. C, for both sides. */
#ifndef CONFORMANCE_SHARED_H
#define CONFORMANCE_SHARED_H

/* Words the mod writes for the host, in game memory. */
#define MAILBOX_ADDRESS 0x80200000u
#define MAILBOX_FRAME 0     /* last frame done, plus 1 */
#define MAILBOX_CONNECTED 1 /* ds_is_connected */
#define MAILBOX_HAPTICS 2   /* ds_haptics_available */
#define MAILBOX_SPEAKER 3   /* ds_speaker_available */
#define MAILBOX_OWN_BATCH 4 /* guest address of the mod's own batch */

/* Where the host writes the game's batch. */
#define GAME_BATCH_ADDRESS 0x80100000u

#define PHASE_IDLE 0
#define PHASE_GAME_BATCH 1
#define PHASE_OWN_BATCH 2
#define PHASE_EXTRAS 3

/* One-shot calls the host asks for in a frame (the event's third argument),
 * made before that frame's commit. */
#define ACTION_NONE 0
#define ACTION_VOICE_LEFT 1  /* a one-shot voice on the left actuator */
#define ACTION_VOICE_RIGHT 2 /* the same voice on the right */
#define ACTION_LOOP_LEFT 3   /* loop 0 on the left */
#define ACTION_LOOP_RIGHT 4  /* loop 0 moved to the right */
#define ACTION_LOOP_STOP 5   /* loop 0 at amplitude 0 */
#define ACTION_HEADPHONE 6   /* the feed routed to the headphone jack */
#define ACTION_RELEASE 7     /* the lightbar released */
#define ACTION_ALL_OFF 8     /* HD mode and the speaker feed off */
#define ACTION_WEAK_RUMBLE 9 /* a rumble below what the motors take */

#define VOICE_FREQUENCY 200
#define VOICE_PERCENT 80
#define VOICE_MS 300
#define LOOP_FREQUENCY 150
#define LOOP_PERCENT 60

/* One frame's worth at 60 frames a second, at the stream's own rate, so the
 * samples pass the resampler unchanged. Each batch holds one level in both
 * channels, so the sink can tell the two apart. */
#define BATCH_FRAMES 800
#define BATCH_RATE 48000
#define GAME_BATCH_LEVEL 4096   /* 0.125 */
#define OWN_BATCH_LEVEL (-8192) /* -0.25 */

#define EFFECT_INTENSITY 50
#define TRIGGER_START 30
#define TRIGGER_FORCE 200
#define LIGHTBAR_RED 255
#define LIGHTBAR_GREEN 64
#define LIGHTBAR_BLUE 0
#define RUMBLE_LEFT 0x8000
#define RUMBLE_RIGHT 0xFFFF
#define RUMBLE_MS 400

#endif
