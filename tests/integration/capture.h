// What the controller's audio device really played, for tests that run
// against a private PulseAudio server (scripts/lib/pulse.sh starts it and
// exports PULSE_SERVER):
//
//   stream_capture   records the monitor of the controller's 4.0 sink "ds4"
//                    into a file as raw float frames and reads them back,
//                    each channel by its name in the sink's map;
//   controller_sink_name
//                    the sink's description, which SDL lists as its name;
//   pulse_server     asks the server about itself and its modules (pactl);
//   audio_server_lock
//                    one test at a time on the shared sinks.
//
// Linux: the recorder is parec, started and stopped by the test. Another
// host (the Windows build under wine) can keep the same interface and read
// a file that a script records beside it; until it does, start() fails and
// the tests that need it skip.
#pragma once

#include <memory>

#include "integration_fixture.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;
#endif

// One frame of the 4.0 sink: front-left, front-right (the speaker),
// rear-left, rear-right (the left and right actuator).
struct captured_frame {
    float channel[4];
};

// The whole 4-channel frames in a recording's samples.
inline std::vector<captured_frame> whole_frames(const std::vector<float> &samples)
{
    std::vector<captured_frame> out(samples.size() / 4);
    if (!out.empty())
        memcpy(out.data(), samples.data(), out.size() * sizeof(captured_frame));
    return out;
}

// The description the scripts gave the controller's 4.0 sink
// (scripts/lib/pulse.sh exports it).
inline std::string controller_sink_name()
{
    const char *name = getenv("PADBRIDGE_CONTROLLER_SINK");
    return name != nullptr && *name != 0 ? name : "DualSense Wireless Controller Analog Surround 4.0";
}

#ifndef _WIN32

// Runs argv[0] from PATH with the given arguments, no shell between; the
// output goes into *output when given. Returns the exit status, or -1 when
// the program could not be run.
inline int run_program(const std::vector<std::string> &args, std::string *output = nullptr)
{
    std::vector<char *> argv;
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);

    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    pid_t pid;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        return -1;
    }
    char chunk[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], chunk, sizeof chunk)) > 0)
        if (output != nullptr)
            output->append(chunk, (size_t)n);
    close(pipe_fds[0]);
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class stream_capture {
public:
    ~stream_capture() { stop(); }

    // Starts recording the monitor of `sink` (the controller's 4.0 sink by
    // default) into `path`, with that sink's channel count and map.
    bool start(const std::string &path, const std::string &sink = "ds4", int channels = 4,
               const std::string &map = "front-left,front-right,rear-left,rear-right")
    {
        stop();
        path_ = path;
        // Recorded with the sink's own map, so the server hands over each
        // channel by its name and mixes nothing.
        const std::string device = sink + ".monitor";
        const std::string channel_arg = "--channels=" + std::to_string(channels);
        const std::string map_arg = "--channel-map=" + map;
        const char *args[] = {"parec", "-d", device.c_str(), "--format=float32le", channel_arg.c_str(),
                              map_arg.c_str(), "--rate=48000", "--raw", "--latency-msec=10", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        int spawned = posix_spawnp(&pid_, args[0], &actions, nullptr, const_cast<char **>(args), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            pid_ = -1;
            error_ = "parec could not be started: " + std::string(strerror(spawned));
            return false;
        }
        return true;
    }

    // True once the recorder has written its first bytes.
    bool recording() const
    {
        struct stat info;
        return pid_ > 0 && stat(path_.c_str(), &info) == 0 && info.st_size > 0;
    }

    // Ends the recorder (the one this object started) and waits for it.
    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        int status;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    // The whole frames recorded so far (of a 4-channel recording).
    std::vector<captured_frame> frames() const { return whole_frames(samples()); }

    // Every sample recorded so far, channels interleaved.
    std::vector<float> samples() const
    {
        std::vector<float> out;
        FILE *file = fopen(path_.c_str(), "rb");
        if (file == nullptr)
            return out;
        float sample;
        while (fread(&sample, sizeof sample, 1, file) == 1)
            out.push_back(sample);
        fclose(file);
        return out;
    }

    const std::string &error() const { return error_; }

private:
    std::string path_;
    std::string error_;
    pid_t pid_ = -1;
};

struct pulse_module {
    std::string index;
    std::string name;
    std::string arguments;
};

struct pulse_server {
    // Empty when the server named by PULSE_SERVER answers; else why not.
    static std::string unavailable()
    {
        const char *server = getenv("PULSE_SERVER");
        if (server == nullptr || *server == 0)
            return "PULSE_SERVER is not set: start the private server with scripts/lib/pulse.sh "
                   "(pulse_start, pulse_load_sinks) or run scripts/test.sh";
        if (run_program({"pactl", "info"}) != 0)
            return std::string("the PulseAudio server at ") + server + " does not answer (pactl info)";
        return "";
    }

    static std::vector<pulse_module> modules()
    {
        std::vector<pulse_module> out;
        std::string text;
        if (run_program({"pactl", "list", "short", "modules"}, &text) != 0)
            return out;
        for (const std::string &line : split_lines(text)) {
            size_t tab1 = line.find('\t');
            size_t tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
            if (tab2 == std::string::npos)
                continue;
            std::string arguments = line.substr(tab2 + 1);
            while (!arguments.empty() && (arguments.back() == '\t' || arguments.back() == ' '))
                arguments.pop_back();
            out.push_back({line.substr(0, tab1), line.substr(tab1 + 1, tab2 - tab1 - 1), arguments});
        }
        return out;
    }

    // The module that made the null sink `sink_name`; false when none did.
    static bool sink_module(const std::string &sink_name, pulse_module *found)
    {
        for (const pulse_module &module : modules()) {
            std::string padded = " " + module.arguments + " ";
            if (module.name == "module-null-sink" &&
                padded.find(" sink_name=" + sink_name + " ") != std::string::npos) {
                *found = module;
                return true;
            }
        }
        return false;
    }

    static bool can_reload() { return true; }

    // True when the server is PulseAudio itself (not PipeWire's pipewire-pulse)
    // and SDL plays through its pulseaudio driver: the library's 5.1 stream is
    // then remixed into the 4.0 sink with its front pair normalised.
    static bool normalises_fronts()
    {
        const char *driver = SDL_GetCurrentAudioDriver();
        if (driver == nullptr || strcmp(driver, "pulseaudio") != 0)
            return false;
        std::string info;
        if (run_program({"pactl", "info"}, &info) != 0)
            return false;
        return info.find("Server Name: pulseaudio") != std::string::npos;
    }

    static bool unload(const pulse_module &module)
    {
        return run_program({"pactl", "unload-module", module.index}) == 0;
    }

    // Loads the module again with the very arguments it had.
    static bool load(const pulse_module &module)
    {
        return run_program({"pactl", "load-module", module.name, module.arguments}) == 0;
    }
};

// Holds an exclusive lock beside the server's socket for as long as it
// lives, so tests that play into, record or reload the shared sinks do not
// overlap when ctest runs them in parallel.
class audio_server_lock {
public:
    audio_server_lock()
    {
        const char *server = getenv("PULSE_SERVER");
        std::string path = server != nullptr ? server : "";
        if (path.compare(0, 5, "unix:") == 0)
            path = path.substr(5);
        size_t slash = path.rfind('/');
        path = (slash == std::string::npos ? std::string("/tmp") : path.substr(0, slash)) +
               "/padbridge-audio-tests.lock";
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0)
            while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~audio_server_lock()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    audio_server_lock(const audio_server_lock &) = delete;
    audio_server_lock &operator=(const audio_server_lock &) = delete;

private:
    int fd_ = -1;
};

#else  // _WIN32

// A Windows host under wine cannot start the recorder itself: scripts/test.sh
// records the controller sink's monitor for the whole Windows run into the
// file named by PADBRIDGE_CAPTURE_FILE (a Unix path, seen by wine on Z:).
// A capture is what that file gained after start().
inline std::string capture_file_from_environment()
{
    const char *file = getenv("PADBRIDGE_CAPTURE_FILE");
    if (file == nullptr || *file == 0)
        return "";
    std::string path = file;
    if (path[0] == '/') {
        path = "Z:" + path;
        for (char &c : path)
            if (c == '/')
                c = '\\';
    }
    return path;
}

class stream_capture {
public:
    // The script records the controller's 4.0 sink alone: other sinks
    // cannot be recorded from here.
    bool start(const std::string &, const std::string &sink = "ds4", int channels = 4,
               const std::string & = "")
    {
        if (sink != "ds4" || channels != 4) {
            error_ = "only the controller's 4.0 sink is recorded for the Windows run";
            return false;
        }
        path_ = capture_file_from_environment();
        if (path_.empty()) {
            error_ = "PADBRIDGE_CAPTURE_FILE is not set (scripts/test.sh records the sink for the Windows run)";
            return false;
        }
        offset_ = file_size() / (long long)sizeof(captured_frame) * (long long)sizeof(captured_frame);
        started_ = true;
        return true;
    }
    bool recording() const { return started_ && file_size() > offset_; }
    void stop() {}
    std::vector<float> samples() const
    {
        std::vector<float> out;
        FILE *file = fopen(path_.c_str(), "rb");
        if (file == nullptr)
            return out;
        if (_fseeki64(file, offset_, SEEK_SET) == 0) {
            float sample;
            while (fread(&sample, sizeof sample, 1, file) == 1)
                out.push_back(sample);
        }
        fclose(file);
        return out;
    }
    std::vector<captured_frame> frames() const { return whole_frames(samples()); }
    const std::string &error() const { return error_; }

private:
    long long file_size() const
    {
        FILE *file = fopen(path_.c_str(), "rb");
        if (file == nullptr)
            return 0;
        _fseeki64(file, 0, SEEK_END);
        long long size = _ftelli64(file);
        fclose(file);
        return size < 0 ? 0 : size;
    }

    std::string path_;
    std::string error_;
    long long offset_ = 0;
    bool started_ = false;
};

struct pulse_module {
    std::string index;
    std::string name;
    std::string arguments;
};

// The server and its sinks are the script's; a Windows host can use them
// but not reload them.
struct pulse_server {
    static std::string unavailable()
    {
        if (capture_file_from_environment().empty())
            return "PADBRIDGE_CAPTURE_FILE is not set: run the Windows suite through scripts/test.sh";
        return "";
    }
    static bool sink_module(const std::string &name, pulse_module *found)
    {
        if (name != "ds4")
            return false;
        found->name = "module-null-sink";
        found->arguments = "sink_name=" + name;
        return true;
    }
    static bool can_reload() { return false; }
    static bool normalises_fronts() { return false; }
    static bool unload(const pulse_module &) { return false; }
    static bool load(const pulse_module &) { return false; }
};

class audio_server_lock {
};

#endif

// Tests that play into the controller sink and record it: skipped without a
// server, one at a time on its sinks.
class audio_integration : public integration {
protected:
    std::unique_ptr<audio_server_lock> server_lock;
    stream_capture capture;

    void SetUp() override
    {
        std::string why = pulse_server::unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        server_lock.reset(new audio_server_lock);
        pulse_module sink;
        ASSERT_TRUE(pulse_server::sink_module("ds4", &sink))
            << "the server has no sink ds4 (scripts/lib/pulse.sh: pulse_load_sinks)";
        start();
    }

    void TearDown() override
    {
        capture.stop();
        integration::TearDown();
    }

    std::string log_dump() const
    {
        std::string text = "log:\n";
        for (const std::string &line : log_messages())
            text += "  | " + line + "\n";
        return text;
    }
};
