// What the player is told against the real SDL2: Steam Input's virtual
// gamepad seen instead of the DualSense, and a DualSense without an audio
// device (as over Bluetooth), each said once however many frames it lasts.
#include "integration_fixture.h"

#include "capture.h"
#include "diagnostic_lines.h"

#include <algorithm>
#include <memory>


class diagnostics : public integration {
protected:
    int count(const std::string &message) const
    {
        std::vector<std::string> messages = log_messages();
        return (int)std::count(messages.begin(), messages.end(), message);
    }

    std::string log_dump() const
    {
        std::string text = "log:\n";
        for (const std::string &line : log_messages())
            text += "  | " + line + "\n";
        return text;
    }
};

// Steam's virtual gamepad as the game's SDL shows it with Steam Input on: a
// game controller with Valve's vendor id and the virtual gamepad's product id,
// named as in SDL's controller database. Steam also has SDL leave the real
// DualSense out of its list, so the test attaches no DualSense beside it.
static SDL_JoystickID attach_steam_gamepad()
{
    SDL_VirtualJoystickDesc desc = virtual_controller_desc(0x28DE, 0x11FF, "Steam Virtual Gamepad");
    int index = SDL_JoystickAttachVirtualEx(&desc);
    return index < 0 ? -1 : SDL_JoystickGetDeviceInstanceID(index);
}

TEST_F(diagnostics, steam_input_gamepad_instead_of_the_dualsense_is_named_once)
{
    ASSERT_NO_FATAL_FAILURE(start(false));
    SDL_JoystickID steam = attach_steam_gamepad();
    ASSERT_GE(steam, 0) << SDL_GetError();
    ASSERT_TRUE(SDL_IsGameController(0)) << "SDL must see the gamepad as a game controller";

    commits(200);  // four scans
    EXPECT_EQ(host.query(host.ds_is_connected), 0u);
    std::vector<std::string> expected = {
        "nenhum DualSense entre os controles do SDL; outros controles vistos: 1",
        "  [0] 'Steam Virtual Gamepad' 28DE:11FF",
        steam_line,
    };
    EXPECT_EQ(log_messages(), expected) << log_dump();

    // Steam Input turned off: the DualSense appears and is named once.
    ASSERT_TRUE(pad.attach(true)) << SDL_GetError();
    commits(200);
    EXPECT_EQ(host.query(host.ds_is_connected), 1u);
    expected.push_back("DualSense encontrado: 'DualSense Wireless Controller' 054C:0CE6, ja aberto "
                       "pelo jogo");
    EXPECT_EQ(log_messages(), expected) << log_dump();
}

TEST_F(diagnostics, dualsense_gone_and_back_is_said_once_each)
{
    ASSERT_NO_FATAL_FAILURE(start(false));
    ASSERT_TRUE(pad.attach(false)) << SDL_GetError();
    commits(50);
    pad.detach();
    commits(100);
    ASSERT_TRUE(pad.attach(true)) << SDL_GetError();
    commits(100);
    std::vector<std::string> expected = {
        "DualSense encontrado: 'DualSense Wireless Controller' 054C:0CE6, aberto pela biblioteca",
        "DualSense desconectado",
        "DualSense reconectado: 'DualSense Wireless Controller' 054C:0CE6, ja aberto pelo jogo",
    };
    EXPECT_EQ(log_messages(), expected) << log_dump();
}

// The private server as a PC with a DualSense on Bluetooth: the controller's
// sink is taken away and only a stereo sink named like a motherboard's
// output stays. Put back as it was afterwards.
class without_controller_audio : public diagnostics {
protected:
    std::unique_ptr<audio_server_lock> server_lock;
    pulse_module controller;
    bool taken = false, board_loaded = false;

    void SetUp() override
    {
        std::string why = pulse_server::unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        if (!pulse_server::can_reload())
            GTEST_SKIP() << "this host cannot reload the server's sinks";
        server_lock.reset(new audio_server_lock);
        ASSERT_TRUE(pulse_server::sink_module("ds4", &controller));
        taken = true;
        ASSERT_TRUE(pulse_server::unload(controller));
        pulse_module board;
        if (!pulse_server::sink_module("board", &board)) {
            board = pulse_module{"", "module-null-sink",
                                 "sink_name=board rate=48000 channels=2 "
                                 "sink_properties='device.description=\"Built-in Audio Analog Stereo\"'"};
            ASSERT_TRUE(pulse_server::load(board));
            board_loaded = true;
        }
        start();
    }

    // The controller's sink back, and the board's behind it as before.
    void TearDown() override
    {
        diagnostics::TearDown();
        if (!taken)
            return;
        EXPECT_TRUE(pulse_server::load(controller));
        pulse_module board;
        if (pulse_server::sink_module("board", &board)) {
            pulse_server::unload(board);
            if (!board_loaded)
                EXPECT_TRUE(pulse_server::load(board));
        }
    }
};

TEST_F(without_controller_audio, hd_and_speaker_are_told_to_need_the_usb_cable_once)
{
    host.call(host.ds_haptics_enable, 1);
    host.call(host.ds_speaker_config, 1, 60, 0);
    commits(3 * 121 + 1);  // four attempts to open
    EXPECT_EQ(count("HD indisponivel: nenhum dispositivo do DualSense com 4 canais"), 4) << log_dump();
    EXPECT_EQ(count(no_audio_line), 1) << log_dump();
    int listed = 0;
    for (const std::string &line : log_messages())
        listed += line.size() > 30 && line.compare(line.size() - 30, 30, "] Built-in Audio Analog Stereo") == 0;
    EXPECT_EQ(listed, 4) << "the board's output is listed at each attempt\n" << log_dump();
    EXPECT_EQ(host.query(host.ds_haptics_available), 0u);
    EXPECT_EQ(host.query(host.ds_is_connected), 1u) << "effects still reach the pad";
}
