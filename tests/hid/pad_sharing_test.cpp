// The game and a mod drive one DualSense at once, through SDL's real PS5
// driver: the test process is the game (it opens the pad, rumbles it every
// frame as a recompiled game's rumble pak does, sets its player index and
// colour) and loads the built library as the runtime does. SDL runs over a
// recorded pad (SDL built by scripts/build-sdl.sh *-hid); the assertions are
// on the output reports SDL wrote, read through the pad model of
// pad_reports.h.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "SDL.h"
#include "guest_host.h"
#include "host_files.h"
#include "pad_reports.h"

#ifndef PADBRIDGE_LIBRARY_PATH
#error "PADBRIDGE_LIBRARY_PATH must name the built library"
#endif

namespace {

// SDL's PS5 driver's colour for a player index (SetLedsForPlayerIndex).
void sdl_player_colour(int index, uint8_t rgb[3])
{
    static const uint8_t colours[7][3] = {
        {0x00, 0x00, 0x40}, {0x40, 0x00, 0x00}, {0x00, 0x40, 0x00}, {0x20, 0x00, 0x20},
        {0x20, 0x10, 0x00}, {0x00, 0x10, 0x10}, {0x10, 0x10, 0x10},
    };
    int row = index >= 0 ? index % 7 : 0;
    memcpy(rgb, colours[row], 3);
}

double monotonic_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

enum { frame_ms = 16, game_strength = 0x9000 };

struct link_case {
    const char *name;
    bool bluetooth;
};

void PrintTo(const link_case &c, std::ostream *out)
{
    *out << c.name;
}

class pad_sharing : public ::testing::TestWithParam<link_case> {
protected:
    guest_host host;
    SDL_GameController *pad = nullptr;
    std::string dir;
    std::string record_path;
    int record_fd = -1;
    Uint16 game_rumble = 0;  // the game's rumble each frame; 0: none
    bool mod_commits = true;

    bool bluetooth() const { return GetParam().bluetooth; }

    void SetUp() override
    {
        if (getenv("PADBRIDGE_HID_RIG") == nullptr)
            GTEST_SKIP() << "needs SDL built over the recorded DualSense (scripts/test.sh)";
        dir = make_temp_dir();
        ASSERT_FALSE(dir.empty());
        record_path = dir + "/pad.txt";
        setenv("PS5SHIM_LOG", record_path.c_str(), 1);
        setenv("PS5SHIM_BT", bluetooth() ? "1" : "0", 1);
        // The Bluetooth connection light show is over unless a test wants it.
        setenv("PS5SHIM_TS0", "10300000", 0);
        record_fd = open(record_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ASSERT_GE(record_fd, 0);
    }

    void TearDown() override
    {
        host.unload();
        if (pad != nullptr)
            SDL_GameControllerClose(pad);
        SDL_Quit();
        if (record_fd >= 0)
            close(record_fd);
    }

    // The game starts: SDL, its pad, then the runtime loads the library. A
    // game that wants rumble over Bluetooth sets SDL's PS5 rumble hint.
    void start_game(const char *ps5_rumble_hint)
    {
        const char *want = getenv("PADBRIDGE_EXPECT_SDL_VERSION");
        if (want != nullptr && want[0] != 0) {
            SDL_version linked;
            SDL_GetVersion(&linked);
            char got[32];
            snprintf(got, sizeof got, "%u.%u.%u", linked.major, linked.minor, linked.patch);
            ASSERT_STREQ(want, got) << "the SDL2 the game loaded";
        }
        if (ps5_rumble_hint != nullptr)
            SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI_PS5_RUMBLE, ps5_rumble_hint);
        ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        double give_up = monotonic_ms() + 10000;
        while (monotonic_ms() < give_up) {
            SDL_PumpEvents();
            if (SDL_NumJoysticks() > 0 && SDL_IsGameController(0))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GT(SDL_NumJoysticks(), 0) << "SDL found no pad: is this SDL built over the recorded one?";
        ASSERT_EQ(SDL_GameControllerTypeForIndex(0), SDL_CONTROLLER_TYPE_PS5);
        pad = SDL_GameControllerOpen(0);
        ASSERT_NE(pad, nullptr) << SDL_GetError();
        ASSERT_TRUE(copy_file(native_path(PADBRIDGE_LIBRARY_PATH), dir + "/padbridge.so"));
        ASSERT_TRUE(host.load((dir + "/padbridge.so").c_str())) << host.error;
        mark("start");
    }

    void mark(const std::string &text)
    {
        char line[256];
        int n = snprintf(line, sizeof line, "%.3f M %s\n", monotonic_ms(), text.c_str());
        ASSERT_EQ(write(record_fd, line, (size_t)n), n);
    }

    // One game frame: SDL's events and joystick update (its rumble re-send),
    // the game's rumble, the mod's calls, the mod's commit.
    void frames(int n, const std::function<void(int)> &each = {})
    {
        for (int i = 0; i < n; ++i) {
            SDL_Event event;
            while (SDL_PollEvent(&event)) {
            }
            SDL_GameControllerUpdate();
            if (game_rumble != 0)
                SDL_GameControllerRumble(pad, 0, game_rumble, 1000000);
            if (each)
                each(i);
            if (mod_commits && host.module != nullptr)
                host.call(host.ds_commit);
            std::this_thread::sleep_for(std::chrono::milliseconds(frame_ms));
        }
    }

    void frames_for_ms(int ms, const std::function<void(int)> &each = {})
    {
        frames(ms / frame_ms + 1, each);
    }

    pad_record record() const { return read_pad_record(record_path); }

    // The first report that started the game's rumble.
    static double game_rumble_start(const pad_record &r)
    {
        for (const pad_report &report : r.reports)
            if (!report.from_library && report_rumbles(report.effects))
                return report.ms;
        return -1;
    }

    void expect_colour(const pad_state &state, const uint8_t rgb[3], const char *what)
    {
        EXPECT_TRUE(state.led_known) << what;
        EXPECT_EQ(state.red, rgb[0]) << what;
        EXPECT_EQ(state.green, rgb[1]) << what;
        EXPECT_EQ(state.blue, rgb[2]) << what;
    }

    static std::string gaps_text(const std::vector<std::pair<double, double>> &gaps)
    {
        std::string text;
        for (const auto &gap : gaps)
            text += " " + std::to_string((int)gap.second) + " ms at " + std::to_string((int)gap.first);
        return text.empty() ? " none" : text;
    }
};

// The library's load sends nothing; a mod's colour reaches the pad with the
// game's rumble in the same report; the release gives SDL's colour back.
TEST_P(pad_sharing, load_colour_and_release_leave_the_game_rumble_running)
{
    start_game("1");
    game_rumble = game_strength;
    frames(40);
    mark("colour");
    host.call(host.ds_set_lightbar, 10, 200, 30, 1);
    frames(40);
    mark("release");
    host.call(host.ds_set_lightbar, 0, 0, 0, 0);
    frames(40);
    mark("end");

    pad_record r = record();
    double started = game_rumble_start(r);
    ASSERT_GE(started, 0) << "the game's rumble never reached the pad";
    for (const pad_report &report : r.reports)
        EXPECT_FALSE(report.from_library) << "the library sent a block with nothing set, at " << report.ms;
    auto gaps = rumble_gaps(r, started, marker_ms(r, "end"));
    EXPECT_TRUE(gaps.empty()) << "the game's rumble stopped:" << gaps_text(gaps);
    const uint8_t mod[3] = {10, 200, 30};
    expect_colour(pad_at(r, marker_ms(r, "release")), mod, "the mod's colour");
    uint8_t sdl[3];
    sdl_player_colour(SDL_GameControllerGetPlayerIndex(pad), sdl);
    expect_colour(pad_at(r, marker_ms(r, "end")), sdl, "SDL's player colour after the release");
}

// A trigger change cannot carry the game's rumble: the pad stops until SDL's
// next re-send of it. The unload restores the trigger and leaves the game's
// colour; SDL's re-send goes on.
TEST_P(pad_sharing, a_trigger_change_and_the_unload_pause_the_game_rumble_until_sdl_resends_it)
{
    start_game("1");
    SDL_GameControllerSetLED(pad, 5, 99, 7);
    game_rumble = game_strength;
    frames(40);
    mark("trigger");
    host.call(host.ds_set_trigger, 1, 1, 0x00C805);
    frames_for_ms(2600);
    mark("unload");
    ASSERT_TRUE(host.unload());
    frames_for_ms(2600);
    mark("end");

    pad_record r = record();
    double trigger = marker_ms(r, "trigger"), unload = marker_ms(r, "unload"), end = marker_ms(r, "end");
    ASSERT_GE(game_rumble_start(r), 0);
    int blocks = 0;
    for (const pad_report &report : r.reports)
        blocks += report.from_library ? 1 : 0;
    EXPECT_EQ(blocks, 2) << "the trigger's block, then the unload's restore";
    EXPECT_EQ(pad_at(r, unload).left_trigger_mode, 1);
    EXPECT_EQ(pad_at(r, end).left_trigger_mode, 5) << "the unload frees the trigger";
    auto during = rumble_gaps(r, trigger, unload);
    auto after = rumble_gaps(r, unload, end);
    printf("gap after the trigger change:%s\ngap after the unload:%s\n", gaps_text(during).c_str(),
           gaps_text(after).c_str());
    ASSERT_EQ(during.size(), 1u) << gaps_text(during);
    EXPECT_LT(during[0].first + during[0].second, unload) << "SDL re-sent the game's rumble";
    ASSERT_EQ(after.size(), 1u) << gaps_text(after);
    EXPECT_TRUE(pad_at(r, end).rumbling) << "SDL's re-send of the game's rumble goes on after the unload";
    const uint8_t game[3] = {5, 99, 7};
    expect_colour(pad_at(r, end), game, "the game's colour, not a colour of the library's");
}

// A quit resets once, at the game's next call into the library: the mod's
// colour gives way to SDL's, the game's rumble state in SDL is untouched
// (its re-send goes on).
TEST_P(pad_sharing, after_a_quit_the_pad_has_sdls_colour_and_the_game_rumble)
{
    start_game("1");
    game_rumble = game_strength;
    host.call(host.ds_set_lightbar, 250, 10, 10, 1);
    host.call(host.ds_set_trigger, 0, 2, 0x804020);
    frames(40);
    mark("quit");
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    ASSERT_EQ(SDL_PushEvent(&quit), 1);
    // The game winds down: one last frame of the mod's, then SDL still runs
    // (and re-sends the game's rumble) while the mod's frames have ended.
    host.call(host.ds_commit);
    mod_commits = false;
    frames_for_ms(2600);
    mark("end");

    pad_record r = record();
    double end = marker_ms(r, "end");
    EXPECT_EQ(pad_at(r, marker_ms(r, "quit")).right_trigger_mode, 2);
    pad_state last = pad_at(r, end);
    EXPECT_EQ(last.right_trigger_mode, 5);
    uint8_t sdl[3];
    sdl_player_colour(SDL_GameControllerGetPlayerIndex(pad), sdl);
    expect_colour(last, sdl, "SDL's player colour after the quit");
    EXPECT_TRUE(last.rumbling) << "the game's rumble goes on after the quit";
    EXPECT_NE(last.motor_right, 0);
}

// SDL's own LED report for a new player index sends SDL's colour state,
// which holds the mod's colour.
TEST_P(pad_sharing, the_mod_colour_survives_a_new_player_index)
{
    start_game("1");
    host.call(host.ds_set_lightbar, 0, 90, 250, 1);
    frames(20);
    mark("player");
    SDL_GameControllerSetPlayerIndex(pad, 2);
    frames(20);
    mark("end");

    pad_record r = record();
    int sdl_led_reports = 0;
    for (const pad_report &report : r.reports)
        if (report.ms > marker_ms(r, "player") && (report.effects[1] & 0x04) != 0)
            ++sdl_led_reports;
    EXPECT_GE(sdl_led_reports, 1) << "SDL sent its LED report for the player index";
    const uint8_t mod[3] = {0, 90, 250};
    expect_colour(pad_at(r, marker_ms(r, "end")), mod, "after SDL's player-index report");
}

// While a mod's timed rumble runs, SDL's reports (here a game setting its
// colour, with no rumble of its own) end it; the library sends it again, at
// most once a second.
TEST_P(pad_sharing, the_mod_rumble_comes_back_after_sdls_reports_at_most_once_a_second)
{
    start_game("1");
    frames(10);
    mark("rumble");
    host.call(host.ds_rumble, 0xC000, 0xA000, 3000);
    frames_for_ms(3600, [this](int i) {
        if (i % 25 == 12)
            SDL_GameControllerSetLED(pad, (Uint8)i, 20, 20);
    });
    mark("end");

    pad_record r = record();
    double start = marker_ms(r, "rumble");
    std::vector<double> mod_rumble_blocks;
    double rumble_end = -1;
    for (const pad_report &report : r.reports) {
        if (!report.from_library || report.ms < start)
            continue;
        if (report_rumbles(report.effects))
            mod_rumble_blocks.push_back(report.ms);
        else if (rumble_end < 0)
            rumble_end = report.ms;
    }
    ASSERT_GE(mod_rumble_blocks.size(), 2u) << "the rumble was sent again while SDL's reports ended it";
    ASSERT_GT(rumble_end, 0) << "the block that ends the rumble";
    // 3000 ms of rumble: the first block and at most one more each second.
    EXPECT_LE(mod_rumble_blocks.size(), 4u) << "sent again more often than once a second";
    auto gaps = rumble_gaps(r, mod_rumble_blocks.front(), rumble_end);
    printf("mod rumble lost to SDL's reports:%s\n", gaps_text(gaps).c_str());
    EXPECT_FALSE(gaps.empty()) << "the game's colour reports ended the mod's rumble";
    int closed = 0;
    for (const auto &gap : gaps)
        closed += gap.first + gap.second < rumble_end ? 1 : 0;
    EXPECT_GE(closed, 1) << "the library's block brought the rumble back";
}

INSTANTIATE_TEST_SUITE_P(link, pad_sharing,
                         ::testing::Values(link_case{"usb", false}, link_case{"bluetooth", true}),
                         [](const ::testing::TestParamInfo<link_case> &info) {
                             return std::string(info.param.name);
                         });

class pad_sharing_usb : public pad_sharing {};

// HD mode on at the start: opening the stream leaves the game's rumble alone.
TEST_P(pad_sharing_usb, turning_hd_on_leaves_the_game_rumble_running)
{
    start_game(nullptr);
    game_rumble = game_strength;
    frames(20);
    mark("hd");
    host.call(host.ds_haptics_enable, 1);
    bool open = false;
    frames(60, [&](int) { open = open || host.query(host.ds_haptics_available) == 1; });
    mark("end");
    if (getenv("PULSE_SERVER") != nullptr)
        EXPECT_TRUE(open) << "the stream opened on the sound server's DualSense sink";

    pad_record r = record();
    double started = game_rumble_start(r);
    ASSERT_GE(started, 0);
    auto gaps = rumble_gaps(r, started, marker_ms(r, "end"));
    EXPECT_TRUE(gaps.empty()) << "the game's rumble stopped:" << gaps_text(gaps);
}

INSTANTIATE_TEST_SUITE_P(link, pad_sharing_usb, ::testing::Values(link_case{"usb", false}),
                         [](const ::testing::TestParamInfo<link_case> &info) {
                             return std::string(info.param.name);
                         });

class pad_sharing_bluetooth : public pad_sharing {};

// SDL2 resets the LEDs once the pad's connection light show is over (about
// 3.4 s after it connected) and then sends its colour state: the mod's.
// (SDL3 3.2.10 under sdl2-compat sends its first colour before it holds
// colours back for the light show, and then never resets.)
TEST_P(pad_sharing_bluetooth, the_mod_colour_survives_the_bluetooth_led_reset)
{
    setenv("PS5SHIM_TS0", "0", 1);
    start_game("1");
    host.call(host.ds_set_lightbar, 200, 0, 200, 1);
    frames_for_ms(4500);
    mark("end");

    pad_record r = record();
    double reset = -1;
    for (const pad_report &report : r.reports)
        if (reset < 0 && (report.effects[1] & 0x08) != 0)
            reset = report.ms;
    SDL_version linked;
    SDL_GetVersion(&linked);
    if (linked.minor < 32 || linked.patch < 50)
        EXPECT_GE(reset, 0) << "SDL2's LED reset";
    printf("SDL's LED reset %s\n", reset >= 0 ? "seen" : "not sent by this SDL");
    const uint8_t mod[3] = {200, 0, 200};
    expect_colour(pad_at(r, marker_ms(r, "end")), mod, "after SDL's LED reset");
}

// A game that keeps the pad in Bluetooth's simple mode on purpose: the
// library sends nothing that would switch it, and says so once.
TEST_P(pad_sharing_bluetooth, a_game_that_asks_for_simple_mode_keeps_it)
{
    start_game("0");
    host.call(host.ds_set_trigger, 1, 1, 0x00C805);
    host.call(host.ds_rumble, 0x8000, 0x8000, 1000);
    host.call(host.ds_set_lightbar, 1, 2, 3, 1);
    frames_for_ms(1500);
    pad_record r = record();
    EXPECT_TRUE(r.reports.empty()) << "an effects report switched the pad to its full mode";
    std::string log = read_file(dir + "/padbridge.log");
    EXPECT_NE(log.find("modo simples do Bluetooth"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(link, pad_sharing_bluetooth, ::testing::Values(link_case{"bluetooth", true}),
                         [](const ::testing::TestParamInfo<link_case> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
