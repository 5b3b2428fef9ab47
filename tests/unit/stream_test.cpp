// The audio stream's life through ds_commit and the SDL double: binding,
// opening, the status watch, closing, the retry countdown, the statistics
// line and the one rumble stop per stream.
#include "unit_fixture.h"

#include <string.h>

class stream : public unit {
protected:
    // The HD stream open, then SDL's quit and the host's new start with
    // audio: the id the library had.
    SDL_AudioDeviceID open_then_restart_sdl()
    {
        with_pad();
        add_audio_device();
        call(ds_haptics_enable, 1);
        commits(1);
        const SDL_AudioDeviceID id = ::stream.device.load();
        sdl->quit_all();
        sdl->set_init_mask(SDL_INIT_GAMECONTROLLER | SDL_INIT_JOYSTICK | SDL_INIT_EVENTS | SDL_INIT_AUDIO);
        return id;
    }

    // The host's SDL (or a variant of it) with a DualSense at index 0.
    void with_pad(const std::string &variant = "full")
    {
        load_sdl(variant);
        add_pad();
        sdl->set_num_joysticks(1);
        call(ds_set_trigger, 0, 0, 0);  // a mod has set something: commits send the block
    }

    void set_devices(const std::vector<sdl_double_audio_device> &devices)
    {
        for (size_t i = 0; i < devices.size(); ++i)
            sdl->set_audio_device((int)i, &devices[i]);
        sdl->set_num_audio_devices((int)devices.size());
    }

    // HD mode on, the controller's device present, first commit opens it.
    void open_for_hd()
    {
        with_pad();
        add_audio_device();
        call(ds_haptics_enable, 1);
        commits(1);
        ASSERT_EQ(::stream.device.load(), SDL_DOUBLE_FIRST_AUDIO_ID);
    }

    // The refusal of a device with `channels` channels, in this platform's words.
    static std::string refusal(int channels)
    {
        char line[512];
        snprintf(line, sizeof line, PLATFORM_CHANNELS_REFUSED, channels);
        return line;
    }

    // The line for an output that can carry the speaker feed alone.
    static std::string feed_only(int channels)
    {
        char line[512];
        snprintf(line, sizeof line, PLATFORM_FEED_ONLY_DEVICE, channels);
        return line;
    }

    static sdl_double_audio_device output(const char *name, int channels)
    {
        sdl_double_audio_device device = sdl_double_audio_default(name);
        device.channels = (Uint8)channels;
        return device;
    }

    int count_messages(const std::string &prefix) const
    {
        int n = 0;
        for (const std::string &line : log_messages())
            n += line.compare(0, prefix.size(), prefix) == 0;
        return n;
    }

    int attempts() const { return count_messages("dispositivos de saida vistos pelo SDL: "); }
    int statistics_lines() const { return count_messages("callbacks="); }

    std::string last_message() const
    {
        std::vector<std::string> lines = log_messages();
        return lines.empty() ? std::string() : lines.back();
    }

    int stop_rumbles() const
    {
        int n = 0;
        for (const sdl_double_rumble &r : sdl->rumbles())
            n += r.handle == sdl->handle(0) && r.low == 0 && r.high == 0 && r.duration_ms == 0;
        return n;
    }
};

TEST_F(stream, first_wanted_commit_opens_the_controller_device)
{
    with_pad();
    set_devices({sdl_double_audio_default("Speakers (Realtek)"), sdl_double_audio_default(nullptr),
                 sdl_double_audio_default("DualSense Wireless Controller")});
    ::stream.output_rate = 12345.0f;
    call(ds_haptics_enable, 1);
    commits(1);

    std::vector<std::string> expected = {
        "modo de vibracao: HD",
        "DualSense encontrado: 'DualSense Wireless Controller' 054C:0CE6, aberto pela biblioteca",
        "audio do SDL nao estava iniciado; iniciando",
        "dispositivos de saida vistos pelo SDL: 3",
        "  [0] Speakers (Realtek)",
        "  [1] (null)",
        "  [2] DualSense Wireless Controller",
        "  abrir 'DualSense Wireless Controller' -> dev=100 canais=4 freq=48000 formato=0x8120 amostras=256",
        "HD ATIVO no dispositivo 'DualSense Wireless Controller'",
    };
    EXPECT_EQ(log_messages(), expected);
    EXPECT_EQ(sdl->init_calls(), std::vector<Uint32>{SDL_INIT_AUDIO});

    // Named exactly as listed, opened once although it holds both search strings.
    std::vector<sdl_double_open> opens = sdl->opens();
    ASSERT_EQ(opens.size(), 1u);
    const sdl_double_open &open = opens[0];
    EXPECT_STREQ(open.device, "DualSense Wireless Controller");
    EXPECT_EQ(open.iscapture, 0);
    EXPECT_EQ(open.allowed_changes, SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
    EXPECT_EQ(open.desired.freq, 48000);
    EXPECT_EQ(open.desired.format, AUDIO_F32LSB);
    EXPECT_EQ(open.desired.channels, 4);
    EXPECT_EQ(open.desired.samples, 256);
    EXPECT_EQ(open.desired.silence, 0);
    EXPECT_EQ(open.desired.padding, 0);
    EXPECT_EQ(open.desired.size, 0u);
    EXPECT_TRUE(open.desired.callback == mixer_callback);
    EXPECT_EQ(open.desired.userdata, nullptr);

    std::vector<sdl_double_pause> pauses = sdl->pauses();
    ASSERT_EQ(pauses.size(), 1u);
    EXPECT_EQ(pauses[0].id, 100u);
    EXPECT_EQ(pauses[0].pause_on, 0);

    EXPECT_EQ(::stream.device.load(), 100u);
    EXPECT_EQ(::stream.output_rate, 48000.0f) << "taken from what SDL obtained";
    EXPECT_EQ(::stream.api_state, 1);
    EXPECT_TRUE(::haptics.lock_created) << "the mixer never creates the lock";
    EXPECT_EQ(test_lock_depth, 0);
    EXPECT_EQ(stop_rumbles(), 0) << "SDL's rumble is the game's";
    EXPECT_TRUE(::stream.classic_rumble_stopped);
    EXPECT_EQ(::stream.stats_commit_count, 0) << "the opening commit takes no statistics";
    EXPECT_EQ(sent_blocks().size(), 1u) << "the commit goes on to send its block";
    EXPECT_EQ(query(ds_haptics_available), 1u);

    // The stream plays the mixer.
    std::vector<uint8_t> buffer(256 * 16, 0xAB);
    EXPECT_EQ(sdl->run_callback(buffer.data(), (int)buffer.size()), 0);
    EXPECT_EQ(::mixer.callback_count.load(), 1);
}

TEST_F(stream, failed_attempt_is_retried_on_the_121st_commit)
{
    with_pad();
    call(ds_haptics_enable, 1);
    commits(1);
    std::vector<std::string> expected = {
        "modo de vibracao: HD",
        "DualSense encontrado: 'DualSense Wireless Controller' 054C:0CE6, aberto pela biblioteca",
        "audio do SDL nao estava iniciado; iniciando",
        "dispositivos de saida vistos pelo SDL: 0",
        "o DualSense conectado nao tem dispositivo de audio (Bluetooth?): HD e alto-falante do "
        "controle precisam do cabo USB",
        "HD indisponivel: nenhum dispositivo do DualSense com 4 canais",
    };
    EXPECT_EQ(log_messages(), expected);
    EXPECT_EQ(sent_blocks().size(), 1u);

    set_devices({sdl_double_audio_default("Speakers")});
    commits(120);
    EXPECT_EQ(attempts(), 1);
    commits(1);
    EXPECT_EQ(attempts(), 2);
    EXPECT_EQ(last_message(), "HD indisponivel: nenhum dispositivo do DualSense com 4 canais");
    EXPECT_TRUE(sdl->opens().empty());

    add_audio_device();
    commits(120);
    EXPECT_EQ(::stream.device.load(), 0u);
    commits(1);
    EXPECT_EQ(attempts(), 3);
    EXPECT_EQ(::stream.device.load(), 100u);
}

TEST_F(stream, without_a_controller_the_countdown_cycles_with_no_attempt)
{
    load_sdl();
    add_audio_device();
    call(ds_haptics_enable, 1);
    commits(1);
    EXPECT_EQ(::stream.open_retry_countdown, 120);
    commits(120);
    EXPECT_EQ(::stream.open_retry_countdown, 0);
    commits(1);
    EXPECT_EQ(::stream.open_retry_countdown, 120);

    EXPECT_EQ(::stream.api_state, 0) << "nothing is bound without a controller";
    EXPECT_TRUE(sdl->opens().empty());
    EXPECT_TRUE(sdl->init_calls().empty());
    EXPECT_EQ(log_messages(), std::vector<std::string>{"modo de vibracao: HD"});
}

TEST_F(stream, first_four_channel_match_wins)
{
    with_pad();
    sdl_double_audio_device refuses = sdl_double_audio_default("DualSense Edge");
    refuses.open_ok = 0;
    // SDL does not say what this one has: it is opened, and refused by what it opened with.
    sdl_double_audio_device two_channels = sdl_double_audio_default("Headset (Wireless Controller)");
    two_channels.channels = 2;
    two_channels.reports_spec = 0;
    set_devices({refuses, sdl_double_audio_default("dualsense wireless controller"), two_channels,
                 sdl_double_audio_default("WIRELESS CONTROLLER"),
                 sdl_double_audio_default("Wireless Controller"),
                 sdl_double_audio_default("DualSense Wireless Controller")});
    call(ds_speaker_config, 1, 60, 0);
    commits(1);

    std::vector<std::string> expected = {
        "radio: ligado, volume 60, saida alto-falante",
        "DualSense encontrado: 'DualSense Wireless Controller' 054C:0CE6, aberto pela biblioteca",
        "audio do SDL nao estava iniciado; iniciando",
        "dispositivos de saida vistos pelo SDL: 6",
        "  [0] DualSense Edge",
        "  abrir 'DualSense Edge' -> dev=0 canais=0 freq=0 formato=0x0000 amostras=0",
        "  [1] dualsense wireless controller",
        "  [2] Headset (Wireless Controller)",
        "  abrir 'Headset (Wireless Controller)' -> dev=100 canais=2 freq=48000 formato=0x8120 amostras=256",
        refusal(2),
        "  [3] WIRELESS CONTROLLER",
        "  [4] Wireless Controller",
        "  abrir 'Wireless Controller' -> dev=101 canais=4 freq=48000 formato=0x8120 amostras=256",
        "HD ATIVO no dispositivo 'Wireless Controller'",
    };
    EXPECT_EQ(log_messages(), expected);
    std::vector<sdl_double_open> opens = sdl->opens();
    ASSERT_EQ(opens.size(), 3u) << "the later DualSense is not tried";
    EXPECT_EQ(sdl->closes(), std::vector<SDL_AudioDeviceID>{100});
    EXPECT_EQ(::stream.device.load(), 101u);
    ASSERT_EQ(sdl->pauses().size(), 1u);
    EXPECT_EQ(sdl->pauses()[0].id, 101u);
    EXPECT_EQ(stop_rumbles(), 0) << "HD mode is off";
}

TEST_F(stream, device_is_refused_unless_it_gives_the_channels_asked_for)
{
    // Each device named like the controller, each giving a different channel
    // count once opened (SDL knows none of them beforehand); the one with the
    // count the library asks for comes last.
    with_pad();
    const int counts[] = {1, 2, 3, 5, 6, 8, 4};
    const char *const names[] = {"Wireless Controller (1)", "Wireless Controller (2)",
                                 "Wireless Controller (3)", "Wireless Controller (5)",
                                 "Wireless Controller (6)", "Wireless Controller (8)",
                                 "Wireless Controller (4)"};
    std::vector<sdl_double_audio_device> devices;
    for (size_t k = 0; k < 7; ++k) {
        sdl_double_audio_device device = sdl_double_audio_default(names[k]);
        device.channels = (Uint8)counts[k];
        device.reports_spec = 0;
        devices.push_back(device);
    }
    set_devices(devices);
    call(ds_haptics_enable, 1);
    commits(1);

    std::vector<sdl_double_open> opens = sdl->opens();
    ASSERT_FALSE(opens.empty());
    std::vector<SDL_AudioDeviceID> refused;
    SDL_AudioDeviceID kept = 0;
    for (size_t k = 0; k < opens.size(); ++k) {
        int requested = opens[k].desired.channels;
        SCOPED_TRACE(::testing::Message() << counts[k] << " channels obtained, " << requested << " asked for");
        ASSERT_STREQ(opens[k].device, names[k]);
        ASSERT_NE(opens[k].result, 0u);
        ASSERT_EQ(kept, 0u) << "opened again after a device was kept";
        if (counts[k] == requested)
            kept = opens[k].result;
        else
            refused.push_back(opens[k].result);
    }
    EXPECT_NE(kept, 0u) << "the device with the right count was not kept";
    EXPECT_EQ(::stream.device.load(), kept);
    EXPECT_EQ(sdl->closes(), refused);
    EXPECT_GE(refused.size(), 4u);
}

TEST_F(stream, device_whose_own_count_is_not_4_is_never_opened)
{
    // SDL reports each device's own channel count: only the 4.0 one is opened,
    // whatever count the stream then asks for.
    with_pad();
    const int counts[] = {1, 2, 3, 5, 6, 8, 4};
    std::vector<sdl_double_audio_device> devices;
    for (int count : counts) {
        sdl_double_audio_device device = sdl_double_audio_default(
            count == 4 ? "DualSense Wireless Controller" : "Wireless Controller");
        device.channels = (Uint8)count;
        devices.push_back(device);
    }
    set_devices(devices);
    call(ds_haptics_enable, 1);
    commits(1);
    std::vector<sdl_double_open> opens = sdl->opens();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_STREQ(opens[0].device, "DualSense Wireless Controller");
    EXPECT_NE(::stream.device.load(), 0u);
    EXPECT_TRUE(sdl->closes().empty());
    for (int count : {3, 5, 6, 8})
        EXPECT_EQ(count_messages(refusal(count)), 1) << count;
    // 1 and 2 channels can carry the speaker feed alone; HD mode alone does
    // not open them.
    for (int count : {1, 2})
        EXPECT_EQ(count_messages(feed_only(count)), 1) << count;
}

// The host's audio runs: the library still takes a reference of its own for
// its stream (without a log line), and gives exactly that back when the
// stream closes; the host's stays.
TEST_F(stream, the_library_holds_its_own_audio_reference_for_the_life_of_its_stream)
{
    with_pad();
    sdl->set_init_mask(sdl->init_mask() | SDL_INIT_AUDIO);
    add_audio_device();
    call(ds_haptics_enable, 1);
    commits(1);
    EXPECT_EQ(sdl->init_calls(), std::vector<Uint32>{SDL_INIT_AUDIO});
    EXPECT_EQ(count_messages("audio do SDL"), 0);
    EXPECT_EQ(::stream.device.load(), 100u);
    EXPECT_EQ(sdl->audio_refs(), 2);
    std::string calls = sdl->log_text();
    EXPECT_LT(calls.find("SDL_InitSubSystem"), calls.find("SDL_OpenAudioDevice"));

    // The host quits its audio: the library's device plays on.
    ((void (*)(Uint32))sdl->symbol("SDL_QuitSubSystem"))(SDL_INIT_AUDIO);
    EXPECT_NE(sdl->init_mask() & SDL_INIT_AUDIO, 0u);
    commits(1);
    EXPECT_EQ(::stream.device.load(), 100u);

    call(ds_haptics_enable, 0);
    sdl->log_clear();
    commits(1);
    EXPECT_EQ(sdl->closes(), std::vector<SDL_AudioDeviceID>{100});
    EXPECT_EQ(sdl->audio_refs(), 0);
    EXPECT_EQ(sdl->init_mask() & SDL_INIT_AUDIO, 0u) << "audio as the host left it";
    calls = sdl->log_text();
    EXPECT_LT(calls.find("SDL_CloseAudioDevice"), calls.find("SDL_QuitSubSystem"));
}

// An open that finds no device gives its reference back at once.
TEST_F(stream, a_failed_open_keeps_no_audio_reference)
{
    with_pad();
    sdl->set_init_mask(sdl->init_mask() | SDL_INIT_AUDIO);
    call(ds_haptics_enable, 1);
    commits(1);
    EXPECT_EQ(sdl->init_calls().size(), 1u);
    EXPECT_EQ(sdl->audio_refs(), 1);
}

// SDL's quit closed every device and dropped every reference; the host
// started audio again and its first device may get the library's old id.
// The library neither asks about, nor pauses, nor closes that id, and drops
// no reference it no longer has.
TEST_F(stream, after_sdl_quit_the_old_id_is_not_the_librarys)
{
    const SDL_AudioDeviceID id = open_then_restart_sdl();
    ASSERT_NE(id, 0u);
    sdl->log_clear();
    commits(1);
    EXPECT_EQ(::stream.device.load(), 0u);
    const std::string calls = sdl->log_text();
    const std::string named = "(" + std::to_string(id);
    for (const char *call : {"SDL_GetAudioDeviceStatus", "SDL_PauseAudioDevice", "SDL_CloseAudioDevice"})
        EXPECT_EQ(calls.find(std::string(call) + named), std::string::npos) << call;
    EXPECT_EQ(calls.find("SDL_QuitSubSystem"), std::string::npos);
    EXPECT_EQ(sdl->audio_refs(), 1) << "the host's reference";
}

// SDL's quit and a new start between two commits: audio is up again, but
// SDL's clock starts from 0, which tells the library its id is not its own.
TEST_F(stream, a_restart_between_two_commits_is_seen_by_sdls_clock)
{
    const SDL_AudioDeviceID id = open_then_restart_sdl();
    ASSERT_NE(id, 0u);
    add_audio_device();
    SDL_AudioSpec want{};
    want.freq = 48000;
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    want.samples = 256;
    auto open = (SDL_AudioDeviceID(*)(const char *, int, const SDL_AudioSpec *, SDL_AudioSpec *, int))sdl->symbol(
        "SDL_OpenAudioDevice");
    ASSERT_NE(open(nullptr, 0, &want, nullptr, 0), 0u);  // the host's device
    sdl->log_clear();
    commits(1);
    EXPECT_EQ(::stream.device.load(), 0u);
    EXPECT_EQ(sdl->log_text().find("SDL_CloseAudioDevice(" + std::to_string(id)), std::string::npos);
    EXPECT_EQ(sdl->audio_refs(), 1) << "the host's reference";
}

TEST_F(stream, failed_audio_start_ends_the_attempt_until_the_next)
{
    with_pad();
    add_audio_device();
    sdl->set_init_result(-1);
    call(ds_haptics_enable, 1);
    commits(1);
    std::vector<std::string> expected = {
        "modo de vibracao: HD",
        "DualSense encontrado: 'DualSense Wireless Controller' 054C:0CE6, aberto pela biblioteca",
        "audio do SDL nao estava iniciado; iniciando",
        "ERRO: SDL_InitSubSystem(AUDIO) falhou",
    };
    EXPECT_EQ(log_messages(), expected);
    EXPECT_EQ(sdl->log_text().find("SDL_GetNumAudioDevices"), std::string::npos);
    EXPECT_EQ(sent_blocks().size(), 1u);

    commits(120);
    EXPECT_EQ(sdl->init_calls().size(), 1u);
    sdl->set_init_result(0);
    commits(1);
    EXPECT_EQ(sdl->init_calls().size(), 2u);
    EXPECT_EQ(::stream.device.load(), 100u);
}

TEST_F(stream, missing_audio_function_fails_the_binding_for_good)
{
    // The last of the eight in lookup order; the controller binding is whole.
    with_pad("omit_SDL_GetAudioDeviceStatus");
    add_audio_device();
    call(ds_haptics_enable, 1);
    commits(1);
    std::vector<std::string> expected = {
        "modo de vibracao: HD",
        "DualSense encontrado: 'DualSense Wireless Controller' 054C:0CE6, aberto pela biblioteca",
        "ERRO: funcoes de audio do SDL2 nao encontradas"};
    EXPECT_EQ(log_messages(), expected);
    EXPECT_EQ(::stream.api_state, -1);
    EXPECT_EQ(sent_blocks().size(), 1u) << "the commit goes on";

    commits(121);
    expected.push_back("ERRO: funcoes de audio do SDL2 nao encontradas");
    EXPECT_EQ(log_messages(), expected);
    EXPECT_TRUE(sdl->init_calls().empty());
    EXPECT_TRUE(sdl->opens().empty());
    EXPECT_EQ(sdl->log_text().find("SDL_WasInit(0x10)"), std::string::npos);
}

TEST_F(stream, stream_that_stops_playing_is_closed_and_reopened)
{
    open_for_hd();
    SDL_AudioDeviceID id = SDL_DOUBLE_FIRST_AUDIO_ID;
    for (SDL_AudioStatus status : {SDL_AUDIO_PAUSED, SDL_AUDIO_STOPPED}) {
        SCOPED_TRACE(status);
        ASSERT_EQ(sdl->set_audio_status(id, status), 0);
        commits(1);
        EXPECT_EQ(last_message(), "stream HD parou (status " + std::to_string((int)status) + "); fechando");
        ASSERT_FALSE(sdl->closes().empty());
        EXPECT_EQ(sdl->closes().back(), id);
        EXPECT_EQ(::stream.device.load(), 0u);
        EXPECT_FALSE(::stream.classic_rumble_stopped);
        EXPECT_EQ(query(ds_haptics_available), 0u);

        // The stopping commit counted down once: the attempt is the 120th after it.
        commits(119);
        EXPECT_EQ(::stream.device.load(), 0u);
        call(ds_rumble, 0x8000, 0, 1000000);
        commits(1);
        ++id;
        EXPECT_EQ(::stream.device.load(), id);
        EXPECT_EQ(::effects.rumble_end_tick, 0u) << "a new stream in HD mode ends the mod's rumble again";
    }
}

// Over SDL3 a lost device keeps "playing": the removal event alone says it is
// gone. Only the open device's removal counts, and one seen before an open
// does not close the device that open gets, whatever its number.
TEST_F(stream, removal_event_closes_a_stream_that_still_reports_playing)
{
    open_for_hd();
    SDL_AudioDeviceID id = SDL_DOUBLE_FIRST_AUDIO_ID;
    ASSERT_EQ(::stream.device.load(), id);
    ASSERT_GT(sdl->fire_device_event(SDL_AUDIODEVICEREMOVED, (int)id + 1), 0);
    commits(1);
    EXPECT_EQ(::stream.device.load(), id) << "another device's removal";

    sdl->fire_device_event(SDL_AUDIODEVICEREMOVED, (int)id);
    commits(1);
    EXPECT_EQ(last_message(), "stream HD parou (dispositivo removido); fechando");
    ASSERT_FALSE(sdl->closes().empty());
    EXPECT_EQ(sdl->closes().back(), id);
    EXPECT_EQ(::stream.device.load(), 0u);
    EXPECT_EQ(query(ds_haptics_available), 0u);

    // A stale removal naming the number the next open gets.
    sdl->fire_device_event(SDL_AUDIODEVICEREMOVED, (int)id + 1);
    commits(120);
    EXPECT_EQ(::stream.device.load(), id + 1);
    commits(5);
    EXPECT_EQ(::stream.device.load(), id + 1) << "closed by a removal seen before it opened";
    EXPECT_EQ(sdl->closes().size(), 1u);
}

TEST_F(stream, open_stream_is_watched_without_a_controller)
{
    open_for_hd();
    // The pad goes away; the stream stays.
    sdl->set_attached(0, 0);
    sdl->set_num_joysticks(0);
    commits(120);
    EXPECT_EQ(statistics_lines(), 1);
    EXPECT_EQ(::stream.device.load(), 100u);

    ASSERT_EQ(sdl->set_audio_status(100, SDL_AUDIO_STOPPED), 0);
    commits(1);
    EXPECT_EQ(last_message(), "stream HD parou (status 0); fechando");
    EXPECT_EQ(::stream.device.load(), 0u);
    commits(200);
    EXPECT_EQ(sdl->opens().size(), 1u) << "no attempt without a controller";
    EXPECT_EQ(attempts(), 1);
}

TEST_F(stream, statistics_line_every_120th_playing_commit)
{
    open_for_hd();
    std::vector<uint8_t> buffer(256 * 16);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(sdl->run_callback(buffer.data(), (int)buffer.size()), 0);
    call(ds_haptic, 1, 100, 100, 10);
    call(ds_set_intensity, 80);
    ::mixer.peak_left.store(0.5f);
    ::mixer.peak_right.store(0.25f);
    ::speaker.peak = 0.125f;
    ::speaker.batch_count = 7;
    ::speaker_queue.read_index.store(16380);
    ::speaker_queue.write_index.store(5);

    commits(119);
    EXPECT_EQ(statistics_lines(), 0);
    commits(1);
    EXPECT_EQ(last_message(), "callbacks=3 eventos=1 pico_esq=0.500 pico_dir=0.250 intensidade=80 | "
                              "radio: lotes=7 pico=0.125 fila=9 vol=0 saida=alto-falante");
    EXPECT_EQ(::mixer.peak_left.load(), 0.0f);
    EXPECT_EQ(::mixer.peak_right.load(), 0.0f);
    EXPECT_EQ(::speaker.peak, 0.0f);
    EXPECT_EQ(::stream.stats_commit_count, 0);

    // The volume shows only while the feed is on.
    call(ds_speaker_config, 1, 80, 1);
    commits(119);
    EXPECT_EQ(statistics_lines(), 1);
    commits(1);
    EXPECT_EQ(last_message(), "callbacks=3 eventos=1 pico_esq=0.000 pico_dir=0.000 intensidade=80 | "
                              "radio: lotes=7 pico=0.000 fila=9 vol=80 saida=fone");
    ::speaker_queue.read_index.store(0);
    ::speaker_queue.write_index.store(0);
}

TEST_F(stream, statistics_count_survives_a_reopen)
{
    open_for_hd();
    commits(100);
    ASSERT_EQ(sdl->set_audio_status(100, SDL_AUDIO_STOPPED), 0);
    commits(121);  // the stop, then the attempt on the 120th commit after it
    ASSERT_EQ(::stream.device.load(), 101u);
    EXPECT_EQ(::stream.stats_commit_count, 100);
    commits(19);
    EXPECT_EQ(statistics_lines(), 0);
    commits(1);
    EXPECT_EQ(statistics_lines(), 1);
}

TEST_F(stream, stream_closes_silently_when_nothing_wants_it)
{
    open_for_hd();
    size_t lines = log_messages().size();
    call(ds_haptics_enable, 0);
    commits(1);
    EXPECT_EQ(sdl->closes(), std::vector<SDL_AudioDeviceID>{100});
    EXPECT_EQ(::stream.device.load(), 0u);
    EXPECT_FALSE(::stream.classic_rumble_stopped);
    EXPECT_EQ(log_messages().size(), lines + 1);
    EXPECT_EQ(last_message(), "modo de vibracao: Simples");
    EXPECT_EQ(query(ds_haptics_available), 0u);
    EXPECT_EQ(query(ds_speaker_available), 0u);
    EXPECT_EQ(::stream.open_retry_countdown, 120) << "closing leaves the countdown alone";

    // HD mode back on tries at the very next commit, as the speaker feed
    // does; switching it on again while it is on changes nothing.
    call(ds_haptics_enable, 1);
    commits(1);
    EXPECT_EQ(::stream.device.load(), 101u);
    call(ds_haptics_enable, 1);
    EXPECT_EQ(::stream.open_retry_countdown, 120);

    call(ds_haptics_enable, 0);
    commits(1);
    ASSERT_EQ(::stream.device.load(), 0u);
    call(ds_speaker_config, 1, 60, 0);
    commits(1);
    EXPECT_EQ(::stream.device.load(), 102u);
}

// HD mode ends the library's own rumble once per stream (its bits in the
// block silence the actuators); SDL's rumble is the game's and is never
// touched.
TEST_F(stream, own_rumble_is_ended_once_per_stream_in_hd_mode)
{
    with_pad();
    add_audio_device();
    call(ds_speaker_config, 1, 60, 0);
    call(ds_rumble, 0x8000, 0x4000, 1000000);
    commits(3);
    ASSERT_EQ(::stream.device.load(), 100u);
    EXPECT_NE(::effects.rumble_end_tick, 0u) << "not in HD mode";

    call(ds_haptics_enable, 1);
    commits(1);
    EXPECT_EQ(::effects.rumble_end_tick, 0u);
    EXPECT_EQ(sent_blocks().back()[0] & 0x03, 0) << "the block without the rumble";
    call(ds_rumble, 0x8000, 0x4000, 1000000);
    commits(5);
    call(ds_haptics_enable, 0);
    commits(1);
    call(ds_haptics_enable, 1);
    commits(5);
    EXPECT_NE(::effects.rumble_end_tick, 0u) << "the stream stayed open";
    EXPECT_TRUE(sdl->rumbles().empty());
}

// The controller's outputs as the sound servers present them (the card's
// description, then the profile's or the output's), with the channel count
// SDL reports for each.
static const char ps5_40[] = "DualSense wireless controller (PS5) Analog Surround 4.0";
static const char edge_40[] = "DualSense Edge wireless controller (PS5) Analog Surround 4.0";
static const char ps5_pro[] = "DualSense wireless controller (PS5) Pro";
static const char ps5_speaker[] = "DualSense wireless controller (PS5) Internal Mono Speaker";
static const char ps5_headphones[] = "DualSense wireless controller (PS5) 3.5mm Headphones";
static const char ps5_direct[] = "DualSense wireless controller (PS5) Direct DualSense Wireless Controller";

struct shape_case {
    const char *label;
    std::vector<std::pair<const char *, int>> outputs;  // name, own channel count
    bool hd, feed, headphone;                           // what the mod turned on
    const char *opened;                                 // the stream's device, or null
    int channels;                                       // the stream's channels
    bool pro_refused, fix_said;
};

static void PrintTo(const shape_case &c, std::ostream *out)
{
    *out << c.label;
}

class stream_shapes : public stream, public ::testing::WithParamInterface<shape_case> {};

// Which output the attempt opens, in which layout, and which fix-it line the
// log gives, for every way the servers present the controller.
TEST_P(stream_shapes, each_presentation_gets_its_stream_and_its_line)
{
    const shape_case &c = GetParam();
    with_pad();
    std::vector<sdl_double_audio_device> devices;
    devices.push_back(sdl_double_audio_default("Built-in Audio Analog Stereo"));
    devices[0].channels = 2;
    for (const auto &o : c.outputs)
        devices.push_back(output(o.first, o.second));
    set_devices(devices);
    if (c.hd)
        call(ds_haptics_enable, 1);
    if (c.feed)
        call(ds_speaker_config, 1, 60, c.headphone ? 1 : 0);
    commits(1);

    std::vector<sdl_double_open> opens = sdl->opens();
    if (c.opened == nullptr) {
        EXPECT_TRUE(opens.empty());
        EXPECT_EQ(::stream.device.load(), 0u);
    } else {
        ASSERT_EQ(opens.size(), 1u) << "the chosen output is the only one opened";
        EXPECT_STREQ(opens[0].device, c.opened);
        EXPECT_EQ(opens[0].desired.channels, c.channels);
        EXPECT_EQ(::stream.output_channels, c.channels);
        EXPECT_EQ(::stream.device.load(), opens[0].result);
        std::string active = c.channels == 4 ? std::string("HD ATIVO no dispositivo '") + c.opened + "'"
                                             : std::string("radio ATIVO sem HD no dispositivo '") +
                                                   c.opened + "' (" + std::to_string(c.channels) +
                                                   " canal(is), saida " +
                                                   (c.headphone ? "fone" : "alto-falante") + ")";
        EXPECT_EQ(last_message(), active);
    }
    EXPECT_EQ(query(ds_haptics_available), c.hd && c.channels == 4 ? 1u : 0u);
    EXPECT_EQ(query(ds_speaker_available), c.feed && c.opened != nullptr ? 1u : 0u);
    EXPECT_EQ(count_messages(PLATFORM_PRO_AUDIO_REFUSED), c.pro_refused ? 1 : 0);
    EXPECT_EQ(count_messages(PLATFORM_FEED_ONLY_FIX), c.fix_said ? 1 : 0);
    EXPECT_EQ(count_messages("HD indisponivel: "), c.channels == 4 ? 0 : 1);
    EXPECT_EQ(count_messages(refusal(2)), 0) << "the board's stereo output is not the controller's";
}

INSTANTIATE_TEST_SUITE_P(
    linux_outputs, stream_shapes,
    ::testing::Values(
        shape_case{"acp_40", {{ps5_40, 4}}, true, true, false, ps5_40, 4, false, false},
        shape_case{"acp_40_edge", {{edge_40, 4}}, true, false, false, edge_40, 4, false, false},
        shape_case{"direct", {{ps5_direct, 4}}, true, true, true, ps5_direct, 4, false, false},
        shape_case{"pro_audio", {{ps5_pro, 4}}, true, true, false, nullptr, 0, true, false},
        shape_case{"pro_audio_then_40", {{ps5_pro, 4}, {ps5_40, 4}}, true, false, false, ps5_40, 4, true, false},
        shape_case{"ucm_speaker", {{ps5_speaker, 1}}, true, true, false, ps5_speaker, 1, false, true},
        shape_case{"ucm_headphones_only_for_the_speaker", {{ps5_headphones, 2}}, false, true, false,
                   ps5_headphones, 2, false, true},
        shape_case{"ucm_speaker_only_for_the_headphones", {{ps5_speaker, 1}}, false, true, true,
                   ps5_speaker, 1, false, true},
        shape_case{"ucm_both_routed_to_the_speaker", {{ps5_headphones, 2}, {ps5_speaker, 1}}, true, true,
                   false, ps5_speaker, 1, false, true},
        shape_case{"ucm_both_routed_to_the_headphones", {{ps5_speaker, 1}, {ps5_headphones, 2}}, false, true,
                   true, ps5_headphones, 2, false, true},
        shape_case{"ucm_with_hd_alone", {{ps5_speaker, 1}, {ps5_headphones, 2}}, true, false, false, nullptr,
                   0, false, true},
        shape_case{"ucm_and_a_four_channel_output", {{ps5_speaker, 1}, {ps5_headphones, 2}, {ps5_direct, 4}},
                   true, true, false, ps5_direct, 4, false, false}),
    [](const ::testing::TestParamInfo<shape_case> &info) { return std::string(info.param.label); });

// A stream for the speaker feed alone: HD mode on changes nothing there. No
// voice starts and none is counted, loops stay where they are, a ds_rumble
// keeps running, and the feed plays in the output's layout.
TEST_F(stream, feed_only_stream_drops_the_haptics_and_plays_the_feed)
{
    for (int channels : {1, 2}) {
        SCOPED_TRACE(::testing::Message() << channels << " channel(s)");
        with_pad();
        set_devices({output(channels == 1 ? ps5_speaker : ps5_headphones, channels)});
        call(ds_haptics_enable, 1);
        call(ds_speaker_config, 1, 100, channels == 2 ? 1 : 0);
        call(ds_rumble, 30000, 40000, 1000000);
        commits(1);
        ASSERT_NE(::stream.device.load(), 0u);
        ASSERT_EQ(::stream.output_channels, channels);

        call(ds_haptic, 3, 200, 100, 500);
        call(ds_haptic_loop, 0, 3, 150, 80);
        commits(130);
        EXPECT_NE(::effects.rumble_end_tick, 0u) << "the rumble runs on: this stream has no actuators";
        EXPECT_NE(sent_blocks().back()[0] & 0x03, 0) << "the block keeps the rumble";
        EXPECT_FALSE(::stream.classic_rumble_stopped);
        for (const haptic_voice &voice : ::haptics.voices)
            EXPECT_EQ(voice.active, 0);
        EXPECT_EQ(::haptics.event_count, 0);
        EXPECT_EQ(count_messages("callbacks=0 eventos=0 "), 1) << "the statistics line";

        for (int i = 0; i < 3000; ++i)
            ::speaker_queue.ring[i] = (float)(i % 89) / 89.0f - 0.5f;
        ::speaker_queue.read_index.store(0);
        ::speaker_queue.write_index.store(3000);
        const int frames = 256;
        std::vector<float> buffer((size_t)frames * (size_t)channels + 3, 7.0f);
        ASSERT_EQ(sdl->run_callback(reinterpret_cast<Uint8 *>(buffer.data()),
                                    (int)((buffer.size() - 3) * sizeof(float) + 2)),
                  0);
        for (int k = 0; k < frames; ++k)
            for (int ch = 0; ch < channels; ++ch)
                ASSERT_EQ(buffer[(size_t)(k * channels + ch)], ::speaker_queue.ring[k]) << "frame " << k;
        EXPECT_EQ(buffer[buffer.size() - 3], 7.0f) << "only whole frames are written";
        EXPECT_EQ(::speaker_queue.read_index.load(), frames);
        EXPECT_EQ(::haptics.loops[0].phase, 0.0f) << "the loop did not run";
        EXPECT_EQ(::mixer.peak_left.load(), 0.0f);

        // Reset between the two layouts, as a new load would have them.
        call(ds_speaker_config, 0, 100, 0);
        call(ds_haptics_enable, 0);
        commits(1);
        ::haptics.loops[0] = haptic_loop{};
        ::speaker_queue.read_index.store(0);
        ::speaker_queue.write_index.store(0);
        ::mixer.speaker_playing = false;
        ::haptics.event_count = 0;
    }
}

// An SDL older than 2.0.16 has no SDL_GetAudioDeviceSpec: the binding still
// succeeds and the channel count the device opened with decides.
TEST_F(stream, without_the_device_spec_the_opened_stream_decides)
{
    with_pad("omit_SDL_GetAudioDeviceSpec");
    add_audio_device("DualSense Wireless Controller", 2);
    call(ds_haptics_enable, 1);
    commits(1);
    EXPECT_EQ(::stream.api_state, 1);
    std::vector<std::string> lines = log_messages();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3],
              "  abrir 'DualSense Wireless Controller' -> dev=100 canais=2 freq=48000 formato=0x8120 amostras=256");
    EXPECT_EQ(lines[lines.size() - 2], refusal(2));
    EXPECT_EQ(sdl->closes(), std::vector<SDL_AudioDeviceID>{100});
    EXPECT_EQ(::stream.device.load(), 0u);
}

// SDL's pulseaudio driver gets the 6-channel stream, every other driver (and
// an SDL that cannot say which it runs) the 4-channel one; what opens must
// have the count asked for.
TEST_F(stream, channel_count_follows_the_audio_driver)
{
    with_pad();
    add_audio_device("DualSense Wireless Controller Analog Surround 4.0");
    struct driver_case {
        const char *driver;
        int channels;
    };
    const driver_case cases[] = {{"pulseaudio", 6}, {"pipewire", 4}, {"wasapi", 4},
                                 {"PulseAudio", 4}, {nullptr, 4}};
    SDL_AudioDeviceID id = SDL_DOUBLE_FIRST_AUDIO_ID;
    for (const driver_case &c : cases) {
        SCOPED_TRACE(c.driver != nullptr ? c.driver : "(no driver)");
        sdl->set_audio_driver(c.driver);
        call(ds_speaker_config, 1, 60, 0);
        commits(1);
        ASSERT_FALSE(sdl->opens().empty());
        EXPECT_EQ(sdl->opens().back().desired.channels, c.channels);
        EXPECT_EQ(::stream.output_channels, c.channels);
        EXPECT_EQ(::stream.device.load(), id);
        EXPECT_EQ(last_message(), "HD ATIVO no dispositivo 'DualSense Wireless Controller Analog Surround 4.0'");

        std::vector<uint8_t> buffer(256 * 4 * (size_t)c.channels + 8, 0xAB);
        ASSERT_EQ(sdl->run_callback(buffer.data(), (int)buffer.size() - 8), 0);
        EXPECT_EQ(buffer[buffer.size() - 9], 0) << "whole buffer written";
        EXPECT_EQ(buffer.back(), 0xAB);

        call(ds_speaker_config, 0, 60, 0);
        commits(1);
        ++id;
    }
}

TEST_F(stream, without_the_driver_name_the_stream_has_four_channels)
{
    with_pad("omit_SDL_GetCurrentAudioDriver");
    add_audio_device();
    call(ds_haptics_enable, 1);
    commits(1);
    ASSERT_EQ(sdl->opens().size(), 1u);
    EXPECT_EQ(sdl->opens()[0].desired.channels, 4);
    EXPECT_EQ(::stream.output_channels, 4);
    EXPECT_EQ(::stream.device.load(), 100u);
}
