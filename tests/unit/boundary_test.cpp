// The host boundary: argument reading, result writing and load values.
#include "unit_fixture.h"

TEST_F(unit, a_fresh_load_acts_on_its_defaults)
{
    EXPECT_EQ(recomp_api_version, 1u);
    // Full intensity: a trigger's strength goes out unscaled.
    call(ds_set_trigger, 0, 1, 0x00C800);
    EXPECT_EQ(effects.block.right_trigger[2], 200);
    // The feed is off, at volume 60, to the speaker: asking for exactly that
    // changes nothing and logs nothing.
    call(ds_speaker_config, 0, 60, 0);
    EXPECT_TRUE(log_messages().empty());
    // Until a stream gives its rate, the mixer's rate is 48 kHz: a 480 Hz
    // loop steps a hundredth of a cycle.
    call(ds_haptic_loop, 0, 1, 480, 50);
    EXPECT_NEAR(haptics.loops[0].phase_step * 100.0, 6.283185307179586, 1e-5);
    // Nothing is open: HD mode alone does not make haptics available.
    call(ds_haptics_enable, 1);
    EXPECT_EQ(query(ds_haptics_available), 0u);
}

TEST_F(unit, intensity_reads_the_low_half_as_signed)
{
    struct {
        uint64_t a0;
        int32_t stored;
    } cases[] = {
        {0x0000000100000032ull, 50},  // upper half ignored
        {0x00000000FFFFFFFFull, 0},   // low half -1
        {0xFFFFFFFF00000025ull, 37},
        {(uint64_t)-5, 0},
        {250, 100},
        {0x7FFFFFFF, 100},
    };
    for (const auto &c : cases) {
        call(ds_set_intensity, (int64_t)c.a0);
        EXPECT_EQ(effects.intensity, c.stored) << std::hex << c.a0;
    }
}

TEST_F(unit, switches_and_indices_use_the_low_half)
{
    call(ds_speaker_config, 0x0000000080000000ll, 60, 0);
    EXPECT_EQ(speaker.enabled, 1);
    call(ds_speaker_config, (int64_t)0xFFFFFFFF00000000ull, 60, 0);
    EXPECT_EQ(speaker.enabled, 0);

    call(ds_haptic_loop, 0x0000000100000002ll, 1, 100, 50);
    EXPECT_EQ(haptics.loops[2].target_amplitude, 0.5f);

    call(ds_set_trigger, (int64_t)0xFFFFFFFF00000001ull, 1, 0x00C805);
    EXPECT_EQ(effects.block.left_trigger[0], 1);
    EXPECT_EQ(effects.block.right_trigger[0], 5);
}

TEST_F(unit, queries_write_all_of_v0_whatever_it_held)
{
    // No SDL2 in the process: every query answers 0.
    for (export_fn fn : {ds_is_connected, ds_haptics_available, ds_speaker_available})
        EXPECT_EQ(query(fn), 0u);
    EXPECT_EQ(controller.api_state, -1);

    haptics.enabled = 1;
    speaker.enabled = 1;
    stream.device.store(7);
    for (export_fn fn : {ds_haptics_available, ds_speaker_available})
        EXPECT_EQ(query(fn), 1u);
    stream.device.store(0);
}

TEST_F(unit, exports_touch_no_register_but_v0_of_a_query)
{
    load_sdl();
    add_pad();
    sdl->set_num_joysticks(1);
    export_fn setters[] = {ds_set_intensity, ds_set_trigger, ds_set_lightbar, ds_rumble,
                           ds_commit, ds_haptics_enable, ds_haptic, ds_haptic_loop,
                           ds_speaker_config, ds_speaker_push};
    for (export_fn fn : setters) {
        guest_context before;
        for (int i = 0; i < 32; ++i)
            before.gpr[i] = 0x0123456789ABCDEFull * (uint64_t)(i + 1);
        before.gpr[reg_a0] = 1;
        before.gpr[reg_a1] = 40;
        before.gpr[reg_a2] = 0x3264;
        before.gpr[reg_a3] = 200;
        ctx = before;
        fn(nullptr, &ctx);  // only the speaker push reads guest memory
        EXPECT_EQ(memcmp(&before, &ctx, sizeof ctx), 0);
    }
    guest_context before = ctx;
    query(ds_is_connected);
    EXPECT_EQ(ctx.gpr[reg_v0], 1u);
    ctx.gpr[reg_v0] = before.gpr[reg_v0];
    EXPECT_EQ(memcmp(&before, &ctx, sizeof ctx), 0);
}
