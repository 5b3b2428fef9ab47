// A quit pushed on another thread while the game thread commits changed
// blocks and colours, run after run on a freshly loaded library and the real
// SDL2 with a virtual DualSense. SDL runs the quit watch on the pushing
// thread while the game thread's commits go on, so the quit lands anywhere
// in a commit; whatever the moment, the last block the pad received must be
// the neutral one (triggers free, no rumble) and the last colour SDL's player
// colour. Every other run has a
// rumble in the game's blocks.
//
// PADBRIDGE_QUIT_RACE_RUNS (default 600, 200 under ThreadSanitizer) sets the number of runs,
// PADBRIDGE_STRESS_SEED the quit moments (printed, so a failure can be rerun).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <thread>
#include <vector>

#include "guest_host.h"
#include "host_files.h"
#include "virtual_dualsense.h"

#ifndef PADBRIDGE_LIBRARY_PATH
#error "PADBRIDGE_LIBRARY_PATH must name the built library"
#endif

#ifndef PADBRIDGE_QUIT_RACE_DEFAULT_RUNS
#define PADBRIDGE_QUIT_RACE_DEFAULT_RUNS 600
#endif

static unsigned env_unsigned(const char *name, unsigned fallback)
{
    const char *text = getenv(name);
    return text != nullptr && *text != 0 ? (unsigned)strtoul(text, nullptr, 10) : fallback;
}

TEST(quit_race, the_neutral_block_is_the_last_one_the_pad_gets)
{
    const unsigned runs = env_unsigned("PADBRIDGE_QUIT_RACE_RUNS", PADBRIDGE_QUIT_RACE_DEFAULT_RUNS);
    const unsigned seed = env_unsigned("PADBRIDGE_STRESS_SEED", std::random_device{}());
    printf("quit race: seed %u (PADBRIDGE_STRESS_SEED=%u reruns these quit moments)\n", seed, seed);
    std::mt19937 random(seed);

    SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "0");
    ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    virtual_dualsense pad;
    ASSERT_TRUE(pad.attach()) << SDL_GetError();
    // A copy of its own: the library writes its log beside itself.
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    std::string library = dir + "/padbridge.so";
    ASSERT_TRUE(copy_file(PADBRIDGE_LIBRARY_PATH, library));

    const std::vector<uint8_t> neutral = dualsense_neutral_block();
    unsigned late_game_blocks = 0, neutral_missing = 0, late_colours = 0;
    const led_record sdl_colour = sdl_player_colour(SDL_GameControllerGetPlayerIndex(pad.host_handle));
    unsigned long long commits = 0, blocks = 0;
    for (unsigned run = 0; run < runs; ++run) {
        guest_host game;
        ASSERT_TRUE(game.load(library.c_str())) << game.error;
        if (run % 2)
            game.call(game.ds_rumble, 40000, 40000, 10000);
        // The pad holds a block and a colour of the library's before the race.
        game.call(game.ds_set_trigger, 0, 1, 0x00FF05);
        game.call(game.ds_set_lightbar, 1, 2, 3, 1);
        game.call(game.ds_commit);  // binds SDL, finds the pad, sends
        pad.clear();

        std::atomic<bool> quit_pushing{false}, quit_pushed{false};
        const auto quit_after =
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 1500)(random));
        std::thread quitter([&] {
            std::this_thread::sleep_for(quit_after);
            SDL_Event quit;
            memset(&quit, 0, sizeof quit);
            quit.type = SDL_QUIT;
            quit_pushing = true;
            SDL_PushEvent(&quit);  // the quit watch runs here, on this thread
            quit_pushed = true;
        });
        // A game commits once a frame, this loop as fast as it can: once the
        // quit is on its way it stops short of the 120 commits after which
        // the library takes the game for one that went on.
        for (unsigned i = 1, racing = 0; !quit_pushed && racing < 100; ++i, ++commits) {
            game.call(game.ds_set_trigger, 0, 1, (int64_t)(0x00FF00 | (i & 0xFF)));
            game.call(game.ds_set_lightbar, (int64_t)(i & 0xFF), (int64_t)((i >> 8) & 0xFF), 40, 1);
            game.call(game.ds_commit);
            racing += quit_pushing;
        }
        quitter.join();
        // After the quit the library sends nothing, however the game goes on.
        for (int i = 0; i < 10; ++i) {
            game.call(game.ds_set_trigger, 1, 2, i);
            game.call(game.ds_set_lightbar, i, i, i, 1);
            game.call(game.ds_commit);
        }
        // Nothing else can reach the pad any more; a moment for SDL to hand
        // over what was sent.
        wait_for_restore(pad, sdl_colour);  // what came is counted below
        std::vector<led_record> leds = pad.leds_seen();
        if (leds.empty() || !(leds.back() == sdl_colour))
            ++late_colours;

        std::vector<effects_record> seen = pad.effects_seen();
        blocks += seen.size();
        if (seen.empty())
            ++neutral_missing;
        else if (std::vector<uint8_t>(seen.back().bytes, seen.back().bytes + 47) != neutral)
            ++late_game_blocks;
        ASSERT_TRUE(game.unload());
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
    printf("quit race: %u runs, %llu racing commits, %llu blocks received, %u ended on a game "
           "block, %u got no neutral block, %u ended on a game colour\n",
           runs, commits, blocks, late_game_blocks, neutral_missing, late_colours);
    EXPECT_EQ(late_game_blocks, 0u) << "a game block reached the pad after the neutral one";
    EXPECT_EQ(neutral_missing, 0u);
    EXPECT_EQ(late_colours, 0u) << "a game colour reached SDL after the reset's";

    pad.detach();
    SDL_Quit();
}
