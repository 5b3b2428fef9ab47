// padbridge-demo: a host program that plays the part of a recompiled game.
// It loads the built library the way a runtime host does (dynamic load,
// version word, exports by name, a guest register record and guest memory
// mapped as the runtime maps it), drives a DualSense through the real SDL2
// (a real pad when one is attached, else SDL's virtual DualSense) and plays
// a scene of timed export calls while committing every frame at 60 Hz. It
// leaves a timeline of the effects blocks the controller received, the
// library's log, the captured four-channel stream as a WAV file and a plot,
// in one output folder.
#include <chrono>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#define SDL_MAIN_HANDLED
#include "SDL.h"

#include "demo_output.h"
#include "effects_text.h"
#include "guest_host.h"
#include "melody.h"
#include "scene.h"
#include "virtual_dualsense.h"

#ifndef PADBRIDGE_DEMO_LIBRARY
// Runs the library as a game host would for one scene. Arguments are parsed and the scene text is
// checked in full; then SDL chooses a real or virtual controller, the output folder gets a private
// copy of the library, and an optional parec capture starts. The frame loop dispatches due scene
// actions and melody batches through guest_host, commits once per frame and hands new controller
// records to a receiver. Everything lands in one demo_run, whose next_seq numbers calls, blocks,
// rumbles, lightbar colours and log lines in one order, and is written out after the quit sequence
// and teardown.
#define PADBRIDGE_DEMO_LIBRARY ""
#endif

static const double frame_s = 1.0 / 60.0;
// Guest memory the host's audio code writes its batches to: four buffers of
// 4096 stereo frames, used in turn.
static const uint32_t melody_buffer_address = 0x80300000u;
// Each stereo frame is two 16-bit samples, so one buffer is 16384 bytes and the four buffers span
// 0x80300000 up to 0x80310000.
static const uint32_t melody_buffer_bytes = 4096u * 4u;

static void usage(FILE *to)
{
    // The built-in path is shown only when the build defined a non-empty one.
    fprintf(to,
            "usage: padbridge-demo [options] [scene-file]\n"
            "\n"
            "Plays a scene of timed padbridge calls against a DualSense (a real one when\n"
            "attached, else SDL's virtual DualSense) and writes a timeline, the library's\n"
            "log, the captured stream (WAV) and a plot into an output folder.\n"
            "Without a scene file it plays the built-in default scene.\n"
            "\n"
            "  --library PATH      the built padbridge library (default: %s)\n"
            "  --out DIR           output folder (default: out/demo-YYYYmmdd-HHMMSS)\n"
            "  --capture SOURCE    PulseAudio source to record (default: ds4.monitor)\n"
            "  --check             only check the scene and list what it does\n"
            "  --probe             print which controller would be used (real or virtual)\n"
            "  --print-default     print the default scene\n"
            "  -h, --help          this text\n",
            PADBRIDGE_DEMO_LIBRARY[0] ? PADBRIDGE_DEMO_LIBRARY : "none built in");
}

// Replaces text with the whole file, read 4 KiB at a time until fread returns 0; it returns false
// only when the file cannot be opened.
static bool read_file(const std::string &path, std::string &text)
{
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    char chunk[4096];
    size_t n;
    text.clear();
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, n);
    fclose(file);
    return true;
}

// Holds the whole file in memory; success depends on opening both files and on fclose of the
// target.
static bool copy_file(const std::string &from, const std::string &to)
{
    std::string bytes;
    if (!read_file(from, bytes))
        return false;
    FILE *out = fopen(to.c_str(), "wb");
    if (out == nullptr)
        return false;
    fwrite(bytes.data(), 1, bytes.size(), out);
    return fclose(out) == 0;
}

// Creates every prefix that ends before a '/', then the whole path, and treats existing
// directories as success: "out/demo-2" makes "out" and then "out/demo-2". Starting at 1 skips the
// root of an absolute path.
static bool make_dirs(const std::string &path)
{
    for (size_t k = 1; k <= path.size(); ++k) {
        if (k == path.size() || path[k] == '/') {
            std::string part = path.substr(0, k);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
                return false;
        }
    }
    return true;
}

// Formats the current local time with a strftime pattern into at most 63 characters.
static std::string local_time(const char *pattern)
{
    time_t now = time(nullptr);
    struct tm parts;
    localtime_r(&now, &parts);
    char text[64];
    strftime(text, sizeof text, pattern, &parts);
    return text;
}

// True for anything stat can see, directories included, which the output-folder naming relies on.
static bool file_exists(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// The library's tick: the low 32 bits of the monotonic clock in milliseconds.
static uint32_t library_tick_now()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The 64-bit millisecond count is cut to 32 bits, so the value wraps every 2^32 ms.
    return (uint32_t)((uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u);
}

// The first PS5 controller that SDL reports and that is not a virtual one.
static int find_real_dualsense()
{
    // Returns a device index usable with SDL_GameControllerOpen, or -1 when no device qualifies.
    for (int i = 0; i < SDL_NumJoysticks(); ++i)
        if (SDL_IsGameController(i) && SDL_GameControllerTypeForIndex(i) == SDL_CONTROLLER_TYPE_PS5 &&
            !SDL_JoystickIsVirtual(i))
            return i;
    return -1;
}

static std::string default_library()
{
    // The build's path wins only when that file exists; otherwise the copies beside the executable
    // are tried.
    if (PADBRIDGE_DEMO_LIBRARY[0] && file_exists(PADBRIDGE_DEMO_LIBRARY))
        return PADBRIDGE_DEMO_LIBRARY;
    char self[4096];
    // readlink does not end the text with a zero, hence the one byte kept back here and the
    // terminator written below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = 0;
        std::string dir(self);
        dir.erase(dir.rfind('/'));
        // For an executable at /opt/pb/bin/padbridge-demo, this tries /opt/pb/bin/padbridge.so,
        // then /opt/pb/bin/../lib/padbridge.so, then /opt/pb/bin/lib/padbridge.so.
        for (const char *relative : {"/padbridge.so", "/../lib/padbridge.so", "/lib/padbridge.so"})
            if (file_exists(dir + relative))
                return dir + relative;
    }
    // Falls back to the build's path even when that file is missing; an empty result makes main
    // stop with the not-found message.
    return PADBRIDGE_DEMO_LIBRARY;
}

namespace {

// Collects what the controller receives, stamped with scene time. The
// library sends from inside the export calls on this thread, so stamping
// right after each call is exact to the frame.
struct receiver {
    // Stays null with a real controller, so collect then only follows the log.
    virtual_dualsense *pad = nullptr;
    // How many entries of each pad list are already copied into the run. The pad's lists are read
    // whole each time, and these counts make each entry land exactly once.
    size_t blocks_seen = 0, rumbles_seen = 0, leds_seen = 0;

    log_follower log;

    // Appends everything new since the last call with one shared time stamp. Each entry is
    // numbered from run.next_seq, so records interleave with the calls in a single order. at_quit
    // marks blocks and lightbar colours taken after the quit sequence.
    void collect(demo_run &run, double now_s, bool at_quit = false)
    {
        log.poll(run);
        if (pad == nullptr)
            return;
        std::vector<effects_record> blocks = pad->effects_seen();
        for (; blocks_seen < blocks.size(); ++blocks_seen) {
            block_record record;
            record.seq = run.next_seq++;
            record.time_s = now_s;
            // A fixed 47-byte copy; size keeps the length the pad actually reported.
            memcpy(record.bytes, blocks[blocks_seen].bytes, 47);
            record.size = blocks[blocks_seen].size;
            record.at_quit = at_quit;
            run.blocks.push_back(record);
        }
        std::vector<rumble_record> rumbles = pad->rumbles_seen();
        for (; rumbles_seen < rumbles.size(); ++rumbles_seen)
            run.rumbles.push_back(
                {run.next_seq++, now_s, rumbles[rumbles_seen].low, rumbles[rumbles_seen].high});
        std::vector<led_record> leds = pad->leds_seen();
        for (; leds_seen < leds.size(); ++leds_seen)
            run.lightbar.push_back({run.next_seq++, now_s, leds[leds_seen].red, leds[leds_seen].green,
                                    leds[leds_seen].blue, at_quit});
    }
};

}  // namespace

int main(int argc, char **argv)
{
    std::string scene_path, library_path, out_dir, capture_source = "ds4.monitor";
    bool check_only = false, probe_only = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Consumes the next argument as the option's value; an option with nothing after it ends
        // the program with status 2.
        auto value = [&](const char *option) -> std::string {
            if (i + 1 >= argc) {
                fprintf(stderr, "padbridge-demo: %s needs a value\n", option);
                exit(2);
            }
            return argv[++i];
        };
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return 0;
        } else if (arg == "--library") {
            library_path = value("--library");
        } else if (arg == "--out") {
            out_dir = value("--out");
        } else if (arg == "--capture") {
            capture_source = value("--capture");
        } else if (arg == "--check") {
            check_only = true;
        } else if (arg == "--probe") {
            probe_only = true;
        } else if (arg == "--print-default") {
            fputs(default_scene_text, stdout);
            return 0;
        } else if (!arg.empty() && arg[0] == '-') {
            fprintf(stderr, "padbridge-demo: unknown option %s\n\n", arg.c_str());
            usage(stderr);
            return 2;
        } else if (scene_path.empty()) {
            scene_path = arg;
        } else {
            fprintf(stderr, "padbridge-demo: one scene file at a time (%s and %s)\n", scene_path.c_str(),
                    arg.c_str());
            return 2;
        }
    }

    // The whole scene is checked before anything runs.
    scene played;
    // The default scene text stays in text when no file is given, so scene.txt later records
    // whichever scene ran.
    std::string text = default_scene_text;
    // --probe skips scene parsing altogether, so a scene file given with it is not even read.
    if (!probe_only) {
        std::string shown = "default.scene";
        if (!scene_path.empty()) {
            if (!read_file(scene_path, text)) {
                fprintf(stderr, "padbridge-demo: cannot read scene %s: %s\n", scene_path.c_str(),
                        strerror(errno));
                return 2;
            }
            shown = scene_path;
        }
        std::vector<scene_error> errors;
        // A scene with any bad line stops here with status 2, before SDL or the library is
        // touched.
        if (!parse_scene(text, shown, played, errors)) {
            fputs(format_errors(shown, errors).c_str(), stderr);
            fprintf(stderr, "padbridge-demo: %zu bad line%s in %s; nothing was run\n", errors.size(),
                    errors.size() == 1 ? "" : "s", shown.c_str());
            return 2;
        }
        if (check_only) {
            printf("%s: %zu actions, %.2f s\n", shown.c_str(), played.actions.size(), played.length_s);
            for (const scene_action &action : played.actions) {
                // Listing only: calls are described from their export and arguments, while melody
                // and end actions get a fixed phrase.
                std::string what = action.kind == action_kind::call
                                       ? describe_call(*action.fn, action.arguments)
                                   : action.kind == action_kind::melody ? "tune for the speaker feed"
                                                                        : "end of the scene";
                printf("%7.2f  %-44s %s\n", action.time_s, short_text(action).c_str(), what.c_str());
            }
            return 0;
        }
    }

    // The controller: a real DualSense if SDL sees one, else the virtual one.
    SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI_PS5_RUMBLE, "1");
    // SDL is started here so the controller list can be scanned; the rumble hint set just above is
    // already in place for this start.
    if (SDL_Init(SDL_INIT_GAMECONTROLLER) != 0) {
        fprintf(stderr, "padbridge-demo: SDL_Init failed: %s\n", SDL_GetError());
        return 1;
    }
    int real_index = find_real_dualsense();
    // --probe reports what the scan found and exits without loading the library.
    if (probe_only) {
        printf("%s\n", real_index >= 0 ? "real" : "virtual");
        SDL_Quit();
        return 0;
    }

    demo_run run;
    run.played = &played;
    run.scene_file = scene_path.empty() ? "default scene" : scene_path;
    run.started = local_time("%Y-%m-%d %H:%M:%S");
    virtual_dualsense pad;
    SDL_GameController *host_handle = nullptr;
    if (real_index >= 0) {
        run.virtual_pad = false;
        // The host opens the real pad itself, as a game would; it is closed again at teardown.
        host_handle = SDL_GameControllerOpen(real_index);
        const char *name = SDL_GameControllerNameForIndex(real_index);
        run.controller = std::string("real DualSense (") + (name ? name : "PS5 controller") + ")";
        run.notes.push_back("a real controller takes the effects blocks directly; the timeline lists the calls "
                            "and the log, not the blocks");
    } else {
        // SDL's HIDAPI driver stays out of the way of the virtual pad.
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
        // The subsystem is stopped before the hint is set and started again after it, so the
        // restart is the one that sees HIDAPI switched off.
        SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "0");
        if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0 || !pad.attach(true)) {
            fprintf(stderr, "padbridge-demo: cannot attach the virtual DualSense: %s\n", SDL_GetError());
            SDL_Quit();
            return 1;
        }
        host_handle = pad.host_handle;
        run.controller = "virtual DualSense (SDL virtual joystick 054C:0CE6)";
    }
    // Capture needs both the virtual pad and a PULSE_SERVER. In that case SDL is steered to the
    // pulseaudio driver, unless SDL_AUDIODRIVER already names a driver.
    bool private_audio = run.virtual_pad && getenv("PULSE_SERVER") != nullptr;
    if (private_audio && getenv("SDL_AUDIODRIVER") == nullptr)
        setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
    // A game starts SDL's audio itself; the library would start it otherwise.
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
        run.notes.push_back(std::string("SDL audio did not start: ") + SDL_GetError());

    // The output folder, with a private copy of the library: its log lands there.
    if (out_dir.empty()) {
        std::string base = "out/demo-" + local_time("%Y%m%d-%H%M%S");
        out_dir = base;
        // An existing folder of the same name gets a suffix: base, then base-2, base-3 and so on,
        // until a name is free.
        for (int n = 2; file_exists(out_dir); ++n)
            out_dir = base + "-" + std::to_string(n);
    }
    if (!make_dirs(out_dir)) {
        fprintf(stderr, "padbridge-demo: cannot create %s: %s\n", out_dir.c_str(), strerror(errno));
        SDL_Quit();
        return 1;
    }
    if (library_path.empty())
        library_path = default_library();
    // The library runs from a copy in the output folder, and the copy is deleted after unloading.
    std::string library_copy = out_dir + "/padbridge.so";
    if (library_path.empty() || !copy_file(library_path, library_copy)) {
        fprintf(stderr, "padbridge-demo: padbridge library not found at '%s' (build it, or pass --library)\n",
                library_path.c_str());
        SDL_Quit();
        return 1;
    }
    run.library_source = library_path;
    // Removes a log left by an earlier run in the same folder, which --out allows, so the follower
    // reads only this run's lines.
    unlink((out_dir + "/padbridge.log").c_str());
    {
        FILE *copy = fopen((out_dir + "/scene.txt").c_str(), "w");
        if (copy != nullptr) {
            fputs(text.c_str(), copy);
            fclose(copy);
        }
    }

    printf("padbridge demo: %s, %.1f s\n", run.scene_file.c_str(), played.length_s);
    printf("controller: %s\n", run.controller.c_str());

    // The capture of the controller's audio device (the private sink).
    stream_capture capture;
    bool capturing = false;
    std::string raw_path = out_dir + "/capture.raw";
    // Each branch that leaves capturing false pushes its reason as the latest note, which the
    // audio line below reuses.
    if (!run.virtual_pad) {
        run.notes.push_back(
            "no capture with a real controller: its audio goes to the pad (WAV and plot skipped)");
    } else if (!private_audio) {
        run.notes.push_back(
            "no capture: PULSE_SERVER is not set, so there is no private 4-channel sink to record "
            "(run scripts/demo.sh; WAV and plot skipped)");
    } else if (!program_exists("parec")) {
        run.notes.push_back("no capture: parec is not installed (apt-get install pulseaudio-utils)");
    } else {
        std::string why;
        capturing = capture.start(capture_source, raw_path, out_dir + "/parec-errors.txt", why);
        if (!capturing)
            run.notes.push_back("no capture of " + capture_source + ": " + why);
        else
            run.audio = "private sink shaped like the controller's 4.0 profile (\"" +
                        std::string(getenv("PADBRIDGE_CONTROLLER_SINK") != nullptr
                                        ? getenv("PADBRIDGE_CONTROLLER_SINK")
                                        : "DualSense Wireless Controller Analog Surround 4.0") +
                        "\"), recorded from " + capture_source;
    }
    if (capturing)
        printf("audio: %s\n", run.audio.c_str());
    if (!capturing) {
        // Relies on the branches above: without a capture, the last note is the reason.
        run.audio = run.notes.back();
        printf("audio: %s\n", run.audio.c_str());
    }

    guest_host host;
    // Loads the private copy, not library_path, so the log lands in the output folder.
    if (!host.load(library_copy.c_str())) {
        fprintf(stderr, "padbridge-demo: cannot load %s: %s\n", library_copy.c_str(), host.error);
        capture.stop();
        SDL_Quit();
        return 1;
    }
    printf("library: %s (recomp_api_version 1, 13 exports)\n\n", library_path.c_str());

    receiver received;
    // With a real controller the blocks go to the hardware, and nothing is read back.
    received.pad = run.virtual_pad ? &pad : nullptr;
    received.log.path = out_dir + "/padbridge.log";
    melody_voice melody;
    uint32_t melody_batches = 0;
    // Room for one batch: 4096 stereo frames, the most the melody loop renders at once.
    std::vector<int16_t> stereo(4096 * 2);

    // ---- the scene, one frame every 1/60 s
    const auto start = std::chrono::steady_clock::now();
    // Seconds since start on the steady clock; every record time and the frame schedule use it.
    auto scene_time = [&start] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // Frames parec wrote before the scene began; the envelope, the WAV and the plot all skip them.
    const int64_t capture_start_frame = capturing ? capture.frames() : 0;
    // Taken with the same millisecond formula as the library's tick and given to the log follower
    // at scene start.
    received.log.tick_at_start = library_tick_now();
    size_t next = 0;
    // Together with the flag below, a second in which nothing was printed shows as a bare "N s"
    // line once the next second starts.
    int last_second_shown = -1;
    bool printed_this_second = false;
    for (int64_t frame = 0;; ++frame) {
        double now = scene_time();
        int second = (int)now;
        if (second != last_second_shown) {
            if (last_second_shown >= 0 && !printed_this_second)
                printf("%7d s\n", last_second_shown);
            last_second_shown = second;
            printed_this_second = false;
        }

        // Every action whose time has passed runs now, in scene order, so a late frame catches up
        // on several actions.
        while (next < played.actions.size() && played.actions[next].time_s <= now) {
            const scene_action &action = played.actions[next++];
            // End actions print and record nothing; the loop ends on length_s instead.
            if (action.kind == action_kind::end)
                continue;
            call_record record{run.next_seq++, now, &action, false, 0};
            if (action.kind == action_kind::melody) {
                melody.begin(action.melody, now);
                printf("%7.2f  %-44s %s\n", now, short_text(action).c_str(), "host starts pushing a tune");
            } else {
                const export_info &fn = *action.fn;
                guest_export entry = nullptr;
// Expands to one strcmp test per export listed in GUEST_HOST_EXPORTS, setting entry to the host
// member of the same name.
#define DEMO_PICK(export_name)               \
    if (strcmp(fn.name, #export_name) == 0) \
        entry = host.export_name;
                GUEST_HOST_EXPORTS(DEMO_PICK)
#undef DEMO_PICK
                int64_t a[4] = {0, 0, 0, 0};
                // Up to four arguments are passed; missing ones are 0 and any beyond four are
                // dropped.
                for (size_t k = 0; k < action.arguments.size() && k < 4; ++k)
                    a[k] = action.arguments[k];
                host.call(entry, a[0], a[1], a[2], a[3]);
                if (fn.is_query) {
                    record.has_result = true;
                    // Query exports return their result through the guest's v0 register, which is
                    // read right after the call.
                    record.v0 = host.regs.gpr[host_v0];
                }
                printf("%7.2f  %-44s %s%s\n", now, action.text.c_str(),
                       describe_call(fn, action.arguments).c_str(),
                       record.has_result ? (" -> " + std::to_string(record.v0)).c_str() : "");
            }
            printed_this_second = true;
            run.calls.push_back(record);
            // Collecting after each call, rather than once per frame, stamps blocks sent during
            // that call with the call's own time.
            received.collect(run, scene_time());
        }

        // The game's audio for this frame, as the guest's audio code hands it over.
        for (int64_t due = melody.frames_due(now); due > 0;) {
            int count = (int)std::min<int64_t>(due, 4096);
            melody.render(stereo.data(), count);
            uint32_t address = melody_buffer_address + (melody_batches++ % 4u) * melody_buffer_bytes;
            // The frames are written into guest memory before the push passes their address, count
            // and rate.
            host.write_frames(address, stereo.data(), count);
            host.call(host.ds_speaker_push, (int32_t)address, count, melody.part->rate_hz);
            due -= count;
        }

        // One commit per frame, whether or not any action ran.
        host.call(host.ds_commit);
        received.collect(run, scene_time());

        SDL_Event event;
        // Drains all pending events; an SDL_QUIT among them marks the run interrupted.
        while (SDL_PollEvent(&event))
            if (event.type == SDL_QUIT)
                run.interrupted = true;
        run.played_s = now;
        if (run.interrupted) {
            printf("\ninterrupted at %.2f s\n", now);
            break;
        }
        // The loop stops on the first frame at or past the scene's length.
        if (now >= played.length_s)
            break;
        // Deadlines count from start, so frame 59 wakes at 1.0 s, and a slow frame does not push
        // the later frames back.
        std::this_thread::sleep_until(start +
                                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                          std::chrono::duration<double>((double)(frame + 1) * frame_s)));
    }

    // The game quits: SDL's quit event reaches the library's quit watch, and
    // the game's last frame (one more commit) puts the pad back to neutral.
    if (!run.interrupted) {
        // Skipped when interrupted, since SDL_QUIT has then already been seen.
        SDL_Event quit;
        memset(&quit, 0, sizeof quit);
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
        host.call(host.ds_commit);
    }
    double quit_s = scene_time();
    // Everything collected here is flagged at_quit.
    received.collect(run, quit_s, true);
    printf("%7.2f  host quits\n", quit_s);

    // Let the stream's tail reach the sink, then stop recording.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    capture.stop();

    // The library is unloaded before its copy is deleted and before SDL shuts down.
    host.unload();
    unlink(library_copy.c_str());
    // Only a real pad was opened here; the virtual pad's handle belongs to the pad and goes away
    // with detach.
    if (host_handle != nullptr && !run.virtual_pad)
        SDL_GameControllerClose(host_handle);
    if (run.virtual_pad)
        pad.detach();
    SDL_Quit();

    // ---- the output folder
    received.log.poll(run);
    std::string timeline = out_dir + "/timeline.txt", wav = out_dir + "/capture.wav",
                png = out_dir + "/demo.png";
    stream_envelope envelope;
    bool have_wav = false, have_plot = false;
    if (capturing) {
        std::string why;
        // Skips the frames before the scene start; without audio after that point, neither WAV nor
        // plot is made.
        if (!read_envelope(raw_path, capture_start_frame, 0.005, envelope))
            run.notes.push_back("the capture holds no audio after the scene's start (WAV and plot skipped)");
        else if (!(have_wav = convert_to_wav(raw_path, capture_start_frame, wav, why)))
            run.notes.push_back("WAV skipped: " + why);
        // The plot needs only the envelope, so it can still be drawn when the WAV conversion
        // fails.
        if (envelope.seconds > 0 && !(have_plot = draw_plot(out_dir + "/plot", png, run, envelope, why)))
            run.notes.push_back("plot skipped: " + why);
        // The raw capture is always removed; the parec error file is removed only when it stayed
        // empty.
        unlink(raw_path.c_str());
        std::string parec_errors = out_dir + "/parec-errors.txt";
        struct stat info;
        if (stat(parec_errors.c_str(), &info) == 0 && info.st_size == 0)
            unlink(parec_errors.c_str());
    }
    // A timeline that cannot be written is the only output failure that changes the exit status.
    if (!write_timeline(timeline, run)) {
        fprintf(stderr, "padbridge-demo: cannot write %s\n", timeline.c_str());
        return 1;
    }

    size_t errors_logged = 0;
    std::string stream_line;
    // Counts lines starting with "ERRO: " or "HD indisponivel:" as failed opens, and keeps the
    // last line starting "HD ATIVO" for the summary.
    for (const log_record &line : run.log) {
        if (line.text.compare(0, 6, "ERRO: ") == 0 || line.text.compare(0, 16, "HD indisponivel:") == 0)
            ++errors_logged;
        if (line.text.compare(0, 8, "HD ATIVO") == 0)
            stream_line = line.text;
    }
    printf("\n%zu scene actions, %zu effects blocks received, %zu melody batches pushed\n", run.calls.size(),
           run.blocks.size(), (size_t)melody_batches);
    printf("  timeline  %s\n", timeline.c_str());
    printf("  log       %s/padbridge.log  (%zu lines%s%s)\n", out_dir.c_str(), run.log.size(),
           stream_line.empty() ? "" : "; ", stream_line.c_str());
    if (errors_logged > 0)
        printf("            %zu line%s say the stream could not open: see the log\n", errors_logged,
               errors_logged == 1 ? "" : "s");
    if (have_wav)
        printf("  audio     %s  (4 ch float, 48000 Hz, %.1f s; peaks: speaker %.2f, left %.2f, right %.2f)\n",
               wav.c_str(), envelope.seconds, envelope.peak[0], envelope.peak[2], envelope.peak[3]);
    if (have_plot)
        printf("  plot      %s\n", png.c_str());
    for (const std::string &note : run.notes)
        printf("  note: %s\n", note.c_str());
    printf("Output folder: %s\n", out_dir.c_str());
    // Returns 130 for an interrupted run and 0 otherwise, even when the capture, WAV or plot were
    // skipped.
    return run.interrupted ? 130 : 0;
}
