// The effects path against the real SDL2 and its virtual DualSense.
#include "integration_fixture.h"

static std::vector<uint8_t> bytes_of(const effects_record &record)
{
    return std::vector<uint8_t>(record.bytes, record.bytes + 47);
}

static std::vector<uint8_t> default_block()
{
    std::vector<uint8_t> block(47, 0);
    block[0] = 0x0C;
    block[10] = 5;
    block[21] = 5;
    return block;
}

TEST_F(integration, connected_pad_gets_nothing_until_a_mod_sets_something)
{
    start();
    host.regs.gpr[host_v0] = ~0ull;
    EXPECT_EQ(host.query(host.ds_is_connected), 1u);
    EXPECT_TRUE(pad.effects_seen().empty());  // asking sends nothing

    commits(3);
    EXPECT_TRUE(pad.effects_seen().empty()) << "the load leaves the game's pad alone";
    host.call(host.ds_set_trigger, 0, 0, 0);
    commits(3);
    std::vector<effects_record> seen = pad.effects_seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].size, 47);
    EXPECT_EQ(bytes_of(seen[0]), default_block());
}

TEST_F(integration, setters_arrive_byte_exact)
{
    start();
    host.call(host.ds_set_intensity, 50);
    host.call(host.ds_set_trigger, 1, 1, 0x00C805);   // left: mode 1, 0x05, 0xC8 halved
    host.call(host.ds_set_trigger, 0, 2, 0x8040FF);   // right: mode 2, P2 halved
    host.call(host.ds_set_lightbar, 300, -20, 128, 1);
    host.call(host.ds_set_intensity, 100);
    host.call(host.ds_rumble, 0x8000, 0x4000, 60000);
    commits(2);

    std::vector<effects_record> seen = pad.effects_seen();
    ASSERT_EQ(seen.size(), 1u);
    std::vector<uint8_t> expected = default_block();
    expected[0] = 0x0F;
    expected[2] = 0x40;
    expected[3] = 0x80;
    expected[10] = 2, expected[11] = 0xFF, expected[12] = 0x40, expected[13] = 0x40;
    expected[21] = 1, expected[22] = 0x05, expected[23] = 0x64;
    expected[38] = 0x04;
    EXPECT_EQ(bytes_of(seen[0]), expected);
    // The colour goes through SDL's LED state, after the block.
    EXPECT_EQ(pad.leds_seen(), (std::vector<led_record>{{255, 0, 128}}));
}

TEST_F(integration, rumble_ends_with_a_cleared_block)
{
    start();
    host.call(host.ds_rumble, 0x8000, 0x4000, 100);
    commits(1);
    pause_ms(150);
    commits(2);
    std::vector<effects_record> seen = pad.effects_seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].bytes[0], 0x0F);
    EXPECT_EQ(seen[0].bytes[38], 0x04);
    EXPECT_EQ(bytes_of(seen[1]), default_block());
}

TEST_F(integration, unplug_and_replug_resends_the_block)
{
    start();
    host.call(host.ds_set_trigger, 0, 1, 0x000201);
    host.call(host.ds_set_lightbar, 1, 2, 3, 1);
    commits(2);
    ASSERT_EQ(pad.effects_seen().size(), 1u);
    ASSERT_EQ(pad.leds_seen().size(), 1u);

    pad.detach();
    host.regs.gpr[host_v0] = ~0ull;
    EXPECT_EQ(host.query(host.ds_is_connected), 0u);
    commits(5);
    EXPECT_EQ(pad.effects_seen().size(), 1u);

    // Back again: found at the next scan (61 calls after the last one),
    // through the host's handle, and the unchanged block goes out again.
    ASSERT_TRUE(pad.attach());
    int calls = 0;
    while (pad.effects_seen().size() < 2 && calls < 70) {
        host.call(host.ds_commit);
        ++calls;
    }
    std::vector<effects_record> seen = pad.effects_seen();
    ASSERT_EQ(seen.size(), 2u) << "not found again within 70 commits";
    EXPECT_EQ(bytes_of(seen[1]), bytes_of(seen[0]));
    EXPECT_EQ(pad.leds_seen(), (std::vector<led_record>{{1, 2, 3}, {1, 2, 3}})) << "and the colour";
    EXPECT_EQ(host.query(host.ds_is_connected), 1u);
}

// The host closes its own handle of the pad (SDL frees it unless someone
// else holds the pad open).
class host_handles : public integration {
protected:
    void SetUp() override
    {
        start();
        host.call(host.ds_set_trigger, 0, 1, 0x000201);
        commits(2);
        ASSERT_EQ(pad.effects_seen().size(), 1u);
        SDL_GameControllerClose(pad.host_handle);
        pad.host_handle = nullptr;
    }
};

// The pad stays and the host opens a second DualSense, whose handle SDL may
// allocate where the closed one was: the library drives the pad the game now
// holds, found by its instance id, never the first pad through the handle
// value the game gave up.
TEST_F(host_handles, the_pad_the_game_holds_now_gets_the_block)
{
    virtual_dualsense second;
    ASSERT_TRUE(second.attach()) << SDL_GetError();
    host.call(host.ds_set_trigger, 0, 1, 0x000204);
    commits(2);
    std::vector<effects_record> to_second = second.effects_seen();
    std::vector<effects_record> to_first = pad.effects_seen();
    second.detach();
    ASSERT_EQ(to_second.size(), 1u);
    EXPECT_EQ(to_second[0].bytes[11], 4);
    EXPECT_EQ(to_first.size(), 1u) << "the first pad is not the game's any more";
}

// Then it quits the controller subsystem (SDL frees every handle) and brings
// it back with the pad: the library drops what it held and the pad gets the
// current block again.
TEST_F(host_handles, controller_subsystem_restarted_by_the_host)
{
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    pad.instance = -1;
    host.regs.gpr[host_v0] = ~0ull;
    EXPECT_EQ(host.query(host.ds_is_connected), 0u);
    commits(3);

    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    ASSERT_TRUE(pad.attach()) << SDL_GetError();
    pad.clear();
    int calls = 0;
    while (pad.effects_seen().empty() && calls < 70) {
        host.call(host.ds_commit);
        ++calls;
    }
    std::vector<effects_record> seen = pad.effects_seen();
    ASSERT_EQ(seen.size(), 1u) << "not found again within 70 commits";
    EXPECT_EQ(seen[0].bytes[11], 1);
    EXPECT_EQ(host.query(host.ds_is_connected), 1u);
}
