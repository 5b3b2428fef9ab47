// Unit tests link the library's code directly over a scripted platform and
// load the SDL test double, so they can script SDL and look at any state.
// ctest runs every test in a process of its own: the library's state is
// process-wide and partly one-way, as in a host.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <vector>

#include "controller/controller.h"
#include "diag/log.h"
#include "effects/effects.h"
#include "haptics/haptics.h"
#include "haptics/mixer.h"
#include "haptics/stream.h"
#include "host/guest.h"
#include "speaker/speaker.h"
#include "../../src/platform/platform.h"
#include "sdl_double_client.h"
#include "test_platform.h"

#define UNIT_EXPORTS(X)                                                                    \
    X(ds_set_intensity) X(ds_set_trigger) X(ds_set_lightbar) X(ds_rumble) X(ds_commit)     \
    X(ds_is_connected) X(ds_haptics_enable) X(ds_haptics_available) X(ds_haptic)           \
    X(ds_haptic_loop) X(ds_speaker_config) X(ds_speaker_available) X(ds_speaker_push)

#define UNIT_DECLARE(name) extern "C" void name(uint8_t *rdram, guest_context *ctx);
UNIT_EXPORTS(UNIT_DECLARE)
#undef UNIT_DECLARE

extern "C" const uint32_t recomp_api_version;
typedef void (*export_fn)(uint8_t *, guest_context *);

// The log's first line: the project's version as CMake has it.
static const char log_version_line[] = "padbridge versao " PADBRIDGE_TEST_VERSION ", plataforma Linux x86-64";
using block_bytes = std::array<uint8_t, 47>;

class unit : public ::testing::Test {
protected:
    const sdl_double::Api *sdl = nullptr;
    guest_context ctx{};
    std::string dir;

    void SetUp() override
    {
        char pattern[] = "/tmp/padbridge-unit-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        snprintf(test_own_path, sizeof test_own_path, "%s/padbridge.so", dir.c_str());
    }

    // Loads the SDL double (or one of its variants missing a function) as
    // the host's SDL2.
    void load_sdl(const std::string &variant = "full")
    {
        sdl = &sdl_double::load(variant);
        sdl->reset();
    }

    // A DualSense at `index` (the host has it open when host_opened).
    void add_pad(int index = 0, bool host_opened = false)
    {
        sdl_double_joystick pad = sdl_double_ps5_pad(100 + index);
        pad.host_opened = host_opened ? 1 : 0;
        if (sdl->set_joystick(index, &pad) != 0)
            ADD_FAILURE() << "set_joystick";
        sdl->set_joystick_identity(index, "DualSense Wireless Controller", 0x054C, 0x0CE6);
    }

    // The pad at `index` is unplugged and leaves SDL's list.
    void remove_pad(int index = 0)
    {
        sdl_double_joystick gone = sdl_double_ps5_pad(100 + index);
        gone.is_game_controller = 0;
        gone.attached = 0;
        if (sdl->set_joystick(index, &gone) != 0)
            ADD_FAILURE() << "set_joystick";
    }

    // The 4-channel controller device as the only audio output, audio running.
    void add_audio_device(const char *name = "DualSense Wireless Controller", int channels = 4)
    {
        sdl_double_audio_device device = sdl_double_audio_default(name);
        device.channels = (Uint8)channels;
        sdl->set_audio_device(0, &device);
        sdl->set_num_audio_devices(1);
    }

    void call(export_fn fn, int64_t a0 = 0, int64_t a1 = 0, int64_t a2 = 0, int64_t a3 = 0)
    {
        ctx.gpr[reg_a0] = (uint64_t)a0;
        ctx.gpr[reg_a1] = (uint64_t)a1;
        ctx.gpr[reg_a2] = (uint64_t)a2;
        ctx.gpr[reg_a3] = (uint64_t)a3;
        fn(nullptr, &ctx);
    }

    uint64_t query(export_fn fn)
    {
        ctx.gpr[reg_v0] = 0xFFFFFFFFFFFFFFFFull;
        fn(nullptr, &ctx);
        return ctx.gpr[reg_v0];
    }

    void commits(int n)
    {
        for (int i = 0; i < n; ++i)
            call(ds_commit);
    }

    std::vector<block_bytes> sent_blocks() const
    {
        std::vector<block_bytes> blocks;
        for (const sdl_double_effect &effect : sdl->effects()) {
            block_bytes bytes{};
            for (int i = 0; i < 47 && i < effect.copied; ++i)
                bytes[i] = effect.data[i];
            blocks.push_back(bytes);
        }
        return blocks;
    }

    static block_bytes current_block()
    {
        block_bytes bytes;
        memcpy(bytes.data(), &effects.block, 47);
        return bytes;
    }

    // The SDL calls of one function, as the double logged them (since the
    // last log_clear), e.g. "SDL_GameControllerSetLED(h0,1,2,3)".
    std::vector<std::string> sdl_calls(const std::string &function) const
    {
        std::vector<std::string> calls;
        std::string text = sdl->log_text();
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(start, end - start);
            if (line.compare(0, function.size() + 1, function + "(") == 0)
                calls.push_back(line);
            start = end + 1;
        }
        return calls;
    }

    std::string log_path() const { return dir + "/padbridge.log"; }

    std::vector<std::string> log_lines() const
    {
        std::vector<std::string> lines;
        FILE *file = fopen(log_path().c_str(), "r");
        if (file == nullptr)
            return lines;
        char line[1024];
        while (fgets(line, sizeof line, file) != nullptr) {
            std::string text(line);
            if (!text.empty() && text.back() == '\n')
                text.pop_back();
            lines.push_back(text);
        }
        fclose(file);
        return lines;
    }

    // The log's messages without their "[tick] " stamps.
    std::vector<std::string> log_messages() const
    {
        std::vector<std::string> messages;
        for (const std::string &line : log_lines()) {
            size_t end = line.find("] ");
            messages.push_back(end == std::string::npos ? line : line.substr(end + 2));
        }
        // Every log opens with the version line; the messages follow it.
        if (!messages.empty()) {
            EXPECT_EQ(messages.front(), log_version_line);
            messages.erase(messages.begin());
        }
        return messages;
    }
};
