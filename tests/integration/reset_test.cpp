// Quit and unload against the real SDL2: what the library changed on the pad
// is restored once, SDL's rumble (the game's) is left alone, and an unloaded
// library leaves nothing behind that SDL could call.
#include "integration_fixture.h"

static std::vector<uint8_t> bytes_of(const effects_record &record)
{
    return std::vector<uint8_t>(record.bytes, record.bytes + 47);
}

static void push_and_pump(Uint32 type)
{
    SDL_Event event;
    memset(&event, 0, sizeof event);
    event.type = type;
    SDL_PushEvent(&event);
    SDL_PumpEvents();
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
}

class reset : public integration {
protected:
    void SetUp() override
    {
        start();
        host.call(host.ds_set_lightbar, 200, 10, 10, 1);
        host.call(host.ds_set_trigger, 0, 1, 0x00FF05);
        commits(2);
        ASSERT_EQ(pad.effects_seen().size(), 1u);
        ASSERT_EQ(pad.leds_seen().size(), 1u);
        // The game rumbles: the reset must leave SDL's rumble state alone.
        SDL_GameControllerRumble(pad.host_handle, 1000, 1000, 10000);
        pad.clear();
    }

    led_record sdl_colour() { return sdl_player_colour(SDL_GameControllerGetPlayerIndex(pad.host_handle)); }
};

TEST_F(reset, quit_event_leaves_the_pad_neutral_once)
{
    push_and_pump(SDL_KEYDOWN);
    push_and_pump(SDL_CONTROLLERBUTTONDOWN);
    EXPECT_TRUE(pad.effects_seen().empty());

    push_and_pump(SDL_QUIT);
    EXPECT_TRUE(pad.effects_seen().empty()) << "the watch itself sends nothing";
    EXPECT_TRUE(pad.leds_seen().empty()) << "the watch itself sets nothing";
    // The game's next call puts the pad back; the colour goes last.
    host.regs.gpr[host_v0] = ~0ull;
    EXPECT_EQ(host.query(host.ds_is_connected), 0u);
    std::vector<effects_record> seen = pad.effects_seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(bytes_of(seen[0]), dualsense_neutral_block());
    EXPECT_EQ(pad.leds_seen(), std::vector<led_record>{sdl_colour()});
    EXPECT_TRUE(pad.rumbles_seen().empty()) << "the game's rumble is SDL's, not the library's";

    push_and_pump(SDL_QUIT);
    host.regs.gpr[host_v0] = ~0ull;
    EXPECT_EQ(host.query(host.ds_is_connected), 0u);
    host.call(host.ds_set_lightbar, 1, 2, 3, 1);
    host.call(host.ds_rumble, 30000, 30000, 1000);
    commits(100);  // short of the 120 after which a game that went on gets the library back
    EXPECT_EQ(pad.effects_seen().size(), 1u);
    EXPECT_EQ(pad.leds_seen().size(), 1u);

    // Unloading after the quit sends nothing more.
    ASSERT_TRUE(host.unload());
    EXPECT_EQ(pad.effects_seen().size(), 1u);
    push_and_pump(SDL_QUIT);
}

TEST_F(reset, unload_leaves_the_pad_neutral_and_sdl_running)
{
    ASSERT_TRUE(host.unload());
    std::vector<effects_record> seen = pad.effects_seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(bytes_of(seen[0]), dualsense_neutral_block());
    EXPECT_EQ(pad.leds_seen(), std::vector<led_record>{sdl_colour()});
    EXPECT_TRUE(pad.rumbles_seen().empty());
    // The library's code is gone; SDL must not call into it.
    push_and_pump(SDL_QUIT);
    push_and_pump(SDL_KEYDOWN);
    EXPECT_EQ(pad.effects_seen().size(), 1u);
}

TEST_F(integration, unload_before_any_call_does_nothing)
{
    start();
    ASSERT_TRUE(host.unload());
    push_and_pump(SDL_QUIT);
    EXPECT_TRUE(pad.effects_seen().empty());
}

TEST_F(integration, reloaded_library_starts_from_its_load_values)
{
    start();
    host.call(host.ds_set_lightbar, 7, 7, 7, 1);
    host.call(host.ds_set_intensity, 10);
    commits(1);
    push_and_pump(SDL_QUIT);
    // The colour alone was set: the game's next frame gives SDL's back and
    // sends no block.
    commits(1);
    ASSERT_EQ(pad.leds_seen().size(), 2u);
    EXPECT_TRUE(pad.effects_seen().empty());
    ASSERT_TRUE(host.unload());
    pad.clear();
    ASSERT_TRUE(host.load(library_path().c_str())) << host.error;
    EXPECT_EQ(host.query(host.ds_is_connected), 1u);
    commits(1);
    EXPECT_TRUE(pad.effects_seen().empty()) << "nothing set: nothing sent";
    EXPECT_TRUE(pad.leds_seen().empty()) << "no colour of the earlier load";
    host.call(host.ds_rumble, 30000, 0, 1000);  // a fresh intensity: 100
    commits(1);
    std::vector<effects_record> seen = pad.effects_seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].bytes[3], 30000 >> 8);
}

// A process that ends without unloading the library. On Windows the detach of
// an ending process does nothing (other threads are gone, the loader lock is
// held). On Linux the library's destructor runs at exit like at dlclose, and
// with SDL still up it leaves the pad neutral.
TEST_F(integration, process_exit_without_unloading)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    start();
    host.call(host.ds_set_trigger, 0, 1, 0x00FF05);
    commits(1);
    const std::string record = exit_record_path(dir + path_separator + "effects-at-exit.txt");
    EXPECT_EXIT(
        {
            pad.record_path = record;
            fflush(stdout);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    std::string seen = read_file(record);
#ifdef _WIN32
    EXPECT_EQ(seen, "");
#else
    EXPECT_EQ(seen, "0c0000000000000000000500000000000000000000050000000000000000000000000000000000"
                    "0000000000000000\n");
#endif
}
