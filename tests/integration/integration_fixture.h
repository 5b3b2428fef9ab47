// The test process plays the host game: it initialises the real SDL2, owns a
// virtual DualSense and loads a private copy of the built library (so the
// log file beside it belongs to this test alone).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "guest_host.h"
#include "host_files.h"
#include "virtual_dualsense.h"

#ifndef PADBRIDGE_LIBRARY_PATH
#error "PADBRIDGE_LIBRARY_PATH must name the built library"
#endif

inline void pause_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Waits, within a generous bound, for something another thread does. True
// once it happened.
template <class Done> bool wait_until(Done done, int limit_ms = 10000)
{
    for (int waited = 0; !done(); waited += 2) {
        if (waited >= limit_ms)
            return false;
        pause_ms(2);
    }
    return true;
}

#ifdef _WIN32
static const char library_file_name[] = "padbridge.dll";
static const char path_separator[] = "\\";
static const char platform_name[] = "Windows x86-64";
#else
static const char library_file_name[] = "padbridge.so";
static const char path_separator[] = "/";
static const char platform_name[] = "Linux x86-64";
#endif

// The log's first line: the project's version as CMake has it.
static const std::string log_version_line =
    std::string("padbridge versao " PADBRIDGE_TEST_VERSION ", plataforma ") + platform_name;

// The messages of the log at `path`, without their stamps.
inline std::vector<std::string> log_messages_in(const std::string &path)
{
    std::vector<std::string> lines;
    for (const std::string &line : split_lines(read_file(path))) {
        size_t stamp_end = line.find("] ");
        lines.push_back(stamp_end == std::string::npos ? line : line.substr(stamp_end + 2));
    }
    // Every log opens with the version line; the messages follow it.
    if (!lines.empty()) {
        EXPECT_EQ(lines.front(), log_version_line);
        lines.erase(lines.begin());
    }
    return lines;
}

class integration : public ::testing::Test {
protected:
    guest_host host;
    virtual_dualsense pad;
    std::string dir;

    // With attach_pad false the test attaches (or not) itself.
    void start(bool attach_pad = true, Uint32 sdl_flags = SDL_INIT_GAMECONTROLLER)
    {
        // A run against another SDL names the one it put on the loader path:
        // the host must have that one, not the system's.
        const char *want = getenv("PADBRIDGE_EXPECT_SDL_VERSION");
        if (want != nullptr && want[0] != 0) {
            SDL_version linked;
            SDL_GetVersion(&linked);
            char got[32];
            snprintf(got, sizeof got, "%u.%u.%u", linked.major, linked.minor, linked.patch);
            ASSERT_STREQ(want, got) << "the SDL2 the host loaded";
        }
        SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "0");
        ASSERT_EQ(SDL_Init(sdl_flags), 0) << SDL_GetError();
        if (attach_pad)
            ASSERT_TRUE(pad.attach()) << SDL_GetError();
        dir = make_temp_dir();
        ASSERT_FALSE(dir.empty());
        ASSERT_TRUE(copy_file(native_path(PADBRIDGE_LIBRARY_PATH), library_path()));
        ASSERT_TRUE(host.load(library_path().c_str())) << host.error;
    }

    // Unload first (the library may send its neutral block to the pad on the
    // way out), then the pad, then SDL.
    void TearDown() override
    {
        host.unload();
        if (pad.instance >= 0)
            pad.detach();
        SDL_Quit();
    }

    std::string library_path() const { return dir + path_separator + library_file_name; }
    std::string log_path() const { return dir + path_separator + "padbridge.log"; }

    // The log's messages without their stamps.
    std::vector<std::string> log_messages() const { return log_messages_in(log_path()); }

    bool log_has(const std::string &message) const
    {
        for (const std::string &line : log_messages())
            if (line == message)
                return true;
        return false;
    }

    // Commits at a frame-like pace until `done` holds, at most `limit` times,
    // pumping SDL's events each frame as a game's loop does (over SDL3 that is
    // when audio device removals are delivered).
    template <class Done>
    bool commit_until(Done done, int limit)
    {
        for (int i = 0; i < limit; ++i) {
            if (done())
                return true;
            SDL_PumpEvents();
            host.call(host.ds_commit);
            pause_ms(10);
        }
        return done();
    }

    void commits(int n, int pause_between_ms = 0)
    {
        for (int i = 0; i < n; ++i) {
            host.call(host.ds_commit);
            if (pause_between_ms > 0)
                pause_ms(pause_between_ms);
        }
    }
};
