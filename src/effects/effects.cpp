// The effects block, the global intensity, the trigger, lightbar and rumble
// setters and the per-frame commit that sends the block when it changed.
#include <string.h>

#include "effects/effects.h"
#include "controller/controller.h"
#include "haptics/stream.h"
#include "host/guest.h"
#include "platform/platform.h"
#include "speaker/speaker.h"

effects_state effects;

void ensure_effects_block(void)
{
    if (effects.block_ready)
        return;
    effects.block_ready = true;
    memset(&effects.block, 0, sizeof effects.block);
    effects.block.valid_flags0 = flags0_triggers;
    effects.block.right_trigger[0] = trigger_mode_off;
    effects.block.left_trigger[0] = trigger_mode_off;
}

void set_intensity(int32_t percent)
{
    effects.intensity = clamp_i32(percent, 0, 100);
}

void set_trigger(uint32_t index, int32_t kind, uint32_t parameters)
{
    ensure_effects_block();
    uint8_t *area = index == 1 ? effects.block.left_trigger : effects.block.right_trigger;
    memset(area, 0, trigger_area_size);
    uint8_t p0 = (uint8_t)parameters;
    uint8_t p1 = (uint8_t)(parameters >> 8);
    uint8_t p2 = (uint8_t)(parameters >> 16);
    if (effects.intensity == 0)
        kind = 0;
    // Each kind scales exactly one parameter, not the same one in every kind.
    switch (kind) {
    case 1:
        area[0] = 1;
        area[1] = p0;
        area[2] = (uint8_t)scale_percent(p1, effects.intensity, 255);
        break;
    case 2:
        area[0] = 2;
        area[1] = p0;
        area[2] = p1;
        area[3] = (uint8_t)scale_percent(p2, effects.intensity, 255);
        break;
    case 3:
        area[0] = 6;
        area[1] = p0;
        area[2] = (uint8_t)scale_percent(p1, effects.intensity, 255);
        area[3] = p2;
        break;
    default:
        area[0] = trigger_mode_off;
        break;
    }
}

void set_lightbar(int32_t red, int32_t green, int32_t blue, bool apply)
{
    ensure_effects_block();
    if (!apply) {
        effects.block.valid_flags1 &= (uint8_t)~flags1_lightbar;
        return;  // the colour stays for the next time it is applied
    }
    effects.block.valid_flags1 |= flags1_lightbar;
    effects.block.lightbar_red = (uint8_t)clamp_i32(red, 0, 255);
    effects.block.lightbar_green = (uint8_t)clamp_i32(green, 0, 255);
    effects.block.lightbar_blue = (uint8_t)clamp_i32(blue, 0, 255);
}

// The signed 32-bit difference keeps the test right across the tick's wrap.
static bool tick_before(uint32_t tick, uint32_t end)
{
    return (int32_t)(end - tick) > 0;
}

static bool rumble_active(uint32_t now)
{
    return effects.rumble_end_tick != 0 && tick_before(now, effects.rumble_end_tick);
}

void request_rumble(int32_t strength_a0, int32_t strength_a1, int32_t duration_ms)
{
    int32_t s0 = scale_percent(strength_a0, effects.intensity, 65535);
    int32_t s1 = scale_percent(strength_a1, effects.intensity, 65535);
    uint32_t now = platform_tick_ms();
    if (duration_ms <= 0)
        return;
    if (s0 == 0 && s1 == 0)
        return;  // a zero request neither stops nor shortens a running rumble
    uint32_t end = now + (uint32_t)duration_ms;
    bool later = tick_before(effects.rumble_end_tick, end);
    if (end == 0)
        end = 1;
    if (rumble_active(now)) {
        // Merge: strengths only rise, the end only moves later.
        if (s0 > effects.rumble_strength_a0)
            effects.rumble_strength_a0 = s0;
        if (s1 > effects.rumble_strength_a1)
            effects.rumble_strength_a1 = s1;
        if (later)
            effects.rumble_end_tick = end;
        return;
    }
    effects.rumble_strength_a0 = s0;
    effects.rumble_strength_a1 = s1;
    effects.rumble_end_tick = end;
}

// The 47 bytes compared inline as six overlapping 8-byte words (offsets 0,
// 8, 16, 24, 32 and 39): a memcmp call costs as much as the rest of an
// unchanged commit.
static bool same_block(const effects_area &a, const effects_area &b)
{
    static_assert(sizeof(effects_area) == 47, "six words cover 47 bytes");
    const unsigned char *pa = reinterpret_cast<const unsigned char *>(&a);
    const unsigned char *pb = reinterpret_cast<const unsigned char *>(&b);
    static const size_t offsets[6] = {0, 8, 16, 24, 32, 39};
    uint64_t diff = 0;
    for (size_t offset : offsets) {
        uint64_t wa, wb;
        memcpy(&wa, pa + offset, sizeof wa);
        memcpy(&wb, pb + offset, sizeof wb);
        diff |= wa ^ wb;
    }
    return diff == 0;
}

// Stores only a changed byte; see commit.
static void set_byte(uint8_t &byte, unsigned value)
{
    if (byte != (uint8_t)value)
        byte = (uint8_t)value;
}

void commit(void)
{
    // The game went on after a quit: the pad gets the block again (the scan
    // marks it found) and the stream opens at once.
    if (controller_frame())
        stream_open_soon();
    SDL_GameController *handle = find_controller();
    ensure_effects_block();
    if (!service_audio_stream(handle) || handle == nullptr)
        return;

    // Bytes are stored only when they change: on an unchanged frame no byte
    // store is in flight when the word compare below loads the block (a
    // wide load over a fresh narrow store waits for the store to retire).
    effects_area &block = effects.block;
    // The tick is only needed while a rumble is pending.
    if (effects.rumble_end_tick != 0 && rumble_active(platform_tick_ms())) {
        set_byte(block.valid_flags0, block.valid_flags0 | flags0_rumble);
        set_byte(block.valid_flags2, block.valid_flags2 | flags2_rumble);
        set_byte(block.motor_left, (uint8_t)(effects.rumble_strength_a0 >> 8));
        set_byte(block.motor_right, (uint8_t)(effects.rumble_strength_a1 >> 8));
    } else {
        effects.rumble_end_tick = 0;
        set_byte(block.valid_flags0, block.valid_flags0 & (uint8_t)~flags0_rumble);
        set_byte(block.valid_flags2, block.valid_flags2 & (uint8_t)~flags2_rumble);
        set_byte(block.motor_left, 0);
        set_byte(block.motor_right, 0);
    }

    // Routed while the feed is on and the stream is open; bytes 4, 5 and 7
    // keep their last values when the routing ends.
    if (speaker.enabled != 0 && stream.device.load(std::memory_order_relaxed) != 0) {
        set_byte(block.valid_flags0, block.valid_flags0 | flags0_audio_routing);
        set_byte(block.headphone_volume, routed_headphone_volume);
        set_byte(block.speaker_volume, routed_speaker_volume);
        set_byte(block.audio_control,
                 speaker.headphone != 0 ? audio_route_headphone : audio_route_speaker);
    } else {
        set_byte(block.valid_flags0, block.valid_flags0 & (uint8_t)~flags0_audio_routing);
    }

    if (handle != effects.last_sent_handle || controller.found_by_scan) {
        controller.found_by_scan = false;
        effects.last_sent_valid = false;
        effects.last_sent_handle = handle;
    } else if (effects.last_sent_valid && same_block(block, effects.last_sent_block)) {
        return;
    }
    // A quit on another thread may have sent the neutral block since this
    // commit found the controller; do not overwrite it.
    if (controller.shut_down.load(std::memory_order_acquire) != 0)
        return;
    if (controller.sdl.send_effect(handle, &block, effects_block_size) != 0)
        return;  // refused: the next commit sends again
    memcpy(&effects.last_sent_block, &block, sizeof block);
    effects.last_sent_valid = true;
    // The test above leaves a window: a quit may have sent the neutral block
    // between it and this send. SDL passes sends to the pad one at a time,
    // so a quit whose block went first has set controller.shut_down before
    // this send began, and the pad gets the neutral block again, last.
    if (controller.shut_down.load(std::memory_order_acquire) != 0)
        send_neutral_block(handle);
}
