// HD haptics, guest side: the mode switch, one-shot voices and continuous
// loops. Everything a voice needs per sample is worked out here, once.
#include <math.h>

#include "haptics/haptics.h"
#include "diag/log.h"
#include "effects/effects.h"
#include "haptics/stream.h"
#include "host/guest.h"
#include "platform/platform.h"

haptics_state haptics;

void audio_lock_take(void)
{
    if (!haptics.lock_created) {
        platform_lock_create();
        haptics.lock_created = true;
    }
    platform_lock_enter();
}

void audio_lock_release(void)
{
    platform_lock_leave();
}

void haptics_enable(bool on)
{
    int32_t was = haptics.enabled.load(std::memory_order_relaxed);
    if ((int32_t)on != was)
        log_message("modo de vibracao: %s", on ? "HD" : "Simples");
    // Turning HD on makes the next commit try to open the stream at once.
    if (on && was == 0 && stream.device.load(std::memory_order_relaxed) == 0)
        stream_open_soon();
    haptics.enabled.store(on ? 1 : 0, std::memory_order_relaxed);
}

bool haptics_available(void)
{
    return haptics.enabled.load(std::memory_order_relaxed) != 0 && stream_has_actuators();
}

static const float two_pi = 6.2831855f;
static const float minus_ln_100 = -4.6051702f;

// Level from a guest percent, quantised to whole percent by the intensity.
static float level_from_percent(int32_t percent)
{
    int32_t q = percent * effects.intensity / 100;  // both 0..100
    return (float)q / 100.0f;
}

// Samples in `duration_ms` at `rate`, truncated toward zero. A duration too
// long for a 32-bit count plays for the longest count there is.
static int32_t samples_for(int32_t duration_ms, float rate)
{
    float n = (float)duration_ms * rate;
    n = n / 1000.0f;
    if (!(n < 2147483648.0f))
        return n > 0.0f ? INT32_MAX : 0;
    if (!(n > -2147483648.0f))
        return 0;
    return (int32_t)n;
}

static int choose_voice_slot(void)
{
    int chosen = 0;
    for (int i = 0; i < haptic_voice_count; ++i) {
        if (haptics.voices[i].active == 0)
            return i;
        // Steal the voice closest to its end; ties go to the lowest index.
        if (haptics.voices[i].remaining < haptics.voices[chosen].remaining)
            chosen = i;
    }
    return chosen;
}

void start_haptic(uint32_t side_mask, int32_t frequency, uint32_t amplitude_and_waveform,
                  int32_t duration_ms)
{
    if (!stream_has_actuators())
        return;
    if (duration_ms <= 0)
        return;
    int32_t percent = (int32_t)(amplitude_and_waveform & 0xFF);
    if (percent == 0)
        return;
    if (effects.intensity == 0)
        return;
    int32_t side = (int32_t)(side_mask & 3);
    int32_t waveform = (int32_t)((amplitude_and_waveform >> 8) & 0xFF);
    float f = (float)clamp_i32(frequency, 10, 1000);
    if (percent > 100)
        percent = 100;

    audio_lock_take();
    haptic_voice &voice = haptics.voices[choose_voice_slot()];
    float r = stream.output_rate;
    voice.active = 0;
    voice.phase = 0.0f;
    voice.noise_lowpass = 0.0f;
    voice.side_mask = side;
    voice.waveform = waveform;
    voice.phase_step = f * two_pi / r;
    voice.amplitude = level_from_percent(percent);
    voice.envelope = 1.0f;
    int32_t n = samples_for(duration_ms, r);
    voice.remaining = n;
    voice.length = n;
    voice.decay = n > 0 ? expf(minus_ln_100 / (float)n) : expf(minus_ln_100);
    voice.noise_coeff = 1.0f - expf(f * -two_pi / r);
    voice.active = 1;
    audio_lock_release();

    haptics.event_count = (int32_t)((uint32_t)haptics.event_count + 1u);
}

void set_haptic_loop(uint32_t index, uint32_t side_mask, int32_t frequency, int32_t percent)
{
    if (index > 3)
        return;
    int32_t side = (int32_t)(side_mask & 3);
    float f = (float)(frequency < 10 ? 10 : frequency);  // no upper limit for loops
    int32_t level_percent = clamp_i32(percent, 0, 100);

    audio_lock_take();
    haptic_loop &loop = haptics.loops[index];
    // phase and current_amplitude stay: a running loop changes pitch without
    // a jump and glides to its new level.
    loop.side_mask = side;
    // The stream carries tones below half its rate. At or above it a sampled
    // sine aliases: at a multiple of the rate every step is a whole number of
    // turns and the loop would hold the actuator at a constant offset, near
    // one a slow crawl. Such a loop glides out at the pitch it had instead.
    float step = f * two_pi / stream.output_rate;
    if (step < 3.1415927f) {
        loop.phase_step = step;
        loop.target_amplitude = level_from_percent(level_percent);
    } else {
        loop.target_amplitude = 0.0f;
    }
    audio_lock_release();
}
