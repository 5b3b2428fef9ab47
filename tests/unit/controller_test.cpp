// Binding the host's SDL2 controller functions and finding the DualSense.
#include "unit_fixture.h"

static int count_of(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

TEST_F(unit, no_sdl2_in_the_process_fails_for_good)
{
    EXPECT_EQ(query(ds_is_connected), 0u);
    EXPECT_EQ(controller.api_state, -1);
    // SDL2 turning up later changes nothing: the binding is not tried again.
    load_sdl();
    add_pad();
    sdl->set_num_joysticks(1);
    EXPECT_EQ(query(ds_is_connected), 0u);
    commits(3);
    EXPECT_EQ(controller.api_state, -1);
    EXPECT_EQ(sdl->log_lines(), 0);
}

class missing_function : public unit, public ::testing::WithParamInterface<const char *> {};

TEST_P(missing_function, binding_is_all_or_nothing)
{
    load_sdl(std::string("omit_") + GetParam());
    add_pad();
    sdl->set_num_joysticks(1);
    EXPECT_EQ(query(ds_is_connected), 0u);
    EXPECT_EQ(controller.api_state, -1);
    commits(2);
    EXPECT_EQ(sdl->log_lines(), 0);
    // One line, naming what is missing, however often the binding is wanted.
    EXPECT_EQ(log_messages(), std::vector<std::string>{std::string("ERRO: o SDL2 carregado nao tem ") +
                                                       GetParam() +
                                                       "; controle desligado (precisa do SDL2 2.0.16 ou mais novo)"});
}

INSTANTIATE_TEST_SUITE_P(each_of_the_eleven, missing_function,
                         ::testing::Values("SDL_NumJoysticks", "SDL_IsGameController",
                                           "SDL_GameControllerTypeForIndex",
                                           "SDL_JoystickGetDeviceInstanceID",
                                           "SDL_GameControllerFromInstanceID",
                                           "SDL_GameControllerOpen",
                                           "SDL_GameControllerGetAttached",
                                           "SDL_GameControllerSendEffect",
                                           "SDL_GameControllerRumble", "SDL_AddEventWatch",
                                           "SDL_WasInit"));

TEST_F(unit, sdl_without_del_event_watch_still_binds)
{
    load_sdl("omit_SDL_DelEventWatch");
    add_pad();
    sdl->set_num_joysticks(1);
    EXPECT_EQ(query(ds_is_connected), 1u);
    module_unloading(false);  // must not need the missing function
    EXPECT_EQ(controller.shut_down.load(), 1);
}

// Two DualSenses (at 1 and 3) among other joysticks: the game's pad wins.
// Non-controllers are skipped without asking their type.
struct choice_case {
    const char *what;
    bool host_holds_1, host_holds_3;
    int player_1, player_3;
    int chosen;
    bool library_opens;
    const char *why;
};

static const choice_case choice_cases[] = {
    {"neither_held", false, false, -1, -1, 1, true,
     "aberto pela biblioteca (indice 1: o primeiro de 2; o jogo nao tem nenhum aberto)"},
    {"second_held", false, true, -1, -1, 3, false, "ja aberto pelo jogo"},
    {"both_held", true, true, -1, -1, 1, false,
     "ja aberto pelo jogo (indice 1: o primeiro entre 2 abertos pelo jogo)"},
    {"both_held_player_0_second", true, true, 1, 0, 3, false,
     "ja aberto pelo jogo (indice 3: o do jogador 0 entre 2 abertos pelo jogo)"},
};

class pad_choice : public unit, public ::testing::WithParamInterface<choice_case> {};

TEST_P(pad_choice, the_game_pad_wins_among_several_dualsenses)
{
    const choice_case &c = GetParam();
    load_sdl();
    sdl_double_joystick plain = sdl_double_ps5_pad(50);
    plain.is_game_controller = 0;
    sdl->set_joystick(0, &plain);
    sdl_double_joystick xbox = sdl_double_ps5_pad(51);
    xbox.type = SDL_CONTROLLER_TYPE_XBOXONE;
    sdl->set_joystick(2, &xbox);
    add_pad(1, c.host_holds_1);
    add_pad(3, c.host_holds_3);
    sdl->set_player_index(1, c.player_1);
    sdl->set_player_index(3, c.player_3);
    sdl->set_num_joysticks(4);

    EXPECT_EQ(query(ds_is_connected), 1u);
    EXPECT_EQ(controller.handle.load(), sdl->handle(c.chosen));
    std::string calls = sdl->log_text();
    EXPECT_EQ(count_of(calls, "SDL_GameControllerTypeForIndex(0)"), 0);
    EXPECT_EQ(count_of(calls, "SDL_GameControllerOpen"), c.library_opens ? 1 : 0);
    EXPECT_EQ(log_messages(), std::vector<std::string>{
                                  std::string("DualSense encontrado: 'DualSense Wireless Controller' 054C:0CE6, ") +
                                  c.why});
}

INSTANTIATE_TEST_SUITE_P(cases, pad_choice, ::testing::ValuesIn(choice_cases),
                         [](const ::testing::TestParamInfo<choice_case> &info) { return std::string(info.param.what); });

// The library opened a reference of its own (the game held none); the game
// then opens the other pad: the library moves to it at a later scan and
// gives its own reference back.
TEST_F(unit, a_pad_the_game_opens_later_takes_over_from_the_librarys_own)
{
    load_sdl();
    add_pad(0);
    add_pad(1);
    sdl->set_num_joysticks(2);
    call(ds_set_trigger, 0, 1, 0x00FF05);  // a block for each pad the library drives
    commits(1);
    ASSERT_EQ(controller.handle.load(), sdl->handle(0));
    sdl_double_joystick held = sdl_double_ps5_pad(101);
    held.host_opened = 1;
    sdl->set_joystick(1, &held);
    sdl->set_joystick_identity(1, "DualSense Wireless Controller", 0x054C, 0x0CE6);
    sdl->log_clear();
    commits(61);
    EXPECT_EQ(controller.handle.load(), sdl->handle(1));
    std::string calls = sdl->log_text();
    EXPECT_EQ(count_of(calls, "SDL_GameControllerClose(h0)"), 1);
    ASSERT_GE(sdl->effects().size(), 2u);
    EXPECT_EQ(sdl->effects().back().handle, sdl->handle(1));
    // At the unload the library closes nothing of the game's.
    sdl->log_clear();
    module_unloading(false);
    EXPECT_EQ(count_of(sdl->log_text(), "SDL_GameControllerClose"), 0);
}

// A reference of the library's own is given back at the unload.
TEST_F(unit, the_librarys_own_reference_is_closed_at_the_unload)
{
    load_sdl();
    add_pad(0);
    sdl->set_num_joysticks(1);
    call(ds_set_trigger, 0, 1, 0x00FF05);  // the unload has a trigger to free
    commits(1);
    sdl->log_clear();
    module_unloading(false);
    std::string calls = sdl->log_text();
    EXPECT_EQ(count_of(calls, "SDL_GameControllerClose(h0)"), 1);
    EXPECT_LT(calls.find("SDL_GameControllerSendEffect"), calls.find("SDL_GameControllerClose"));
}

TEST_F(unit, the_hosts_own_handle_is_preferred)
{
    load_sdl();
    add_pad(0, true);
    sdl->set_num_joysticks(1);
    EXPECT_EQ(query(ds_is_connected), 1u);
    EXPECT_EQ(controller.handle.load(), sdl->handle(0));
    EXPECT_EQ(count_of(sdl->log_text(), "SDL_GameControllerOpen"), 0);
}

TEST_F(unit, joystick_count_is_asked_again_after_each_skipped_index)
{
    load_sdl();
    sdl_double_joystick plain = sdl_double_ps5_pad(50);
    plain.is_game_controller = 0;
    sdl->set_joystick(0, &plain);
    add_pad(1);
    // 2 at the first two asks, then the pad at index 1 is gone from the list.
    sdl->set_num_joysticks(2);
    sdl->push_num_joysticks(2);
    sdl->push_num_joysticks(2);
    sdl->push_num_joysticks(1);
    EXPECT_EQ(query(ds_is_connected), 0u);
    EXPECT_EQ(count_of(sdl->log_text(), "SDL_IsGameController(1)"), 0);
}

TEST_F(unit, scans_every_61st_call_while_no_pad_is_present)
{
    load_sdl();
    sdl->set_num_joysticks(0);
    std::vector<int> scanning_calls;
    for (int call_number = 1; call_number <= 130; ++call_number) {
        sdl->log_clear();
        query(ds_is_connected);
        std::string calls = sdl->log_text();
        if (calls.find("SDL_NumJoysticks") != std::string::npos)
            scanning_calls.push_back(call_number);
        else if (call_number > 1)
            EXPECT_EQ(calls, "") << "call " << call_number;
    }
    EXPECT_EQ(scanning_calls, (std::vector<int>{1, 62, 123}));
}

TEST_F(unit, unplugged_pad_is_dropped_and_replaced_in_the_same_call)
{
    load_sdl();
    add_pad(0);
    sdl->set_num_joysticks(1);
    EXPECT_EQ(query(ds_is_connected), 1u);
    for (int i = 2; i <= 4; ++i)
        EXPECT_EQ(query(ds_is_connected), 1u);
    // The pad at index 0 goes away and another one arrives at index 1.
    remove_pad(0);
    add_pad(1);
    sdl->set_num_joysticks(2);
    sdl->log_clear();
    EXPECT_EQ(query(ds_is_connected), 1u);
    EXPECT_EQ(controller.handle.load(), sdl->handle(1));
    std::string calls = sdl->log_text();
    EXPECT_EQ(calls.find("SDL_GameControllerFromInstanceID(100)"), 0u);
    EXPECT_EQ(calls.find("(h0)"), std::string::npos) << "the gone pad's handle went to SDL";
    EXPECT_NE(calls.find("SDL_NumJoysticks"), std::string::npos);
    EXPECT_EQ(controller.rescan_countdown, 60);
}

// The host closes its handle while the pad stays: SDL may have freed it, so
// the library must not pass it to SDL again; it opens a handle of its own.
TEST_F(unit, a_handle_the_host_closed_is_not_used_again)
{
    load_sdl();
    add_pad(0, true);
    sdl->set_num_joysticks(1);
    EXPECT_EQ(query(ds_is_connected), 1u);
    sdl_double_joystick pad = sdl_double_ps5_pad(100);
    pad.host_opened = 0;
    sdl->set_joystick(0, &pad);
    sdl->log_clear();
    EXPECT_EQ(query(ds_is_connected), 1u);
    std::string calls = sdl->log_text();
    size_t opened = calls.find("SDL_GameControllerOpen(0)");
    ASSERT_NE(opened, std::string::npos) << calls;
    EXPECT_EQ(calls.find("SDL_GameControllerFromInstanceID(100)"), 0u) << calls;
    EXPECT_EQ(calls.substr(0, opened).find("(h0)"), std::string::npos)
        << "the closed handle went to SDL:\n" << calls;
    EXPECT_EQ(query(ds_is_connected), 1u);
}

TEST_F(unit, a_pad_that_cannot_be_opened_waits_for_the_next_scan)
{
    load_sdl();
    sdl_double_joystick pad = sdl_double_ps5_pad(7);
    pad.open_ok = 0;
    sdl->set_joystick(0, &pad);
    sdl->set_num_joysticks(1);
    EXPECT_EQ(query(ds_is_connected), 0u);
    pad.open_ok = 1;
    sdl->set_joystick(0, &pad);
    for (int i = 0; i < 60; ++i)
        EXPECT_EQ(query(ds_is_connected), 0u);
    EXPECT_EQ(query(ds_is_connected), 1u);  // the 62nd call scans
}
