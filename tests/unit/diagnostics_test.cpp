// The lines that tell the player why the controller's features do not work:
// other controllers seen instead of the DualSense (Steam Input among them),
// the DualSense found, gone and back, and a controller without an audio
// device. Each situation is written once, however many frames it lasts.
#include "unit_fixture.h"
#include "../integration/diagnostic_lines.h"

#include <algorithm>

static const char dualsense_found[] =
    "DualSense encontrado: 'DualSense Wireless Controller' 054C:0CE6, aberto pela biblioteca";

class diagnostics : public unit {
protected:
    // A game controller SDL reports as something other than a DualSense.
    void add_other(int index, const char *name, Uint16 vendor, Uint16 product)
    {
        sdl_double_joystick other = sdl_double_ps5_pad(200 + index);
        other.type = SDL_CONTROLLER_TYPE_XBOX360;
        sdl->set_joystick(index, &other);
        sdl->set_joystick_identity(index, name, vendor, product);
    }

    int count(const std::string &message) const
    {
        std::vector<std::string> messages = log_messages();
        return (int)std::count(messages.begin(), messages.end(), message);
    }

    std::vector<std::string> messages_from(size_t first) const
    {
        std::vector<std::string> messages = log_messages();
        if (first > messages.size())
            first = messages.size();
        return std::vector<std::string>(messages.begin() + (long)first, messages.end());
    }
};

TEST_F(diagnostics, steam_input_gamepad_is_named_once_per_set_of_controllers)
{
    load_sdl();
    add_other(0, "Steam Virtual Gamepad", 0x28DE, 0x11FF);
    sdl->set_num_joysticks(1);
    commits(200);  // scans at commits 1, 62, 123 and 184
    EXPECT_EQ(query(ds_is_connected), 0u);
    std::vector<std::string> expected = {
        "nenhum DualSense entre os controles do SDL; outros controles vistos: 1",
        "  [0] 'Steam Virtual Gamepad' 28DE:11FF",
        steam_line,
    };
    EXPECT_EQ(log_messages(), expected);

    // Frames between scans make no SDL call at all.
    sdl->log_clear();
    commits(30);
    EXPECT_EQ(sdl->log_text(), "");

    // A second controller joins: the new set is written once.
    add_other(1, "Xbox 360 Controller", 0x045E, 0x028E);
    sdl->set_num_joysticks(2);
    commits(200);
    std::vector<std::string> again = {
        "nenhum DualSense entre os controles do SDL; outros controles vistos: 2",
        "  [0] 'Steam Virtual Gamepad' 28DE:11FF",
        "  [1] 'Xbox 360 Controller' 045E:028E",
        steam_line,
    };
    EXPECT_EQ(messages_from(expected.size()), again);

    // Both leave and the first comes back: gone and back is a change too.
    sdl->set_num_joysticks(0);
    commits(122);
    EXPECT_EQ(log_messages().size(), expected.size() + again.size()) << "no line for no controller";
    sdl->set_num_joysticks(1);
    commits(122);
    EXPECT_EQ(messages_from(expected.size() + again.size()), expected);
}

TEST_F(diagnostics, other_controllers_without_steam_are_listed_without_the_steam_line)
{
    load_sdl();
    // Not a game controller to SDL: not listed, its identity not asked.
    sdl_double_joystick wheel = sdl_double_ps5_pad(300);
    wheel.is_game_controller = 0;
    sdl->set_joystick(0, &wheel);
    add_other(1, "Xbox Series X Controller", 0x045E, 0x0B12);
    // Same vendor, another product: Steam's own controller, not its virtual pad.
    add_other(2, "Steam Controller", 0x28DE, 0x1102);
    sdl->set_num_joysticks(3);
    commits(130);
    std::vector<std::string> expected = {
        "nenhum DualSense entre os controles do SDL; outros controles vistos: 2",
        "  [1] 'Xbox Series X Controller' 045E:0B12",
        "  [2] 'Steam Controller' 28DE:1102",
    };
    EXPECT_EQ(log_messages(), expected);
    EXPECT_EQ(sdl->log_text().find("SDL_JoystickNameForIndex(0)"), std::string::npos);

    // The same two in the other order are the same set.
    add_other(1, "Steam Controller", 0x28DE, 0x1102);
    add_other(2, "Xbox Series X Controller", 0x045E, 0x0B12);
    commits(130);
    EXPECT_EQ(log_messages(), expected);
}

TEST_F(diagnostics, list_is_bounded_and_names_cannot_break_a_line)
{
    load_sdl();
    std::string long_name(200, 'x');
    add_other(0, "Pad\nwith\tcontrol\x7f" "characters", 0x1234, 0xABCD);
    add_other(1, long_name.c_str(), 0x0001, 0x0002);
    for (int i = 2; i < 8; ++i)
        add_other(i, "Generic Pad", 0x0079, 0x0006);
    add_other(5, "Steam Virtual Gamepad", 0x28DE, 0x11FF);  // past the listed ones
    add_other(4, nullptr, 0x0079, 0x0006);                 // SDL has no name for it
    sdl->set_num_joysticks(8);
    commits(1);
    std::vector<std::string> messages = log_messages();
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(messages[0], "nenhum DualSense entre os controles do SDL; outros controles vistos: 8");
    EXPECT_EQ(messages[1], "  [0] 'Pad?with?control?characters' 1234:ABCD");
    EXPECT_EQ(messages[2], "  [1] '" + std::string(63, 'x') + "' 0001:0002");
    std::vector<std::string> tail(messages.begin() + 3, messages.end());
    std::vector<std::string> expected = {
        "  [2] 'Generic Pad' 0079:0006",
        "  [3] 'Generic Pad' 0079:0006",
        "  [4] '?' 0079:0006",
        "  [5] 'Steam Virtual Gamepad' 28DE:11FF",
        "  ... e mais 2",
        steam_line,
    };
    EXPECT_EQ(tail, expected);
}

TEST_F(diagnostics, dualsense_found_gone_and_back_once_each)
{
    load_sdl();
    add_other(0, "Steam Virtual Gamepad", 0x28DE, 0x11FF);
    add_pad(1, true);
    sdl->set_num_joysticks(2);
    EXPECT_EQ(query(ds_is_connected), 1u);
    commits(100);
    const std::string host_had_it =
        "DualSense encontrado: 'DualSense Wireless Controller' 054C:0CE6, ja aberto pelo jogo";
    EXPECT_EQ(log_messages(), std::vector<std::string>{host_had_it})
        << "with the DualSense found, other controllers are not listed";

    remove_pad(1);
    sdl->set_num_joysticks(1);
    commits(100);
    EXPECT_EQ(count("DualSense desconectado"), 1);
    std::vector<std::string> messages = log_messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[1], "DualSense desconectado") << "gone first, then the rescan's list";

    // Back at another index, now opened by the library; then gone and back again.
    add_pad(2);
    sdl->set_num_joysticks(3);
    commits(100);
    const std::string back =
        "DualSense reconectado: 'DualSense Wireless Controller' 054C:0CE6, aberto pela biblioteca";
    EXPECT_EQ(count(back), 1);
    remove_pad(2);
    commits(1);
    add_pad(2);
    commits(100);
    EXPECT_EQ(count(host_had_it), 1);
    EXPECT_EQ(count("DualSense desconectado"), 2);
    EXPECT_EQ(count(back), 2);
    EXPECT_EQ(count(dualsense_found), 0);
}

class missing_identity : public diagnostics, public ::testing::WithParamInterface<const char *> {};

// Without any one of the three the list is skipped; the found line keeps
// what it can still name, and the controller works as before.
TEST_P(missing_identity, skips_the_list_and_shortens_the_found_line)
{
    const std::string missing = GetParam();
    load_sdl("omit_" + missing);
    add_other(0, "Steam Virtual Gamepad", 0x28DE, 0x11FF);
    sdl->set_num_joysticks(1);
    commits(130);
    EXPECT_EQ(controller.api_state, 1);
    EXPECT_TRUE(log_messages().empty());

    add_pad(1);
    sdl->set_num_joysticks(2);
    commits(61);
    EXPECT_EQ(query(ds_is_connected), 1u);
    std::string found = missing == "SDL_JoystickNameForIndex"
                            ? "DualSense encontrado: '?' 054C:0CE6, aberto pela biblioteca"
                            : "DualSense encontrado: 'DualSense Wireless Controller', aberto pela biblioteca";
    EXPECT_EQ(log_messages(), std::vector<std::string>{found});
}

INSTANTIATE_TEST_SUITE_P(each_of_the_three, missing_identity,
                         ::testing::Values("SDL_JoystickNameForIndex", "SDL_JoystickGetDeviceVendor",
                                           "SDL_JoystickGetDeviceProduct"));

struct audio_case {
    const char *label;
    bool hd;
    std::vector<const char *> devices;
    bool said;
    int unavailable;  // attempts that found no 4-channel device
};

static void PrintTo(const audio_case &c, std::ostream *out)
{
    *out << c.label;
}

class no_audio_device : public diagnostics, public ::testing::WithParamInterface<audio_case> {};

// A connected DualSense and a wanted stream, over several retries: the line
// is written once when no device is named like the controller, never when
// one is (refused or not).
TEST_P(no_audio_device, said_once_when_no_device_is_named_like_the_controller)
{
    const audio_case &c = GetParam();
    load_sdl();
    add_pad();
    sdl->set_num_joysticks(1);
    for (size_t i = 0; i < c.devices.size(); ++i) {
        sdl_double_audio_device device = sdl_double_audio_default(c.devices[i]);
        device.channels = 2;
        sdl->set_audio_device((int)i, &device);
    }
    sdl->set_num_audio_devices((int)c.devices.size());
    if (c.hd)
        call(ds_haptics_enable, 1);
    else
        call(ds_speaker_config, 1, 60, 0);
    commits(3 * 121 + 1);
    EXPECT_EQ(count("HD indisponivel: nenhum dispositivo do DualSense com 4 canais"), c.unavailable);
    EXPECT_EQ(count(no_audio_line), c.said ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    cases, no_audio_device,
    ::testing::Values(audio_case{"hd_no_devices", true, {}, true, 4},
                      audio_case{"speaker_other_devices", false, {"Speakers (Realtek)", "HDMI"}, true, 4},
                      audio_case{"hd_named_but_two_channels", true, {"Speakers", "Wireless Controller"}, false, 4},
                      // Linux opens it for the speaker feed alone, at the first attempt.
                      audio_case{"speaker_named_but_two_channels", false, {"DualSense Wireless Controller"},
                                 false, PLATFORM_SOUND_SERVER_PROFILES ? 1 : 4}),
    [](const ::testing::TestParamInfo<audio_case> &info) { return std::string(info.param.label); });

TEST_F(diagnostics, no_audio_device_needs_a_connected_dualsense)
{
    load_sdl();
    sdl_double_audio_device speakers = sdl_double_audio_default("Speakers (Realtek)");
    sdl->set_audio_device(0, &speakers);
    sdl->set_num_audio_devices(1);
    call(ds_haptics_enable, 1);
    commits(3 * 121 + 1);
    EXPECT_EQ(count(no_audio_line), 0);
    EXPECT_EQ(log_messages(), std::vector<std::string>{"modo de vibracao: HD"});
}
