// The effects block, the global intensity, the trigger, lightbar and rumble
// setters, the per-frame commit that sends the block when it changed, and
// the reset's restore of what the library changed on the pad.
#include <string.h>

#include "effects/effects.h"
#include "controller/controller.h"
#include "diag/log.h"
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
    effects.block_wanted = true;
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

// The colour goes through SDL's own LED state (SDL_GameControllerSetLED), not
// the block: SDL then sends it with its own rumble state, so a colour change
// does not end the game's rumble, and SDL's own LED reports (player index,
// the Bluetooth LED reset) send the mod's colour instead of erasing it.
void set_lightbar(int32_t red, int32_t green, int32_t blue, bool apply)
{
    if (!apply) {
        // Released: the commit gives SDL's player colour back, once, if a
        // colour of the library's reached SDL.
        effects.lightbar_pending = effects.lightbar_pending || effects.lightbar_applied;
        effects.lightbar_applied = false;
        return;  // the colour stays for the next time it is applied
    }
    effects.lightbar_red = (uint8_t)clamp_i32(red, 0, 255);
    effects.lightbar_green = (uint8_t)clamp_i32(green, 0, 255);
    effects.lightbar_blue = (uint8_t)clamp_i32(blue, 0, 255);
    effects.lightbar_applied = true;
    effects.lightbar_pending = true;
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
    // The motors take the high byte: below 256 both stay still. Said once, as
    // nothing else shows it.
    if (s0 < 256 && s1 < 256 && !effects.weak_rumble_logged) {
        effects.weak_rumble_logged = true;
        log_message("rumble com forcas %d e %d: abaixo de 256 os motores ficam parados (use 256..65535)",
                    (int)s0, (int)s1);
    }
    uint32_t end = now + (uint32_t)duration_ms;
    bool later = tick_before(effects.rumble_end_tick, end);
    if (end == 0)
        end = 1;
    effects.block_wanted = true;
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

void end_own_rumble(void)
{
    effects.rumble_end_tick = 0;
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

enum : uint32_t { offer_interval_ms = 1000 };

// Ticks from `since` to `now`, across the tick's wrap.
static uint32_t ticks_since(uint32_t since, uint32_t now)
{
    return now - since;
}

// Triggers free, no rumble, no routing: what the pad holds from the library
// when it has changed nothing.
static constexpr effects_area free_block = [] {
    effects_area block{};
    block.valid_flags0 = flags0_triggers;
    block.right_trigger[0] = trigger_mode_off;
    block.left_trigger[0] = trigger_mode_off;
    return block;
}();

static bool block_changes_pad(const effects_area &block)
{
    return (block.valid_flags0 & (flags0_rumble | flags0_audio_routing)) != 0 ||
           block.right_trigger[0] != trigger_mode_off || block.left_trigger[0] != trigger_mode_off;
}

// SDL's colours for player indexes (its PS5 driver's table): what SDL shows
// on a pad whose colour nobody set.
static void player_colour(int index, uint8_t (&rgb)[3])
{
    static const uint8_t colours[7][3] = {
        {0x00, 0x00, 0x40}, {0x40, 0x00, 0x00}, {0x00, 0x40, 0x00}, {0x20, 0x00, 0x20},
        {0x20, 0x10, 0x00}, {0x00, 0x10, 0x10}, {0x10, 0x10, 0x10},
    };
    int row = index >= 0 ? index % 7 : 0;
    memcpy(rgb, colours[row], sizeof rgb);
}

// SDL's player colour for the pad, through SDL's LED state (set_led is
// bound); SDL's answer.
static int give_back_player_colour(SDL_GameController *handle)
{
    uint8_t rgb[3];
    int index = effects.sdl.get_player_index != nullptr ? effects.sdl.get_player_index(handle) : -1;
    player_colour(index, rgb);
    return effects.sdl.set_led(handle, rgb[0], rgb[1], rgb[2]);
}

PADBRIDGE_COLD static void bind_effects_api(void)
{
    effects.api_state = 1;
    void *module = platform_module_loaded(PLATFORM_SDL2_MODULE);
    if (module == nullptr)
        return;
    void *set_led = platform_module_function(module, "SDL_GameControllerSetLED");
    void *get_player_index = platform_module_function(module, "SDL_GameControllerGetPlayerIndex");
    void *has_led = platform_module_function(module, "SDL_GameControllerHasLED");
    void *get_hint = platform_module_function(module, "SDL_GetHint");
    memcpy(&effects.sdl.set_led, &set_led, sizeof set_led);
    memcpy(&effects.sdl.get_player_index, &get_player_index, sizeof get_player_index);
    memcpy(&effects.sdl.has_led, &has_led, sizeof has_led);
    memcpy(&effects.sdl.get_hint, &get_hint, sizeof get_hint);
}

// As SDL reads a boolean hint: "0" or "false" in any case.
static bool hint_is_false(const char *value)
{
    if (value == nullptr)
        return false;
    if (strcmp(value, "0") == 0)
        return true;
    static const char word[] = "false";
    for (size_t i = 0; i < sizeof word; ++i) {
        char c = value[i];
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
        if (c != word[i])
            return false;
    }
    return true;
}

// Over Bluetooth SDL may keep the pad in its simple mode, where the pad takes
// no effects. SDL2 switches to the full mode (for good, until the pad is
// switched off) at the first block sent; a game that set SDL's PS5 rumble
// hint to "0" asked for the simple mode, and gets it.
static bool game_keeps_simple_mode(SDL_GameController *handle)
{
    const sdl_effects_functions &sdl = effects.sdl;
    if (sdl.has_led == nullptr || sdl.get_hint == nullptr || sdl.has_led(handle))
        return false;
    const char *ps5 = sdl.get_hint(SDL_HINT_JOYSTICK_HIDAPI_PS5_RUMBLE);
    if (!hint_is_false(ps5))
        return false;
    if (!effects.effects_off_logged) {
        effects.effects_off_logged = true;
        log_message("o jogo manteve o DualSense no modo simples do Bluetooth (dica do SDL "
                    "SDL_JOYSTICK_HIDAPI_PS5_RUMBLE=0): gatilhos, vibracao e luz do mod ficam "
                    "desligados; conecte o controle pelo cabo USB para usa-los");
    }
    return true;
}

// The block goes out when it changed; while the library's rumble runs, also
// once a second unchanged (a report of SDL's in between ends it); after a
// refusal, not before a second has passed.
static void offer_block(SDL_GameController *handle, bool fresh_handle)
{
    const effects_area &block = effects.block;
    bool unchanged =
        !fresh_handle && effects.last_sent_valid && same_block(block, effects.last_sent_block);
    // The idle frame: no tick needed.
    if (unchanged && (block.valid_flags2 & flags2_rumble) == 0)
        return;
    uint32_t now = platform_tick_ms();
    uint32_t since = ticks_since(effects.last_offer_tick, now);
    if ((unchanged || effects.last_offer_refused) && since < offer_interval_ms)
        return;
    effects.last_offer_tick = now;
    if (game_keeps_simple_mode(handle)) {
        effects.last_offer_refused = true;
        return;
    }
    // A quit on another thread since this commit found the controller: the
    // pad is to be put back, not to get this block.
    if (controller_quit_seen()) {
        reset_pad_after_quit();
        return;
    }
    if (controller.sdl.send_effect(handle, &block, effects_block_size) != 0) {
        effects.last_offer_refused = true;
        return;
    }
    effects.last_offer_refused = false;
    memcpy(&effects.last_sent_block, &block, sizeof block);
    effects.last_sent_valid = true;
    if (block_changes_pad(block))
        effects.pad_changes.fetch_or(pad_holds_block);
    else
        effects.pad_changes.fetch_and(~pad_holds_block);
    // The quit may also land during this send: the game thread may make no
    // further call, so the pad is put back at once (after this block).
    if (controller_quit_seen())
        reset_pad_after_quit();
}

// SDL takes the mod's colour, or gets its player colour back after a
// release; a refusal is tried again a second later.
static void offer_lightbar(SDL_GameController *handle)
{
    if (!effects.lightbar_pending || effects.sdl.set_led == nullptr)
        return;
    uint32_t now = platform_tick_ms();
    if (!effects.lightbar_applied && (effects.pad_changes.load() & pad_holds_colour) == 0) {
        effects.lightbar_pending = false;
        return;
    }
    if (effects.last_offer_refused && ticks_since(effects.last_offer_tick, now) < offer_interval_ms)
        return;
    if (controller_quit_seen()) {
        reset_pad_after_quit();
        return;
    }
    int result;
    if (effects.lightbar_applied) {
        result = effects.sdl.set_led(handle, effects.lightbar_red, effects.lightbar_green,
                                     effects.lightbar_blue);
        if (result == 0)
            effects.pad_changes.fetch_or(pad_holds_colour);
    } else {
        result = give_back_player_colour(handle);
        if (result == 0)
            effects.pad_changes.fetch_and(~pad_holds_colour);
    }
    if (result != 0) {
        effects.last_offer_refused = true;
        effects.last_offer_tick = now;
        return;
    }
    effects.lightbar_pending = false;
    if (controller_quit_seen())
        reset_pad_after_quit();  // a quit during the call: the reset's colour goes last
}

static void restore_pad(SDL_GameController *handle)
{
    uint32_t held = effects.pad_changes.exchange(0);
    if ((held & pad_holds_block) != 0)
        controller.sdl.send_effect(handle, &free_block, effects_block_size);
    if ((held & pad_holds_colour) != 0 && effects.sdl.set_led != nullptr)
        give_back_player_colour(handle);
}

void reset_pad_after_quit(void)
{
    if (!controller_take_reset())
        return;
    SDL_GameController *handle = controller_lock_pad();
    if (handle != nullptr)
        restore_pad(handle);
    controller_unlock_pad();
}

bool pad_connected(void)
{
    if (controller_quit_seen())
        reset_pad_after_quit();
    return find_controller() != nullptr;
}

void commit(void)
{
    if (controller_quit_seen()) {
        // The game went on after a quit: the pad gets the block again (the
        // scan marks it found) and the stream opens at once. Otherwise the
        // first export after the quit puts the pad back.
        if (controller_frame())
            stream_open_soon();
        else
            reset_pad_after_quit();
    }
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
        effects.block_wanted = true;
        set_byte(block.valid_flags0, block.valid_flags0 | flags0_audio_routing);
        set_byte(block.headphone_volume, routed_headphone_volume);
        set_byte(block.speaker_volume, routed_speaker_volume);
        set_byte(block.audio_control,
                 speaker.headphone != 0 ? audio_route_headphone : audio_route_speaker);
    } else {
        set_byte(block.valid_flags0, block.valid_flags0 & (uint8_t)~flags0_audio_routing);
    }

    bool fresh_handle = controller_take_found() || handle != effects.last_sent_handle;
    if (fresh_handle) {
        // Another pad (or the same one back): it holds nothing of the library's.
        effects.last_sent_valid = false;
        effects.last_sent_handle = handle;
        effects.last_offer_refused = false;
        effects.pad_changes.store(0);
        effects.lightbar_pending = effects.lightbar_applied;
    }
    if (effects.api_state == 0)
        bind_effects_api();
    // Nothing until a mod has set something: a game's own rumble and colour
    // are left alone by a library that has nothing to show.
    if (effects.block_wanted)
        offer_block(handle, fresh_handle);
    // After the block: SDL's LED report carries SDL's rumble state, so a
    // colour change in the same frame restores a game rumble the block ended.
    offer_lightbar(handle);
}
