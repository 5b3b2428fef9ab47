// The effects block, the setters and the per-frame commit.
#include "unit_fixture.h"

class effects : public unit {
protected:
    void SetUp() override
    {
        unit::SetUp();
        load_sdl();
        add_pad();
        sdl->set_num_joysticks(1);
    }
};

// A hint as the game sets it, in the double's SDL.
static void set_hint(const char *name, const char *value)
{
    const sdl_double::Api &d = sdl_double::load();
    reinterpret_cast<SDL_bool (*)(const char *, const char *, SDL_HintPriority)>(
        d.symbol("SDL_SetHintWithPriority"))(name, value, SDL_HINT_NORMAL);
}

static block_bytes default_block()
{
    block_bytes block{};
    block[0] = 0x0C;
    block[10] = 5;
    block[21] = 5;
    return block;
}

TEST_F(effects, trigger_kinds_scale_one_parameter_each)
{
    struct {
        int32_t intensity;
        uint64_t index;
        int32_t kind;
        uint32_t params;
        int area;
        uint8_t expected[4];
    } cases[] = {
        {100, 1, 1, 0x00C805, 21, {1, 0x05, 0xC8, 0}},
        {50, 1, 1, 0x00C805, 21, {1, 0x05, 0x64, 0}},
        {50, 0, 2, 0x8040FF, 10, {2, 0xFF, 0x40, 0x40}},  // P1 as is, P2 halved
        {50, 0, 3, 0x8040FF, 10, {6, 0xFF, 0x20, 0x80}},  // P1 halved, P2 as is
        {99, 0, 1, 0x000100, 10, {1, 0, 0, 0}},           // 1 * 99 / 100 truncates to 0
        {100, 2, 1, 0xFF0101, 10, {1, 1, 1, 0}},          // bits 24-31 ignored
        {100, 7, 3, 0x030201, 10, {6, 1, 2, 3}},
        {100, (uint64_t)-1, 2, 0x030201, 10, {2, 1, 2, 3}},
        {0, 1, 1, 0x030201, 21, {5, 0, 0, 0}},  // intensity 0: no effect
    };
    for (const auto &c : cases) {
        set_intensity(c.intensity);
        call(ds_set_trigger, 1, 3, 0x777777);  // leave parameters behind in both areas
        call(ds_set_trigger, 0, 3, 0x777777);
        call(ds_set_trigger, (int64_t)c.index, c.kind, c.params);
        block_bytes block = current_block();
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(block[c.area + k], c.expected[k]) << "kind " << c.kind << " byte " << k;
        for (int k = 4; k < 11; ++k)
            EXPECT_EQ(block[c.area + k], 0);
    }
}

TEST_F(effects, other_kinds_clear_the_area)
{
    for (int32_t kind : {0, 4, -3}) {
        call(ds_set_trigger, 0, 1, 0x030201);
        call(ds_set_trigger, 0, kind, 0x030201);
        block_bytes block = current_block();
        EXPECT_EQ(block[10], 5);
        for (int k = 11; k < 21; ++k)
            EXPECT_EQ(block[k], 0);
    }
}

TEST_F(effects, lowering_intensity_keeps_what_was_set)
{
    call(ds_set_trigger, 1, 1, 0x00C805);
    call(ds_set_intensity, 10);
    EXPECT_EQ(current_block()[23], 0xC8);
}

typedef std::vector<std::string> calls;

// The colour goes to SDL's LED state at the commit, never in the block; a
// release gives SDL's player colour back once; a refusal waits a second.
TEST_F(effects, lightbar_goes_through_sdl_and_release_gives_the_player_colour_back)
{
    call(ds_set_lightbar, 0, 0, 0, 0);  // released before any colour: nothing to give back
    commits(2);
    call(ds_set_lightbar, 300, -20, 128, 1);
    commits(2);
    call(ds_set_lightbar, -1, 256, 1000, 1);  // each colour clamps at either end
    commits(1);
    sdl->set_player_index(0, 4);
    call(ds_set_lightbar, 0, 0, 0, 0);
    call(ds_set_lightbar, 0, 0, 0, 0);
    commits(2);
    EXPECT_EQ(sdl_calls("SDL_GameControllerSetLED"),
              (calls{"SDL_GameControllerSetLED(h0,255,0,128)", "SDL_GameControllerSetLED(h0,0,255,255)",
                     "SDL_GameControllerSetLED(h0,32,16,0)"}));
    EXPECT_TRUE(sdl->effects().empty()) << "a colour alone sends no block";
    EXPECT_FALSE(::effects.block_ready && (::effects.block.valid_flags1 & 0x04) != 0);

    sdl->log_clear();
    call(ds_set_lightbar, 1, 2, 3, 1);  // the colour is applied again after a release
    sdl->set_led(-1, 1);
    test_tick = 10000;
    commits(1);
    test_tick = 10999;
    commits(1);
    sdl->set_led(0, 1);
    test_tick = 11000;
    commits(3);
    EXPECT_EQ(sdl_calls("SDL_GameControllerSetLED"),
              (calls{"SDL_GameControllerSetLED(h0,1,2,3)", "SDL_GameControllerSetLED(h0,1,2,3)"}));
}

// A mod's rumble is offered again unchanged once a second while it runs (a
// report of SDL's in between ends it on the pad); nothing else is.
TEST_F(effects, running_rumble_is_sent_again_once_a_second)
{
    test_tick = 1000;
    call(ds_set_trigger, 1, 1, 0x00C805);
    call(ds_rumble, 0x8000, 0x4000, 2500);
    std::vector<uint32_t> sent_at;
    for (uint32_t t = 1000; t <= 5000; t += 16) {
        test_tick = t;
        size_t before = sdl->effects().size();
        commits(1);
        if (sdl->effects().size() != before)
            sent_at.push_back(t);
    }
    EXPECT_EQ(sent_at, (std::vector<uint32_t>{1000, 2008, 3016, 3512}));
    std::vector<block_bytes> sent = sent_blocks();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0], sent[2]);
    EXPECT_EQ(sent[3][0], 0x0C);  // the end, then nothing more
}

// Over Bluetooth in SDL's simple mode (no LED there), a game that set SDL's
// PS5 rumble hint to "0" keeps the mode: no block, a log line once. Without
// that hint the block goes out (SDL switches the mode itself).
TEST_F(effects, simple_mode_asked_for_by_the_game_is_kept)
{
    sdl->set_led(-1, 0);
    set_hint(SDL_HINT_JOYSTICK_HIDAPI_PS5_RUMBLE, "0");
    call(ds_set_trigger, 1, 1, 0x00C805);
    for (uint32_t t = 1000; t < 3500; t += 16) {
        test_tick = t;
        commits(1);
    }
    EXPECT_TRUE(sdl->effects().empty());
    EXPECT_EQ(sdl_calls("SDL_GameControllerHasLED").size(), 3u) << "asked at most once a second";
    int said = 0;
    for (const std::string &m : log_messages())
        said += m.find("modo simples do Bluetooth") != std::string::npos;
    EXPECT_EQ(said, 1);

    set_hint(SDL_HINT_JOYSTICK_HIDAPI_PS5_RUMBLE, "1");
    test_tick = 5000;
    commits(1);
    EXPECT_EQ(sdl->effects().size(), 1u);
}

TEST_F(effects, rumble_requests_merge_and_never_shorten)
{
    test_tick = 5000;
    call(ds_rumble, 30000, 0, 500);
    EXPECT_EQ(::effects.rumble_strength_a0, 30000);
    EXPECT_EQ(::effects.rumble_strength_a1, 0);
    EXPECT_EQ(::effects.rumble_end_tick, 5500u);
    EXPECT_FALSE(::effects.block_ready);  // a rumble request does not touch the block

    test_tick = 5100;
    call(ds_rumble, 10000, 20000, 100);
    EXPECT_EQ(::effects.rumble_strength_a0, 30000);
    EXPECT_EQ(::effects.rumble_strength_a1, 20000);
    EXPECT_EQ(::effects.rumble_end_tick, 5500u);

    call(ds_rumble, 0, 0, 5000);  // zero strength: ignored, not a stop
    call(ds_rumble, 30000, 0, 0);
    call(ds_rumble, 30000, 0, -5);
    EXPECT_EQ(::effects.rumble_end_tick, 5500u);

    call(ds_rumble, 1, 1, 900);  // running: a later end is taken
    EXPECT_EQ(::effects.rumble_end_tick, 6000u);
}

TEST_F(effects, rumble_scaling_and_tick_edges)
{
    struct {
        int32_t intensity;
        int64_t a0;
        uint32_t tick;
        int32_t duration;
        int32_t stored_a0;
        uint32_t end;
    } cases[] = {
        {100, 70000, 10, 100, 65535, 110},
        {100, 0x7FFFFFFF, 10, 100, 65535, 110},  // no overflow in the scaling
        {50, 0x7FFFFFFF, 10, 100, 65535, 110},
        {100, 200, 10, 1000, 200, 1010},
        {100, 1000, 0xFFFFFF00u, 0x100, 1000, 1},  // end wraps to exactly 0: stored as 1
        {100, 1000, 0xFFFFFF00u, 0x200, 1000, 0x100},
    };
    for (const auto &c : cases) {
        ::effects.rumble_end_tick = 0;
        set_intensity(c.intensity);
        test_tick = c.tick;
        call(ds_rumble, c.a0, 0, c.duration);
        EXPECT_EQ(::effects.rumble_strength_a0, c.stored_a0);
        EXPECT_EQ(::effects.rumble_end_tick, c.end);
    }
    ::effects.rumble_end_tick = 0;
    set_intensity(0);
    call(ds_rumble, 65535, 65535, 100);
    EXPECT_EQ(::effects.rumble_end_tick, 0u);
}

TEST_F(effects, rumble_runs_across_the_tick_wrap)
{
    // Started 256 ms before the 32-bit tick wraps, for 512 ms: it ends at 0x100.
    test_tick = 0xFFFFFF00u;
    call(ds_rumble, 0x8000, 0x4000, 0x200);
    ASSERT_EQ(::effects.rumble_end_tick, 0x100u);
    struct {
        uint32_t tick;
        int32_t duration;  // a further request at this tick, 0 for none
    } frames[] = {{0xFFFFFF00u, 0}, {0xFFFFFFF0u, 0x50}, {0xFFFFFFFFu, 0}, {0, 0},
                  {0x40, 0}, {0xFF, 0}};
    for (const auto &f : frames) {
        test_tick = f.tick;
        if (f.duration != 0)
            call(ds_rumble, 0x8000, 0x4000, f.duration);  // ends at 0x40: must not shorten
        commits(1);
        EXPECT_EQ(::effects.rumble_end_tick, 0x100u) << "tick 0x" << std::hex << f.tick;
    }
    test_tick = 0x100;
    commits(1);
    std::vector<block_bytes> sent = sent_blocks();
    ASSERT_EQ(sent.size(), 2u) << "on across the wrap, off at its end";
    EXPECT_EQ(sent[0][3], 0x80);
    EXPECT_EQ(sent[0][2], 0x40);
    EXPECT_EQ(sent[0][38], 0x04);
    EXPECT_EQ(sent[1], default_block());
    EXPECT_EQ(::effects.rumble_end_tick, 0u);
}

TEST_F(effects, any_single_byte_change_after_a_send_is_sent)
{
    // A rumble runs throughout, so that the motor bytes can be changed through
    // its strengths; every other byte is changed in the block itself, in a bit
    // that the commit leaves alone (the rumble and routing flags are its own).
    test_tick = 1000;
    call(ds_rumble, 0x4000, 0x2000, 1000000);
    commits(1);
    ASSERT_EQ(sent_blocks().size(), 1u);
    for (int i = 0; i < 47; ++i) {
        SCOPED_TRACE(::testing::Message() << "byte " << i);
        block_bytes before = sent_blocks().back();
        if (i == 2)
            ::effects.rumble_strength_a1 += 0x100;
        else if (i == 3)
            ::effects.rumble_strength_a0 += 0x100;
        else
            reinterpret_cast<uint8_t *>(&::effects.block)[i] ^= i == 0 ? 0x40 : i == 38 ? 0x01 : 0x80;
        commits(1);
        std::vector<block_bytes> sent = sent_blocks();
        ASSERT_EQ(sent.size(), (size_t)i + 2) << "the change was not sent";
        for (int k = 0; k < 47; ++k)
            EXPECT_EQ(sent.back()[k] != before[k], k == i) << "sent byte " << k;
        EXPECT_EQ(sent.back(), current_block());
    }
    commits(2);
    EXPECT_EQ(sent_blocks().size(), 48u) << "an unchanged block is not sent again";
}

TEST_F(effects, no_block_until_a_mod_sets_something_then_once)
{
    commits(3);
    EXPECT_TRUE(sdl->effects().empty()) << "the load leaves the game's pad alone";
    call(ds_set_trigger, 0, 0, 0);
    commits(3);
    std::vector<block_bytes> sent = sent_blocks();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], default_block());
    EXPECT_EQ(sdl->effects()[0].size, 47);
}

TEST_F(effects, timed_rumble_goes_out_once_and_ends_once)
{
    test_tick = 1000;
    call(ds_rumble, 0x8000, 0x4000, 100);
    for (uint32_t t = 1000; t <= 1128; t += 16) {
        test_tick = t;
        commits(1);
    }
    std::vector<block_bytes> sent = sent_blocks();
    ASSERT_EQ(sent.size(), 2u);
    block_bytes active = default_block();
    active[0] = 0x0F;
    active[2] = 0x40;
    active[3] = 0x80;
    active[38] = 0x04;
    EXPECT_EQ(sent[0], active);
    EXPECT_EQ(sent[1], default_block());
    EXPECT_EQ(::effects.rumble_end_tick, 0u);
}

TEST_F(effects, weak_rumble_is_active_with_motor_byte_zero)
{
    call(ds_rumble, 200, 0, 1000);
    commits(1);
    block_bytes sent = sent_blocks().at(0);
    EXPECT_EQ(sent[0], 0x0F);
    EXPECT_EQ(sent[3], 0);
    EXPECT_EQ(sent[38], 0x04);
}

TEST_F(effects, rumble_that_ends_without_a_pad_is_never_sent)
{
    commits(1);
    EXPECT_TRUE(sdl->effects().empty());
    remove_pad(0);
    test_tick = 2000;
    call(ds_rumble, 0x8000, 0, 50);
    commits(1);
    EXPECT_NE(::effects.rumble_end_tick, 0u);  // no pad: not cleared
    test_tick = 3000;
    add_pad(1);
    sdl->set_num_joysticks(2);
    commits(61);
    std::vector<block_bytes> sent = sent_blocks();
    ASSERT_EQ(sent.size(), 1u);  // the new handle gets the block, the rumble over
    EXPECT_EQ(sent[0], default_block());
    EXPECT_EQ(::effects.rumble_end_tick, 0u);
}

TEST_F(effects, refused_send_is_retried_a_second_later_and_new_handle_resends)
{
    call(ds_set_trigger, 1, 1, 0x00C805);
    sdl->push_effect_result(-1);
    test_tick = 1000;
    commits(1);
    test_tick = 1999;
    commits(5);
    EXPECT_EQ(sent_blocks().size(), 1u) << "not before a second has passed";
    test_tick = 2000;
    commits(1);
    EXPECT_EQ(sent_blocks().size(), 2u);
    EXPECT_TRUE(::effects.last_sent_valid);
    commits(1);
    EXPECT_EQ(sent_blocks().size(), 2u);

    // Another controller with a different handle: sent even though unchanged.
    remove_pad(0);
    add_pad(1);
    sdl->set_num_joysticks(2);
    commits(1);
    std::vector<sdl_double_effect> effects_sent = sdl->effects();
    ASSERT_EQ(effects_sent.size(), 3u);
    EXPECT_EQ(effects_sent[2].handle, sdl->handle(1));
}

TEST_F(effects, bytes_nobody_writes_stay_zero)
{
    // Everything that writes the block, several times over.
    add_audio_device();
    call(ds_speaker_config, 1, 60, 0);
    for (int round = 0; round < 4; ++round) {
        call(ds_set_trigger, round & 1, 1 + round % 3, 0xFFFFFFFF);
        call(ds_set_lightbar, 255, 255, 255, 1);
        call(ds_rumble, 65535, 65535, 10);
        call(ds_speaker_config, 1, 60, round & 1);
        test_tick += 20;
        commits(1);
    }
    ASSERT_NE(::stream.device.load(), 0u);
    ASSERT_EQ(sent_blocks().at(0)[0] & 0xB0, 0xB0);  // routed: bytes 4, 5 and 7 written
    for (const block_bytes &block : sent_blocks())
        for (int i : {6, 8, 9, 32, 33, 34, 35, 36, 37, 39, 40, 41, 42, 43})
            EXPECT_EQ(block[i], 0) << "byte " << i;
}

TEST_F(effects, pad_back_under_the_same_handle_gets_the_block_again)
{
    call(ds_set_trigger, 0, 2, 0x030201);
    commits(1);
    remove_pad(0);
    commits(1);
    add_pad(0);  // the same slot, so the same handle value as before
    commits(61);
    std::vector<sdl_double_effect> sent = sdl->effects();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].handle, sent[0].handle);
    EXPECT_EQ(sent_blocks()[1], sent_blocks()[0]);
    commits(5);
    EXPECT_EQ(sdl->effects().size(), 2u);
}
