// The reset on a quit event and on unload: it restores only what the
// library changed on the pad.
#include "unit_fixture.h"

#include <thread>

// Triggers free, no rumble, no routing.
static block_bytes neutral()
{
    block_bytes block{};
    block[0] = 0x0C;
    block[10] = 5;
    block[21] = 5;
    return block;
}

typedef std::vector<std::string> calls;

class reset : public unit {
protected:
    void SetUp() override
    {
        unit::SetUp();
        load_sdl();
        add_pad();
        sdl->set_num_joysticks(1);
        add_audio_device();
        call(ds_set_lightbar, 9, 9, 9, 1);
        call(ds_set_trigger, 1, 1, 0x00FF05);
        call(ds_haptics_enable, 1);
        call(ds_speaker_config, 1, 60, 0);
        commits(1);  // the stream opens, the block goes out
        ASSERT_NE(stream.device.load(), 0u);
        ASSERT_EQ(sdl->effects().size(), 1u);
    }

    // What reached SDL after the setup.
    std::vector<block_bytes> blocks_after_setup() const
    {
        std::vector<block_bytes> all = sent_blocks();
        return std::vector<block_bytes>(all.begin() + 1, all.end());
    }

    calls led_calls() const { return sdl_calls("SDL_GameControllerSetLED"); }
};

// SDL's rumble is the game's: neither the HD stream nor the reset stops it.
TEST_F(reset, quit_frees_the_triggers_and_gives_sdls_colour_back_once)
{
    SDL_AudioDeviceID device = stream.device.load();
    EXPECT_EQ(led_calls(), calls{"SDL_GameControllerSetLED(h0,9,9,9)"});
    sdl->set_led(0, 1, 3);  // SDL has the pad as player 4 by now
    EXPECT_EQ(sdl->fire_event(SDL_QUIT), 1);
    EXPECT_EQ(blocks_after_setup(), std::vector<block_bytes>{neutral()});
    EXPECT_EQ(led_calls(), (calls{"SDL_GameControllerSetLED(h0,9,9,9)",
                                  "SDL_GameControllerSetLED(h0,32,0,32)"}));
    EXPECT_TRUE(sdl->rumbles().empty());
    EXPECT_EQ(sdl->closes(), std::vector<SDL_AudioDeviceID>{device});
    EXPECT_EQ(haptics.enabled.load(), 0);
    EXPECT_EQ(speaker.enabled, 1);  // the feed setting stays
    EXPECT_EQ(query(ds_haptics_available), 0u);
    EXPECT_EQ(query(ds_speaker_available), 0u);

    sdl->fire_event(SDL_QUIT);
    module_unloading(false);
    // A quit and an unload that both got past their own checks at once: the
    // routine's own test and set still lets only the first one through.
    neutral_reset();
    neutral_reset();
    EXPECT_EQ(blocks_after_setup().size(), 1u);
    EXPECT_EQ(led_calls().size(), 2u);
    EXPECT_EQ(sdl->closes().size(), 1u);
    EXPECT_EQ(sdl->watch_count(), 0);  // the unload still takes the watch out
}

TEST_F(reset, other_events_pass_through)
{
    sdl->fire_event(SDL_KEYDOWN);
    sdl->fire_device_event(SDL_CONTROLLERDEVICEREMOVED, 100);
    sdl->fire_null_event();
    EXPECT_EQ(controller.shut_down.load(), 0);
    EXPECT_TRUE(blocks_after_setup().empty());
    EXPECT_NE(stream.device.load(), 0u);
}

TEST_F(reset, after_the_reset_nothing_reaches_the_pad)
{
    sdl->fire_event(SDL_QUIT);
    sdl->log_clear();
    EXPECT_EQ(query(ds_is_connected), 0u);
    call(ds_set_lightbar, 1, 2, 3, 1);
    call(ds_haptics_enable, 1);
    commits(200);
    EXPECT_EQ(sdl->log_text(), "");
    EXPECT_EQ(effects.lightbar_red, 1);  // the setters still store
}

TEST_F(reset, unload_pauses_the_stream_and_resets_once)
{
    SDL_AudioDeviceID device = stream.device.load();
    module_unloading(false);
    EXPECT_EQ(blocks_after_setup(), std::vector<block_bytes>{neutral()});
    EXPECT_EQ(led_calls().size(), 2u);
    EXPECT_TRUE(sdl->rumbles().empty());
    // Closing would wait for the audio thread; the unload only stops the mixer.
    EXPECT_TRUE(sdl->closes().empty());
    ASSERT_FALSE(sdl->pauses().empty());
    EXPECT_EQ(sdl->pauses().back().id, device);
    EXPECT_EQ(sdl->pauses().back().pause_on, 1);
    EXPECT_EQ(stream.device.load(), 0u);
    EXPECT_EQ(sdl->watch_count(), 0);
    EXPECT_EQ(sdl->fire_event(SDL_QUIT), 0);
}

TEST_F(reset, unload_conditions)
{
    // The process is ending: nothing at all.
    module_unloading(true);
    EXPECT_EQ(controller.shut_down.load(), 0);
    EXPECT_EQ(sdl->watch_count(), 1);

    // The host shut the controller subsystem down: no reset, but the watch goes.
    sdl->set_init_mask(SDL_INIT_EVENTS | SDL_INIT_AUDIO);
    module_unloading(false);
    EXPECT_EQ(controller.shut_down.load(), 0);
    EXPECT_TRUE(blocks_after_setup().empty());
    EXPECT_EQ(sdl->watch_count(), 0);
}

TEST_F(unit, unload_before_any_call_does_nothing)
{
    load_sdl();
    add_pad();
    sdl->set_num_joysticks(1);
    module_unloading(false);
    EXPECT_EQ(controller.shut_down.load(), 0);
    EXPECT_EQ(sdl->log_lines(), 0);
}

// What the pad holds from the library decides what the reset sends: a block
// only while one of the library's carried a trigger effect, a rumble or the
// routing; a colour only while a mod's colour is in SDL's state. One process
// per case (the library's state is one-way).
struct restore_case {
    const char *name;
    int mod;  // what the mod did, see SetUp
    size_t blocks;  // sent by the reset
    size_t colours;
};

class restore : public unit, public ::testing::WithParamInterface<restore_case> {};

TEST_P(restore, the_reset_restores_only_what_the_library_changed)
{
    load_sdl();
    add_pad();
    sdl->set_num_joysticks(1);
    switch (GetParam().mod) {
    case 1:
        call(ds_set_lightbar, 1, 2, 3, 1);
        break;
    case 2:
        call(ds_set_lightbar, 1, 2, 3, 1);
        commits(1);
        call(ds_set_lightbar, 0, 0, 0, 0);
        break;
    case 3:
        call(ds_set_trigger, 0, 1, 0x00FF05);
        break;
    case 4:
        call(ds_set_trigger, 0, 1, 0x00FF05);
        commits(1);
        call(ds_set_trigger, 0, 0, 0);
        break;
    case 5:
        call(ds_rumble, 0x8000, 0, 100000);
        break;
    }
    commits(2);
    size_t blocks_before = sdl->effects().size();
    size_t colours_before = sdl_calls("SDL_GameControllerSetLED").size();
    neutral_reset();
    std::vector<block_bytes> blocks = sent_blocks();
    EXPECT_EQ(blocks.size() - blocks_before, GetParam().blocks);
    if (GetParam().blocks != 0)
        EXPECT_EQ(blocks.back(), neutral());
    calls colours = sdl_calls("SDL_GameControllerSetLED");
    EXPECT_EQ(colours.size() - colours_before, GetParam().colours);
    if (GetParam().colours != 0)
        EXPECT_EQ(colours.back(), "SDL_GameControllerSetLED(h0,0,0,64)");
    EXPECT_TRUE(sdl->rumbles().empty());
}

INSTANTIATE_TEST_SUITE_P(
    mod, restore,
    ::testing::Values(restore_case{"nothing_set", 0, 0, 0}, restore_case{"a_colour", 1, 0, 1},
                      restore_case{"a_colour_released", 2, 0, 0},
                      restore_case{"a_trigger", 3, 1, 0},
                      restore_case{"a_trigger_freed_again", 4, 0, 0},
                      restore_case{"a_rumble", 5, 1, 0}),
    [](const ::testing::TestParamInfo<restore_case> &info) { return std::string(info.param.name); });

TEST_F(unit, quit_with_the_pad_gone_still_closes_and_shuts_down)
{
    load_sdl();
    add_pad();
    sdl->set_num_joysticks(1);
    call(ds_set_trigger, 0, 1, 0x00FF05);
    commits(1);
    sdl->set_attached(0, 0);
    sdl->fire_event(SDL_QUIT);
    EXPECT_EQ(controller.shut_down.load(), 1);
    EXPECT_EQ(sdl->effects().size(), 1u);
    EXPECT_TRUE(sdl->rumbles().empty());
}

// A quit on another thread that lands while a commit opens the stream, after
// the open and before the device is kept: delivered here at that very point,
// the log line the open writes.
static const sdl_double::Api *quit_sdl;

TEST_F(reset, quit_during_an_open_closes_the_new_device)
{
    SDL_AudioDeviceID old_device = stream.device.load();
    sdl->set_audio_status(old_device, SDL_AUDIO_STOPPED);
    commits(1);
    ASSERT_EQ(stream.device.load(), 0u);
    quit_sdl = sdl;
    test_on_log_line = [](const char *text, size_t size) {
        if (std::string(text, size).find("abrir") != std::string::npos) {
            test_on_log_line = nullptr;
            quit_sdl->fire_event(SDL_QUIT);
        }
    };
    stream.open_retry_countdown = 0;
    commits(1);
    test_on_log_line = nullptr;
    ASSERT_EQ(sdl->opens().size(), 2u);
    EXPECT_EQ(stream.device.load(), 0u);
    EXPECT_EQ(sdl->closes(), (std::vector<SDL_AudioDeviceID>{old_device, sdl->opens().back().result}));
}

// Commits on the game thread while the quit arrives on another: the device
// is closed exactly once and never reopened. Run under ThreadSanitizer too.
TEST_F(reset, quit_racing_commits_closes_once)
{
    std::atomic<bool> quit_sent{false};
    std::atomic<bool> done{false};
    std::thread quitter([&] {
        while (sdl->opens().size() < 3 && !done)
            std::this_thread::yield();
        sdl->fire_event(SDL_QUIT);
        quit_sent = true;
    });
    // Keep the stream closing and reopening so the quit can land anywhere.
    for (int i = 0; i < 20000 && !quit_sent; ++i) {
        if (stream.device.load() != 0 && (i % 7) == 0)
            sdl->set_audio_status(stream.device.load(), SDL_AUDIO_STOPPED);
        stream.open_retry_countdown = 0;
        call(ds_commit);
    }
    done = true;
    quitter.join();
    ASSERT_TRUE(quit_sent);
    commits(300);
    EXPECT_EQ(stream.device.load(), 0u);
    std::vector<SDL_AudioDeviceID> closes = sdl->closes();
    std::vector<sdl_double_open> opens = sdl->opens();
    for (const sdl_double_open &open : opens) {
        int closed = 0;
        for (SDL_AudioDeviceID id : closes)
            closed += id == open.result;
        EXPECT_EQ(closed, 1) << "device " << open.result;
    }
}
