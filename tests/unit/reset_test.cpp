// The reset on a quit event and on unload: it restores only what the
// library changed on the pad, and never touches SDL's rumble (the game's).
#include "unit_fixture.h"

#include <algorithm>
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

// The double hands a quit to the watch from inside one of its calls.
static const sdl_double::Api *quit_sdl;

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

// The watch runs under SDL's event-watch lock, on whatever thread pushed the
// quit: it calls nothing of SDL's (a thread holding SDL's joystick lock may
// be waiting for the watch lock). The game thread's next export resets the
// pad, under SDL's joystick lock, and its next commit closes the stream.
TEST_F(reset, the_quit_watch_only_records_and_the_next_export_resets)
{
    SDL_AudioDeviceID device = stream.device.load();
    sdl->log_clear();
    sdl->set_player_index(0, 3);  // SDL has the pad as player 4 by now
    EXPECT_EQ(sdl->fire_event(SDL_QUIT), 1);
    EXPECT_EQ(sdl->log_text(), "");
    EXPECT_TRUE(blocks_after_setup().empty());

    // The game's next call frees the triggers and gives SDL's player colour
    // back, with SDL's joystick lock held across the lookup and both; SDL's
    // rumble is the game's and is not touched.
    EXPECT_EQ(query(ds_is_connected), 0u);
    EXPECT_EQ(blocks_after_setup(), std::vector<block_bytes>{neutral()});
    EXPECT_EQ(led_calls(), calls{"SDL_GameControllerSetLED(h0,32,0,32)"});
    EXPECT_TRUE(sdl->rumbles().empty());
    std::string text = sdl->log_text();
    size_t locked = text.find("SDL_LockJoysticks()");
    size_t send = text.find("SDL_GameControllerSendEffect");
    size_t unlocked = text.find("SDL_UnlockJoysticks()");
    ASSERT_NE(locked, std::string::npos);
    EXPECT_LT(locked, text.find("SDL_GameControllerFromInstanceID"));
    EXPECT_LT(send, unlocked);
    EXPECT_LT(text.find("SDL_GameControllerSetLED"), unlocked);

    // The stream closes at the next commit, and the library's audio
    // reference goes with it; the mod's settings stay.
    EXPECT_TRUE(sdl->closes().empty());
    const int refs = sdl->audio_refs();
    commits(1);
    EXPECT_EQ(sdl->closes(), std::vector<SDL_AudioDeviceID>{device});
    EXPECT_EQ(sdl->audio_refs(), refs - 1);
    EXPECT_EQ(query(ds_haptics_available), 0u);
    EXPECT_EQ(query(ds_speaker_available), 0u);
    EXPECT_EQ(haptics.enabled.load(), 1);
    EXPECT_EQ(speaker.enabled, 1);

    // A second quit and the unload send nothing more.
    sdl->fire_event(SDL_QUIT);
    commits(3);
    module_unloading(false);
    EXPECT_EQ(blocks_after_setup().size(), 1u);
    EXPECT_EQ(led_calls().size(), 1u);
    EXPECT_EQ(sdl->closes().size(), 1u);
    EXPECT_EQ(sdl->watch_count(), 0);  // the unload still takes the watch out
}

// A quit and then no export at all: the unload resets the pad.
TEST_F(reset, without_an_export_the_unload_resets)
{
    sdl->fire_event(SDL_QUIT);
    module_unloading(false);
    EXPECT_EQ(blocks_after_setup(), std::vector<block_bytes>{neutral()});
    EXPECT_TRUE(sdl->rumbles().empty());
}

// A commit that finds the quit after its own send (the quit landed during
// it) sends the neutral block at once: the game thread may call nothing
// more.
TEST_F(reset, a_quit_during_a_send_is_followed_by_the_neutral_block)
{
    quit_sdl = sdl;
    call(ds_set_trigger, 0, 1, 0x00FF05);
    // The quit comes through the watch while the block goes out.
    sdl->set_effect_hook([](void) { quit_sdl->fire_event(SDL_QUIT); });
    commits(1);
    sdl->set_effect_hook(nullptr);
    std::vector<block_bytes> blocks = blocks_after_setup();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0][10], 1);
    EXPECT_EQ(blocks[1], neutral());
    commits(5);
    EXPECT_EQ(blocks_after_setup().size(), 2u);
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

TEST_F(reset, after_the_quit_nothing_reaches_the_pad_while_the_game_ends)
{
    sdl->fire_event(SDL_QUIT);
    EXPECT_EQ(query(ds_is_connected), 0u);
    sdl->log_clear();
    EXPECT_EQ(query(ds_is_connected), 0u);
    call(ds_set_lightbar, 1, 2, 3, 1);
    call(ds_haptics_enable, 1);
    commits(1);  // closes the stream
    sdl->log_clear();
    commits(118);
    EXPECT_EQ(effects.lightbar_red, 1);  // the setters still store
    for (const char *call : {"SendEffect", "SetLED", "Rumble", "OpenAudioDevice", "InitSubSystem"})
        EXPECT_EQ(sdl->log_text().find(call), std::string::npos) << call;
    EXPECT_EQ(blocks_after_setup().size(), 1u);
}

// A quit the game did not follow ("are you sure?" answered no): after 120
// commits with the controllers still up the library is back, with what the
// mod had set, and the next quit resets once more.
TEST_F(reset, a_cancelled_quit_brings_the_library_back)
{
    call(ds_set_lightbar, 1, 2, 3, 1);
    commits(1);
    const block_bytes mod_block = current_block();
    sdl->fire_event(SDL_QUIT);
    commits(119);
    EXPECT_EQ(query(ds_is_connected), 0u);
    EXPECT_EQ(blocks_after_setup().back(), neutral());
    const size_t opens = sdl->opens().size();

    commits(1);
    EXPECT_EQ(query(ds_is_connected), 1u);
    EXPECT_EQ(blocks_after_setup().back(), mod_block) << "the mod's block again, at once";
    EXPECT_EQ(led_calls().back(), "SDL_GameControllerSetLED(h0,1,2,3)") << "and its colour";
    EXPECT_EQ(sdl->opens().size(), opens + 1) << "the stream reopens at once";
    EXPECT_EQ(query(ds_haptics_available), 1u);
    EXPECT_EQ(query(ds_speaker_available), 1u);
    std::vector<std::string> log = log_messages();
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         "o jogo continuou depois do pedido de saida (SDL_QUIT): controle religado"),
              1);

    sdl->fire_event(SDL_QUIT);
    commits(1);
    EXPECT_EQ(blocks_after_setup().back(), neutral());
}

// Commits while the controllers are down (a game on its way out, or one that
// quits SDL and starts it again) do not count; SDL's quit also dropped the
// watch, which comes back with the library.
TEST_F(reset, sdl_quit_and_a_new_start_bring_the_library_back)
{
    sdl->fire_event(SDL_QUIT);
    commits(1);
    sdl->quit_all();
    commits(300);
    EXPECT_EQ(sdl->watch_count(), 0);
    EXPECT_EQ(query(ds_is_connected), 0u);

    sdl->set_init_mask(SDL_INIT_GAMECONTROLLER | SDL_INIT_JOYSTICK | SDL_INIT_EVENTS);
    add_pad();  // a new instance id, as after SDL's restart
    commits(120);
    EXPECT_EQ(query(ds_is_connected), 1u);
    EXPECT_EQ(sdl->watch_count(), 1);
    EXPECT_EQ(sdl->fire_event(SDL_QUIT), 1);
    const size_t before = sdl->effects().size();
    commits(1);
    EXPECT_EQ(sdl->effects().size(), before + 1) << "the next quit resets once more";
}

TEST_F(reset, unload_closes_the_stream_and_resets_once)
{
    SDL_AudioDeviceID device = stream.device.load();
    const int refs = sdl->audio_refs();
    module_unloading(false);
    EXPECT_EQ(blocks_after_setup(), std::vector<block_bytes>{neutral()});
    EXPECT_TRUE(sdl->rumbles().empty());
    // On Linux SDL's audio thread ends without the loader lock: the stream
    // closes and the library's audio reference goes with it.
    EXPECT_EQ(sdl->closes(), std::vector<SDL_AudioDeviceID>{device});
    EXPECT_EQ(sdl->audio_refs(), refs - 1);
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
    int mod;  // what the mod did, see the switch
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
    sdl->fire_event(SDL_QUIT);
    EXPECT_EQ(query(ds_is_connected), 0u);  // the game's next call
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

TEST_F(unit, quit_with_the_pad_gone_still_shuts_down)
{
    load_sdl();
    add_pad();
    sdl->set_num_joysticks(1);
    call(ds_set_trigger, 0, 1, 0x00FF05);
    commits(1);
    sdl->set_attached(0, 0);
    sdl->fire_event(SDL_QUIT);
    commits(1);
    EXPECT_EQ(controller.shut_down.load(), 1);
    EXPECT_EQ(sdl->effects().size(), 1u);
    EXPECT_TRUE(sdl->rumbles().empty());
}

// A quit on another thread that lands while a commit opens the stream, after
// the open and before the device is kept: delivered here at that very point,
// the log line the open writes.

TEST_F(reset, quit_during_an_open_closes_the_new_device_at_the_next_commit)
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
    commits(1);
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
    commits(100);  // short of the 120 after which a game that went on gets the library back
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
