// The library inside the host's SDL, as hosts use it: a quit pushed on any
// thread while another updates joysticks, the host restarting its audio and
// opening its own device, several DualSenses, reloads, and a quit the game
// does not follow.
#include "integration_fixture.h"
#include "capture.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string.h>

static std::vector<uint8_t> bytes_of(const effects_record &record)
{
    return std::vector<uint8_t>(record.bytes, record.bytes + 47);
}

static std::string log_text_of(const std::string &path)
{
    return read_file(path);
}

static unsigned env_unsigned(const char *name, unsigned fallback)
{
    const char *text = getenv(name);
    return text != nullptr && *text != 0 ? (unsigned)strtoul(text, nullptr, 10) : fallback;
}

static void push_quit(void)
{
    SDL_Event quit;
    memset(&quit, 0, sizeof quit);
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
}

// The library's open device: the id its log gave at its last open, while
// it reports a stream (HD on); 0 when none.
static SDL_AudioDeviceID library_device(guest_host &host, const std::string &log_path)
{
    host.regs.gpr[host_v0] = ~0ull;
    if (host.query(host.ds_haptics_available) != 1)
        return 0;
    const std::string text = read_file(log_path);
    const std::string marker = "-> dev=";
    SDL_AudioDeviceID id = 0;
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        SDL_AudioDeviceID opened = (SDL_AudioDeviceID)strtoul(text.c_str() + at + marker.size(), nullptr, 10);
        if (opened != 0)
            id = opened;
    }
    return id;
}

// Devices SDL has open in this process, by trying the ids it hands out.
static int open_devices(void)
{
    int open = 0;
    for (SDL_AudioDeviceID id = 1; id < 64; ++id)
        open += SDL_GetAudioDeviceStatus(id) != SDL_AUDIO_STOPPED;
    return open;
}

// A watchdog for a run that may hang: once armed, a run that does not end
// within its bound ends the process with a message (the hung threads can
// never be joined).
class hang_watchdog {
public:
    explicit hang_watchdog(int limit_ms) : limit(limit_ms), thread([this] { watch(); }) {}
    ~hang_watchdog()
    {
        {
            std::lock_guard<std::mutex> hold(mutex);
            stopping = true;
        }
        wake.notify_all();
        thread.join();
    }
    void run_started(unsigned run)
    {
        std::lock_guard<std::mutex> hold(mutex);
        current = run;
        started = std::chrono::steady_clock::now();
        armed = true;
    }
    void run_ended()
    {
        std::lock_guard<std::mutex> hold(mutex);
        armed = false;
    }

private:
    void watch()
    {
        std::unique_lock<std::mutex> hold(mutex);
        while (!stopping) {
            wake.wait_for(hold, std::chrono::milliseconds(100));
            if (armed && std::chrono::steady_clock::now() - started > std::chrono::milliseconds(limit)) {
                fprintf(stderr, "run %u hung: no progress within %d ms (a deadlock)\n", current, limit);
                fflush(stderr);
                _Exit(3);
            }
        }
    }
    int limit;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false, armed = false;
    unsigned current = 0;
    std::chrono::steady_clock::time_point started;
    std::thread thread;
};

// SDL pushes joystick events under its joystick lock and calls event watches
// under its event-watch lock. A quit pushed on one thread while another
// updates moving sticks must never hang the game, with or without the HD
// stream, and the pad still ends on the neutral block.
// PADBRIDGE_HANG_RUNS (default 100) sets the number of runs.
TEST_F(integration, a_quit_on_one_thread_while_another_moves_sticks_never_hangs)
{
    start();
    SDL_Joystick *stick = SDL_GameControllerGetJoystick(pad.host_handle);
    ASSERT_NE(stick, nullptr);
    // A reader on the controller's sink keeps the server's latency low, so
    // that closing a stream does not wait out a stalled buffer.
    stream_capture capture;
    capture.start(dir + path_separator + "ds4.raw");
    ASSERT_TRUE(host.unload());
    const unsigned runs = env_unsigned("PADBRIDGE_HANG_RUNS", 100);
    const unsigned seed = env_unsigned("PADBRIDGE_STRESS_SEED", std::random_device{}());
    printf("hang test: seed %u\n", seed);
    std::mt19937 random(seed);
    const std::vector<uint8_t> neutral = dualsense_neutral_block();
    hang_watchdog watchdog(60000);
    unsigned ended_neutral = 0, with_stream = 0;
    for (unsigned run = 0; run < runs; ++run) {
        watchdog.run_started(run);
        ASSERT_TRUE(host.load(library_path().c_str())) << host.error;
        if (run % 2)
            host.call(host.ds_haptics_enable, 1);
        // The pad holds a block of the library's before the race.
        host.call(host.ds_set_trigger, 0, 1, 0x00FF05);
        host.call(host.ds_commit);
        with_stream += library_device(host, log_path()) != 0;
        pad.clear();

        std::atomic<bool> stop{false}, quit_pushing{false}, quit_pushed{false};
        std::thread pumper([&] {
            for (Sint16 value = 0; !stop; value = (Sint16)(value + 997)) {
                SDL_JoystickSetVirtualAxis(stick, SDL_CONTROLLER_AXIS_LEFTX, value);
                SDL_JoystickSetVirtualAxis(stick, SDL_CONTROLLER_AXIS_RIGHTY, (Sint16)-value);
                SDL_GameControllerUpdate();  // pushes the motion under SDL's joystick lock
                SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
        const auto quit_after = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random));
        std::thread quitter([&] {
            std::this_thread::sleep_for(quit_after);
            quit_pushing = true;
            push_quit();  // the watch runs here, under SDL's event-watch lock
            quit_pushed = true;
        });
        // A game commits once a frame; this loop commits as fast as it can.
        // Once the quit is on its way it stops short of the 120 commits that
        // would tell the library the game went on.
        for (unsigned i = 1, racing = 0; !quit_pushed && racing < 100; ++i) {
            host.call(host.ds_set_trigger, 0, 1, (int64_t)(0x00FF00 | (i & 0xFF)));
            host.call(host.ds_set_lightbar, (int64_t)(i & 0xFF), 9, 40, 1);
            host.call(host.ds_commit);
            racing += quit_pushing;
        }
        quitter.join();
        for (int i = 0; i < 10; ++i)
            host.call(host.ds_commit);
        stop = true;
        pumper.join();

        std::vector<effects_record> seen = pad.effects_seen();
        bool neutral_last = !seen.empty() && bytes_of(seen.back()) == neutral;
        ended_neutral += neutral_last;
        EXPECT_TRUE(neutral_last) << "run " << run;
        EXPECT_EQ(library_device(host, log_path()), 0u) << "run " << run << ": the stream outlived the quit";
        ASSERT_TRUE(host.unload());
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        watchdog.run_ended();
    }
    printf("hang test: %u runs (%u with the HD stream open), %u ended on the neutral block\n", runs,
           with_stream, ended_neutral);
}

// The host restarts its audio (a device or driver switch) and opens its own
// device. With the library's stream open on the lowest id, SDL would hand
// that id to the host if the host's quit had closed the library's device:
// the library holds its own reference, so the host gets another id, and the
// library never closes or pauses the host's device.
TEST_F(integration, the_games_own_audio_is_never_closed_or_paused_by_the_library)
{
    start(true, SDL_INIT_GAMECONTROLLER | SDL_INIT_AUDIO);
    host.call(host.ds_haptics_enable, 1);
    host.call(host.ds_commit);
    const SDL_AudioDeviceID library_id = library_device(host, log_path());
    ASSERT_NE(library_id, 0u) << "no HD stream on the controller's sink";
    ASSERT_EQ(open_devices(), 1) << "the library's device must be the only one (lowest id)";

    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    EXPECT_EQ(SDL_GetAudioDeviceStatus(library_id), SDL_AUDIO_PLAYING)
        << "the host's audio quit closed the library's device";
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
    SDL_AudioSpec want, have;
    memset(&want, 0, sizeof want);
    want.freq = 48000;
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    want.samples = 1024;
    // The game plays on the PC's output, not on the controller's sink.
    const std::string hd_line = "HD ATIVO no dispositivo '";
    std::string library_sink;
    for (const std::string &line : log_messages())
        if (line.compare(0, hd_line.size(), hd_line) == 0)
            library_sink = line.substr(hd_line.size(), line.size() - hd_line.size() - 1);
    // A freshly started SDL3 (under sdl2-compat) may need a moment before it
    // opens a listed device by name.
    SDL_AudioDeviceID game_id = 0;
    wait_until([&] {
        std::string game_sink;
        for (int i = 0; i < SDL_GetNumAudioDevices(0) && game_sink.empty(); ++i) {
            const char *name = SDL_GetAudioDeviceName(i, 0);
            if (name != nullptr && library_sink != name)
                game_sink = name;
        }
        if (!game_sink.empty())
            game_id = SDL_OpenAudioDevice(game_sink.c_str(), 0, &want, &have, 0);
        return game_id != 0;
    }, 3000);
    ASSERT_NE(game_id, 0u) << SDL_GetError();
    SDL_PauseAudioDevice(game_id, 0);
    EXPECT_NE(game_id, library_id);
    commits(5);
    EXPECT_EQ(host.query(host.ds_haptics_available), 1u);

    // HD off closes the library's device only.
    host.call(host.ds_haptics_enable, 0);
    commits(1);
    EXPECT_EQ(SDL_GetAudioDeviceStatus(game_id), SDL_AUDIO_PLAYING);
    EXPECT_EQ(library_device(host, log_path()), 0u);
    EXPECT_NE(SDL_WasInit(SDL_INIT_AUDIO), 0u) << "the host's audio is the host's";

    // On again, then the unload: the game's device plays on.
    host.call(host.ds_haptics_enable, 1);
    commits(121);
    EXPECT_NE(library_device(host, log_path()), 0u) << log_text_of(log_path());
    ASSERT_TRUE(host.unload());
    EXPECT_EQ(SDL_GetAudioDeviceStatus(game_id), SDL_AUDIO_PLAYING);
    SDL_CloseAudioDevice(game_id);
}

// A host that quit its audio for good gets back exactly what it left once
// the library's stream closes: the reference the library took goes with it.
TEST_F(integration, audio_is_as_the_host_left_it_once_the_stream_closes)
{
    start(true, SDL_INIT_GAMECONTROLLER | SDL_INIT_AUDIO);
    host.call(host.ds_haptics_enable, 1);
    host.call(host.ds_commit);
    const SDL_AudioDeviceID library_id = library_device(host, log_path());
    ASSERT_NE(library_id, 0u);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    EXPECT_NE(SDL_WasInit(SDL_INIT_AUDIO), 0u) << "the library's stream still needs it";
    EXPECT_EQ(SDL_GetAudioDeviceStatus(library_id), SDL_AUDIO_PLAYING);
    host.call(host.ds_haptics_enable, 0);
    commits(1);
    EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u);
}

// Reloading the library (the runtime rescans its mods folder) never stacks
// devices on Linux: each unload closes its stream and gives its audio
// reference back. (On Windows the unload can only pause it: a thread's end
// waits for the loader lock the unload holds; each unload with a stream
// open leaves one paused device until SDL's quit, so fewer rounds there.)
// PADBRIDGE_RELOAD_RUNS (default 30) loads, each under a watchdog: an
// unload that waited for something the loader lock holds back would hang.
TEST_F(integration, reloads_never_stack_devices)
{
    start();
    stream_capture capture;  // keeps the sink's latency low, as in the hang test
    capture.start(dir + path_separator + "ds4.raw");
#ifdef _WIN32
    const int loads = (int)env_unsigned("PADBRIDGE_RELOAD_RUNS", 4);
#else
    const int loads = (int)env_unsigned("PADBRIDGE_RELOAD_RUNS", 30);
#endif
    hang_watchdog watchdog(60000);
    for (int load = 0; load < loads; ++load) {
        watchdog.run_started((unsigned)load);
        if (load > 0)
            ASSERT_TRUE(host.load(library_path().c_str())) << host.error;
        host.call(host.ds_haptics_enable, 1);
        host.call(host.ds_commit);
        const SDL_AudioDeviceID id = library_device(host, log_path());
        ASSERT_NE(id, 0u) << "load " << load;
        EXPECT_EQ(SDL_GetAudioDeviceStatus(id), SDL_AUDIO_PLAYING) << "load " << load;
#ifdef _WIN32
        EXPECT_EQ(open_devices(), load + 1) << "load " << load;
#else
        EXPECT_EQ(open_devices(), 1) << "load " << load;
#endif
        ASSERT_TRUE(host.unload());
#ifdef _WIN32
        EXPECT_EQ(SDL_GetAudioDeviceStatus(id), SDL_AUDIO_PAUSED) << "after unload " << load;
#else
        EXPECT_EQ(open_devices(), 0) << "after unload " << load;
        EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u) << "the library's reference went with its stream";
#endif
        watchdog.run_ended();
    }
}

// Several DualSenses: the game's pad gets every block, whatever the order
// SDL lists them in; the library opens no pad of its own.
TEST_F(integration, two_dualsenses_the_game_pad_gets_every_block)
{
    for (bool xbox_first : {false, true}) {
        SCOPED_TRACE(xbox_first ? "an Xbox pad at index 0" : "two DualSenses only");
        SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "0");
        ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        int xbox_index = -1;
        if (xbox_first) {
            SDL_VirtualJoystickDesc xbox = virtual_controller_desc(0x045E, 0x02EA, "Xbox One Controller");
            xbox_index = SDL_JoystickAttachVirtualEx(&xbox);
            ASSERT_GE(xbox_index, 0);
        }
        virtual_dualsense other, game_pad;
        ASSERT_TRUE(other.attach(false));
        ASSERT_TRUE(game_pad.attach(true));
        dir = make_temp_dir();
        ASSERT_TRUE(copy_file(native_path(PADBRIDGE_LIBRARY_PATH), library_path()));
        ASSERT_TRUE(host.load(library_path().c_str())) << host.error;

        host.call(host.ds_set_lightbar, 10, 20, 30, 1);
        commits(2);
        host.call(host.ds_set_trigger, 0, 1, 0x00FF05);
        commits(70);  // past a rescan
        ASSERT_TRUE(host.unload());
        std::vector<effects_record> to_game = game_pad.effects_seen();
        EXPECT_TRUE(other.effects_seen().empty());
        EXPECT_TRUE(other.leds_seen().empty());
        ASSERT_EQ(to_game.size(), 2u);
        EXPECT_EQ(to_game[0].bytes[10], 1);
        EXPECT_EQ(bytes_of(to_game[1]), dualsense_neutral_block());
        std::vector<led_record> colours = game_pad.leds_seen();
        ASSERT_EQ(colours.size(), 2u) << "the mod's colour, then SDL's back at the unload";
        EXPECT_TRUE(colours[0] == (led_record{10, 20, 30}));
        bool named = false;
        for (const std::string &line : log_messages())
            named |= line.find("ja aberto pelo jogo") != std::string::npos;
        EXPECT_TRUE(named);
        game_pad.detach();
        other.detach();
        if (xbox_index >= 0)
            SDL_JoystickDetachVirtual(0);
        SDL_Quit();
    }
}

// "Are you sure you want to quit?" answered no: the game goes on committing
// after SDL_QUIT, and the library comes back after 120 commits with what the
// mod had set; the next quit resets once more.
TEST_F(integration, a_cancelled_quit_brings_the_library_back)
{
    start();
    host.call(host.ds_set_lightbar, 200, 10, 10, 1);
    host.call(host.ds_set_trigger, 0, 1, 0x00FF05);
    host.call(host.ds_haptics_enable, 1);
    commits(1);
    const SDL_AudioDeviceID opened = library_device(host, log_path());
    push_quit();
    SDL_PumpEvents();
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    commits(1);
    {
        std::vector<effects_record> seen = pad.effects_seen();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(bytes_of(seen.back()), dualsense_neutral_block());
    }
    commits(118);
    EXPECT_EQ(host.query(host.ds_is_connected), 0u);
    EXPECT_EQ(library_device(host, log_path()), 0u);
    pad.clear();

    commits(1);
    EXPECT_EQ(host.query(host.ds_is_connected), 1u);
    std::vector<effects_record> seen = pad.effects_seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].bytes[10], 1);
    std::vector<led_record> colours = pad.leds_seen();
    ASSERT_EQ(colours.size(), 1u);
    EXPECT_TRUE(colours[0] == (led_record{200, 10, 10})) << "and its colour";
    if (opened != 0)
        EXPECT_NE(library_device(host, log_path()), 0u) << "HD comes back with the library";
    EXPECT_TRUE(log_has("o jogo continuou depois do pedido de saida (SDL_QUIT): controle religado"));

    push_quit();
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    commits(1);
    std::vector<effects_record> now = pad.effects_seen();
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(bytes_of(now.back()), dualsense_neutral_block());
}

// A host that calls SDL_Quit in the statement right after its quit event,
// and frees the library after that: nothing may crash or hang, and the
// library calls nothing of SDL's controller part after SDL's quit (the pad
// is gone with it; docs/reliability.md says what that costs).
// PADBRIDGE_SDL_QUIT_RUNS (default 50) sets the number of runs.
TEST_F(integration, sdl_quit_right_after_the_quit_event_is_safe)
{
    const unsigned runs = env_unsigned("PADBRIDGE_SDL_QUIT_RUNS", 50);
    dir = make_temp_dir();
    ASSERT_TRUE(copy_file(native_path(PADBRIDGE_LIBRARY_PATH), library_path()));
    hang_watchdog watchdog(60000);
    for (unsigned run = 0; run < runs; ++run) {
        watchdog.run_started(run);
        SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "0");
        ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        virtual_dualsense quitting_pad;
        ASSERT_TRUE(quitting_pad.attach());
        ASSERT_TRUE(host.load(library_path().c_str())) << host.error;
        host.call(host.ds_set_lightbar, 1, 2, 3, 1);
        host.call(host.ds_set_trigger, 0, 1, 0x00FF05);
        host.call(host.ds_commit);
        quitting_pad.clear();
        push_quit();
        SDL_Quit();  // the very next statement
        ASSERT_TRUE(host.unload());
        EXPECT_TRUE(quitting_pad.effects_seen().empty()) << "run " << run;
        watchdog.run_ended();
    }
}
