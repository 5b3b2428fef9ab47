// The speaker feed: stereo 16-bit batches from guest memory, mixed to mono,
// resampled to the stream rate and queued for the mixer.
#include <math.h>
#include <string.h>

#include "speaker/speaker.h"
#include "diag/log.h"
#include "haptics/haptics.h"
#include "haptics/stream.h"
#include "host/guest.h"

speaker_state speaker;
speaker_queue_state speaker_queue;

enum {
    max_batch_frames = 4096,
    min_batch_rate = 8000,
    ring_capacity = speaker_ring_size - 1,
    trim_threshold = 9600,
    trim_keep = 3600,
};

// The recomp runtime maps 512 MiB of guest memory from 0x80000000: the game's
// 8 MiB, then the runtime's own data from 0x80800000, then mod code, data and
// heap from 0x81000000. A batch may lie anywhere in it, so a mod can push a
// buffer of its own.
static const uint64_t guest_memory_limit = 0x20000000u;

// The rate adaptation, in output samples as its unit of time so that it does
// not depend on how often or how much the game pushes. The queued amount seen
// before each batch is smoothed over about half a second (it moves with the
// game's frame jitter and the mixer's 256-sample buffers); a
// proportional-integral law on its distance from the target (about 0.4 rad/s,
// damping 0.8) settles in a few seconds; the adjustment is bounded to +-1 %
// and moves by at most 10 ppm per 256 samples (a glide of at most 3 cents a
// second). docs/performance.md has the measurements behind the figures.
static const float queued_smoothing = 24000.0f;
static const float adjust_proportional = 1.33e-5f;
static const float adjust_integral_gain = 6.9e-11f;
static const float adjust_bound = 0.01f;
static const float adjust_slew = 10.0e-6f / 256.0f;

void speaker_config(bool on, int32_t volume, bool headphone)
{
    volume = clamp_i32(volume, 0, 100);
    if ((int32_t)on != speaker.enabled || volume != speaker.volume ||
        (int32_t)headphone != speaker.headphone)
        log_message("radio: %s, volume %d, saida %s", on ? "ligado" : "desligado", (int)volume,
                    headphone ? "fone" : "alto-falante");
    // Turning the feed on makes the next commit try to open the stream at once.
    if (on && speaker.enabled == 0 && stream.device.load(std::memory_order_relaxed) == 0)
        stream.open_retry_countdown = 0;
    speaker.enabled = on ? 1 : 0;
    speaker.volume = volume;
    speaker.headphone = headphone ? 1 : 0;
    speaker.gain = (float)(volume * volume) / 10000.0f;
}

bool speaker_available(void)
{
    return speaker.enabled != 0 && stream.device.load(std::memory_order_relaxed) != 0;
}

// The signed 16-bit guest value at `offset`: main memory is kept as
// little-endian 32-bit words, so the halfword sits at offset XOR 2.
static int16_t guest_halfword(const uint8_t *rdram, uint32_t offset)
{
    int16_t value;
    memcpy(&value, rdram + (offset ^ 2u), sizeof value);
    return value;
}

static float mono_frame(const uint8_t *rdram, uint32_t base, int32_t k)
{
    uint32_t offset = base + 4u * (uint32_t)k;
    float first = (float)guest_halfword(rdram, offset);
    float second = (float)guest_halfword(rdram, offset + 2u);
    return (first + second) * 0.5f;
}

// The batch must lie below 0xA0000000 and so must every byte read for it:
// with the XOR-2 rule a batch at an address 2 past a word boundary reads its
// last sample from the 2 bytes after the batch, and an odd address is no
// halfword address at all.
static bool batch_in_guest_memory(uint32_t address, int32_t count)
{
    if ((address & 0x80000000u) == 0 || (address & 1u) != 0)
        return false;
    uint64_t base = address & 0x7FFFFFFFu;
    uint64_t end = base + 4u * (uint64_t)count + (base & 2u);
    return end <= guest_memory_limit;
}

static float clamp_f(float value, float low, float high)
{
    return value < low ? low : (value > high ? high : value);
}

// Moves rate_adjust for a batch that finds `queued` samples waiting and adds
// about `produced` more. Called under the audio lock.
static void adapt_rate(int32_t queued, float produced)
{
    float weight = produced / queued_smoothing;
    if (weight > 1.0f)
        weight = 1.0f;
    float average = speaker_queue.queued_average;
    average = average + ((float)queued - average) * weight;
    speaker_queue.queued_average = average;
    float error = average - (float)speaker_target_queued;
    float integral = speaker_queue.adjust_integral;
    float limit = adjust_slew * produced;
    float adjust = speaker_queue.rate_adjust;
    float wanted = adjust_proportional * error + integral;
    // While the adjustment lags behind at its slew limit, the integral
    // waits: it would only wind up and overshoot later.
    float change = wanted - adjust;
    if (change <= limit && change >= -limit) {
        integral = clamp_f(integral + adjust_integral_gain * error * produced, -adjust_bound, adjust_bound);
        speaker_queue.adjust_integral = integral;
        wanted = adjust_proportional * error + integral;
    }
    wanted = clamp_f(wanted, -adjust_bound, adjust_bound);
    speaker_queue.rate_adjust = adjust + clamp_f(wanted - adjust, -limit, limit);
}

void speaker_push(const uint8_t *rdram, uint32_t address, int32_t count, int32_t rate)
{
    if (speaker.enabled == 0 || stream.device.load(std::memory_order_relaxed) == 0)
        return;
    if (count < 1 || count > max_batch_frames || rate < min_batch_rate)
        return;
    if (!batch_in_guest_memory(address, count))
        return;

    float step = (float)rate / stream.output_rate;
    float gain = speaker.gain;
    uint32_t base = address & 0x7FFFFFFFu;

    audio_lock_take();
    int32_t write_index = speaker_queue.write_index.load(std::memory_order_relaxed);
    int32_t read_index = speaker_queue.read_index.load(std::memory_order_relaxed);
    // Only the mixer moves the read index between two batches.
    if (speaker_queue.adapting == 0 && read_index != speaker_queue.read_seen) {
        speaker_queue.adapting = 1;
        speaker_queue.queued_average = (float)ring_queued(write_index, read_index);
    }
    if (speaker_queue.adapting != 0) {
        adapt_rate(ring_queued(write_index, read_index), (float)count / step);
        step = step + step * speaker_queue.rate_adjust;
    }
    float pos = speaker_queue.resample_position;
    float last = (float)(count - 1);
    float batch_peak = 0.0f;
    while (pos < last) {
        int32_t i = (int32_t)floorf(pos);
        float s0 = i < 0 ? speaker_queue.previous_sample : mono_frame(rdram, base, i);
        float s1 = mono_frame(rdram, base, i + 1);
        float frac = pos - (float)i;
        float v = (s1 - s0) * frac + s0;
        v = v * 3.0517578e-05f;  // 2^-15
        v = v * gain;
        if (v > 1.0f)
            v = 1.0f;
        else if (v < -1.0f)
            v = -1.0f;
        if (ring_queued(write_index, read_index) == ring_capacity)
            read_index = (read_index + 1) % speaker_ring_size;  // drop the oldest
        speaker_queue.ring[write_index] = v;
        write_index = (write_index + 1) % speaker_ring_size;
        float magnitude = fabsf(v);
        if (magnitude > batch_peak)
            batch_peak = magnitude;
        pos = pos + step;
    }
    speaker_queue.previous_sample = mono_frame(rdram, base, count - 1);
    speaker_queue.resample_position = pos - (float)count;
    if (ring_queued(write_index, read_index) > trim_threshold)
        read_index = (write_index + (speaker_ring_size - trim_keep)) % speaker_ring_size;
    speaker_queue.write_index.store(write_index, std::memory_order_relaxed);
    speaker_queue.read_index.store(read_index, std::memory_order_relaxed);
    speaker_queue.read_seen = read_index;
    audio_lock_release();

    speaker.batch_count = (int32_t)((uint32_t)speaker.batch_count + 1u);
    if (batch_peak > speaker.peak)
        speaker.peak = batch_peak;
}
