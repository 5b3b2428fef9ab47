// A quit pushed on another thread while the game thread commits changed
// blocks, run after run on a freshly loaded library and the real SDL2 with a
// virtual DualSense. SDL runs the quit watch on the pushing thread, which
// hands the reset to a thread of the library's own, so the neutral block and
// a game block race for the pad; whatever the moment, the
// last block the pad received must be the neutral one. Every other run has a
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
    unsigned late_game_blocks = 0, neutral_missing = 0;
    unsigned long long commits = 0, blocks = 0;
    for (unsigned run = 0; run < runs; ++run) {
        guest_host game;
        ASSERT_TRUE(game.load(library.c_str())) << game.error;
        if (run % 2)
            game.call(game.ds_rumble, 40000, 40000, 10000);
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
            game.call(game.ds_set_lightbar, (int64_t)(i & 0xFF), (int64_t)((i >> 8) & 0xFF), 40, 1);
            game.call(game.ds_commit);
            racing += quit_pushing;
        }
        quitter.join();
        // After the quit the library sends nothing, however the game goes on.
        for (int i = 0; i < 10; ++i) {
            game.call(game.ds_set_lightbar, i, i, i, 1);
            game.call(game.ds_commit);
        }
        // The reset runs on a thread of the library's own: give it time to
        // land (nothing else can reach the pad any more).
        for (int waited = 0; waited < 5000; ++waited) {
            std::vector<effects_record> now = pad.effects_seen();
            if (!now.empty() && std::vector<uint8_t>(now.back().bytes, now.back().bytes + 47) == neutral)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }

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
           "block, %u got no neutral block\n",
           runs, commits, blocks, late_game_blocks, neutral_missing);
    EXPECT_EQ(late_game_blocks, 0u) << "a game block reached the pad after the neutral one";
    EXPECT_EQ(neutral_missing, 0u);

    pad.detach();
    SDL_Quit();
}
