/*
 * Turns a finished demo run into files and runs the helper programs this needs. `spawn` forks a
 * child with stdin from /dev/null and optional stdout/stderr files; `run_program` waits for one,
 * while `stream_capture` keeps `parec` running and writing 4-channel float32 frames at 48 kHz to a
 * raw file whose size gives the frame count. `read_envelope` and `convert_to_wav` read that raw
 * file from a chosen frame on, and `log_follower` tails the library log into the same `demo_run`.
 * `write_timeline` merges every record list by `seq` into a text report, and `draw_plot` writes
 * data files and a gnuplot script, then runs gnuplot on them.
 */
#include "demo_output.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <map>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <sys/prctl.h>
#include <unistd.h>

#include "effects_text.h"
#include "host_files.h"

// ---------------------------------------------------------------- processes

static pid_t spawn(const std::vector<std::string> &argv, const std::string &stdout_path,
                   const std::string &stderr_path)
{
    // fork gives the child's pid to the parent, -1 on failure, and 0 in the child, which goes on
    // below. Callers treat any negative result as "could not start".
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    // Its own process group: a Ctrl+C at the terminal reaches the demo, which
    // then stops its helpers itself. Should the demo die without doing so,
    // the helper goes with it.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // With stdin on /dev/null the helper cannot read the terminal; if the open fails, the
    // inherited stdin stays.
    int null_in = open("/dev/null", O_RDONLY);
    if (null_in >= 0)
        dup2(null_in, 0);
    // An empty path keeps the inherited stream. A named file is created or truncated with mode
    // 0644, and if it cannot be opened the inherited descriptor stays without any report.
    if (!stdout_path.empty()) {
        int fd = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0)
            dup2(fd, 1);
    }
    if (!stderr_path.empty()) {
        int fd = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0)
            dup2(fd, 2);
    }
    // The pointers refer to the caller's strings, which remain in the child's copy of memory until
    // execvp replaces the image; execvp needs the trailing null.
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit skips atexit handlers and stdio flushing in the forked
    // copy, and 127 is the status run_program turns into -1.
    _exit(127);
}

int run_program(const std::vector<std::string> &argv, const std::string &stdout_path,
                const std::string &stderr_path)
{
    pid_t pid = spawn(argv, stdout_path, stderr_path);
    if (pid < 0)
        return -1;
    int status = 0;
    // Blocks until the child ends; a failed wait reads as "could not run".
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    // A child ended by a signal has no exit code and counts as not run.
    if (!WIFEXITED(status))
        return -1;
    // 127 is spawn's exec-failure status and maps to -1; every other code, 0 included, is passed
    // back as is.
    return WEXITSTATUS(status) == 127 ? -1 : WEXITSTATUS(status);
}

// Splits PATH on ':' and checks each directory for an executable file of that name. For
// "/usr/bin:/bin" it tries "/usr/bin/sox", then "/bin/sox", and ends when start reaches 14, past
// the size of 13. Because the loop runs while start <= size, a trailing empty entry is tried as
// "/name".
bool program_exists(const std::string &name)
{
    const char *path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t stop = dirs.find(':', start);
        if (stop == std::string::npos)
            stop = dirs.size();
        std::string candidate = dirs.substr(start, stop - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return true;
        start = stop + 1;
    }
    return false;
}

static std::string first_line(const std::string &text)
{
    // With no newline, find returns npos and the whole text is kept; empty text becomes "no
    // message".
    std::string line = text.substr(0, text.find('\n'));
    return line.empty() ? "no message" : line;
}

// ---------------------------------------------------------------- capture

bool stream_capture::start(const std::string &source, const std::string &raw, const std::string &errors,
                           std::string &why)
{
    // Both paths are stored first, because frames() and stop() read them later.
    raw_path = raw;
    error_path = errors;
    // Recorded with the controller's 4.0 map, so each channel comes by its
    // name: front pair the speaker, rear-left and rear-right the actuators.
    pid = spawn({"parec", "-d", source, "--format=float32le", "--channels=4",
                 "--channel-map=front-left,front-right,rear-left,rear-right", "--rate=48000", "--raw",
                 "--latency-msec=20"},
                raw, errors);
    if (pid < 0) {
        why = "could not start parec";
        return false;
    }
    // Wait for the first data, so that the scene starts on a running capture.
    for (int i = 0; i < 300; ++i) {
        if (frames() > 0)
            return true;
        int status;
        // A parec that has already exited is reaped here, and its first stderr line becomes the
        // reason.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            why = "parec stopped: " + first_line(read_file(errors));
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Still running but silent: stop() ends it so no recorder is left behind.
    stop();
    why = "parec recorded nothing within 3 s";
    return false;
}

int64_t stream_capture::frames() const
{
    struct stat info;
    if (stat(raw_path.c_str(), &info) != 0)
        return 0;
    // 16 bytes per frame (4 channels × 4-byte float). For example, 768,000 bytes are 48,000
    // frames, one second. A partial last frame is dropped, and a missing file counts as 0.
    return (int64_t)info.st_size / 16;
}

void stream_capture::stop()
{
    // pid is -1 after any earlier stop or failed start, so a second call does nothing. The guard
    // also keeps kill() from getting 0 or -1, which would signal the process group or every
    // process.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status;
    // Waits up to 200 × 10 ms for SIGTERM to take effect, then uses SIGKILL and a blocking wait so
    // the child is always reaped.
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    pid = -1;
}

// Seeks to first_frame × 16 bytes and reads bins of bin_frames frames. Each bin adds one minimum
// and one maximum per channel; the last bin may be shorter. With bin_s 0.01 a bin is 480 frames
// (1,920 floats). False when nothing lies past first_frame or the file cannot be opened or seeked.
bool read_envelope(const std::string &raw, int64_t first_frame, double bin_s, stream_envelope &out)
{
    FILE *file = fopen(raw.c_str(), "rb");
    if (file == nullptr)
        return false;
    if (fseeko(file, (off_t)(first_frame * 16), SEEK_SET) != 0) {
        fclose(file);
        return false;
    }
    // Reset first, so a reused envelope starts with empty vectors and zero peaks.
    out = stream_envelope();
    out.bin_s = bin_s;
    const int bin_frames = std::max(1, (int)std::lround(bin_s * 48000));
    std::vector<float> frames((size_t)bin_frames * 4);
    int64_t total = 0;
    size_t got;
    while ((got = fread(frames.data(), 16, (size_t)bin_frames, file)) > 0) {
        for (int c = 0; c < 4; ++c) {
            // Starting from the bin's own first sample, not from zero, lets a bin of only positive
            // samples keep a positive minimum.
            float low = frames[(size_t)c], high = frames[(size_t)c];
            for (size_t k = 0; k < got; ++k) {
                float v = frames[k * 4 + (size_t)c];
                low = std::min(low, v);
                high = std::max(high, v);
            }
            out.low[c].push_back(low);
            out.high[c].push_back(high);
            // peak is the largest absolute sample over the whole range read.
            out.peak[c] = std::max(out.peak[c], std::max(std::fabs(low), std::fabs(high)));
        }
        total += (int64_t)got;
    }
    fclose(file);
    // Counts only the frames actually read, so a file still growing gives the length seen so far.
    out.seconds = (double)total / 48000.0;
    return total > 0;
}

bool convert_to_wav(const std::string &raw, int64_t first_frame, const std::string &wav, std::string &why)
{
    if (!program_exists("sox")) {
        why = "sox is not installed (apt-get install sox)";
        return false;
    }
    std::string errors = wav + ".sox-errors";
    // The raw options match parec's output format: 48 kHz, 32-bit little-endian float, 4 channels,
    // no header. In sox, the "s" suffix makes trim count from first_frame in samples, not seconds.
    int status = run_program({"sox", "-t", "raw", "-r", "48000", "-e", "floating-point", "-b", "32", "-c", "4",
                              "-L", raw, "-t", "wav", "-e", "floating-point", wav, "trim",
                              std::to_string(first_frame) + "s"},
                             "", errors);
    // sox's stderr file is read and removed on success too, so only a failure leaves a message
    // behind.
    std::string message = first_line(read_file(errors));
    unlink(errors.c_str());
    if (status != 0) {
        why = "sox failed: " + message;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- log

void log_follower::poll(demo_run &run)
{
    // The file is reopened on each poll and read from the saved offset; if it does not exist yet,
    // nothing happens.
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return;
    // The library empties the file at its first line after a load.
    if (fseek(file, 0, SEEK_END) == 0 && ftell(file) < offset) {
        // A shorter file means it was emptied, so reading starts again from 0 and the unfinished
        // line is dropped.
        offset = 0;
        partial.clear();
    }
    fseek(file, offset, SEEK_SET);
    char chunk[4096];
    size_t n;
    // Everything new is appended to partial; only text up to a newline becomes a record, so a line
    // still being written waits for a later poll.
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) {
        partial.append(chunk, n);
        offset += (long)n;
    }
    fclose(file);
    size_t stop;
    while ((stop = partial.find('\n')) != std::string::npos) {
        std::string line = partial.substr(0, stop);
        partial.erase(0, stop + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        unsigned long tick = 0;
        size_t close = line.find("] ");
        // A line without a stamp takes the previous log record's time, or 0 for the first one.
        double time_s = run.log.empty() ? 0.0 : run.log.back().time_s;
        if (!line.empty() && line[0] == '[' && close != std::string::npos &&
            sscanf(line.c_str(), "[%lu]", &tick) == 1) {
            // The subtraction is done in uint32 and read as int32, so a wrapped tick counter still
            // gives a small difference, and lines from before the start come out negative. For
            // example, start 4294967000 and tick 200 give 496, which is 0.496 s.
            time_s = (int32_t)((uint32_t)tick - tick_at_start) / 1000.0;
            // The "[tick] " prefix is stripped. A bracket without digits fails sscanf, and the
            // line stays whole.
            line = line.substr(close + 2);
        }
        // next_seq is shared with the other record kinds, so log lines land in arrival order among
        // them.
        run.log.push_back({run.next_seq++, time_s, line});
    }
}

// ---------------------------------------------------------------- timeline

namespace {

// One printable timeline item. seq is its only sort key, and text may span several lines.
struct timeline_entry {
    int seq;
    double time_s;
    std::string text;
};

}  // namespace

static std::string fixed(double value, int decimals)
{
    char text[64];
    snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Only pads; longer text is kept whole and pushes the following columns right.
static std::string pad_right(std::string text, size_t width)
{
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

// Expects every call.action and run.played to be non-null, since both are dereferenced. Returns
// true only if the file closes cleanly, so buffered write errors show up in the result.
bool write_timeline(const std::string &path, const demo_run &run)
{
    std::vector<timeline_entry> entries;
    const std::string indent(19, ' ');

    for (const call_record &call : run.calls) {
        const scene_action &action = *call.action;
        std::string text = "CALL   " + pad_right(action.text, 40);
        if (action.kind == action_kind::melody) {
            // A melody line reports when the tune ends: its start time plus the melody's length.
            text = "MELODY " + pad_right(short_text(action), 40);
            char detail[160];
            snprintf(detail, sizeof detail,
                     " stereo 16-bit frames into guest memory, pushed every frame until %.2f s",
                     action.time_s + action.melody.seconds());
            text += detail;
        } else {
            text += " " + describe_call(*action.fn, action.arguments);
            if (call.has_result)
                text += "  -> v0 = " + std::to_string(call.v0);
        }
        entries.push_back({call.seq, call.time_s, text});
    }

    // Fields of the block before; empty only while handling the first block, which therefore marks
    // nothing as changed.
    std::vector<block_field> previous;
    int number = 0;
    for (const block_record &block : run.blocks) {
        std::vector<block_field> fields = decode_block(block.bytes);
        std::string changed;
        for (size_t k = 0; k < fields.size(); ++k) {
            // In the summary, a field counts as changed when the earlier block had no field at
            // that index or its name or text differs.
            bool differs = previous.empty() || k >= previous.size() || previous[k].text != fields[k].text ||
                           previous[k].name != fields[k].name;
            if (differs && !previous.empty())
                changed += (changed.empty() ? "" : ", ") + fields[k].name;
        }
        std::string text = "BLOCK  #" + std::to_string(++number);
        if (block.at_quit)
            text += "  neutral block from the library's reset at quit";
        if (previous.empty())
            text += "  first block";
        else
            text += changed.empty() ? "  (same as the one before)" : "  changed: " + changed;
        // The stored bytes are always 47; a different received size is only noted.
        if (block.size != 47)
            text += "  [size " + std::to_string(block.size) + ", not 47]";
        text += "\n" + indent + "  bytes         " + block_hex(block.bytes);
        for (size_t k = 0; k < fields.size(); ++k) {
            // A field gets "*" when an earlier block exists and its text at that index differs or
            // the index is new.
            bool differs = !previous.empty() &&
                           (k >= previous.size() || previous[k].text != fields[k].text);
            text += "\n" + indent + (differs ? "* " : "  ") + pad_right(fields[k].name, 14) + fields[k].text;
        }
        previous = fields;
        entries.push_back({block.seq, block.time_s, text});
    }

    for (const standard_rumble_record &rumble : run.rumbles)
        entries.push_back({rumble.seq, rumble.time_s,
                           "RUMBLE SDL_GameControllerRumble low " + std::to_string(rumble.low) + ", high " +
                               std::to_string(rumble.high) +
                               (rumble.low == 0 && rumble.high == 0 ? "  (standard rumble stopped)" : "")});

    for (const lightbar_record &led : run.lightbar) {
        char text[160];
        snprintf(text, sizeof text, "LED    SDL_GameControllerSetLED RGB %3u %3u %3u  #%02X%02X%02X%s",
                 (unsigned)led.red, (unsigned)led.green, (unsigned)led.blue, (unsigned)led.red,
                 (unsigned)led.green, (unsigned)led.blue,
                 led.at_quit ? "  SDL's player colour back, from the library's reset at quit" : "");
        entries.push_back({led.seq, led.time_s, text});
    }

    for (const log_record &line : run.log)
        entries.push_back({line.seq, line.time_s, "LOG    " + line.text});

    // Sorted by seq alone; time_s is printed but plays no part in the order.
    std::sort(entries.begin(), entries.end(),
              [](const timeline_entry &a, const timeline_entry &b) { return a.seq < b.seq; });

    FILE *file = fopen(path.c_str(), "w");
    if (file == nullptr)
        return false;
    fprintf(file, "padbridge demo timeline\n\n");
    // The temporary string from fixed() lives until fprintf returns, so its c_str() stays usable
    // for the call.
    fprintf(file, "scene       %s, %.2f s%s\n", run.scene_file.c_str(), run.played->length_s,
            run.interrupted ? (", interrupted at " + fixed(run.played_s, 2) + " s").c_str() : "");
    fprintf(file, "controller  %s\n", run.controller.c_str());
    fprintf(file, "audio       %s\n", run.audio.c_str());
    fprintf(file, "library     %s\n", run.library_source.c_str());
    fprintf(file, "started     %s\n\n", run.started.c_str());
    fprintf(file, "Times are seconds from the start of the scene.\n"
                  "  CALL    an export the scene called, with the guest's arguments and what they ask for\n"
                  "  MELODY  the host starts writing a tune into guest memory and pushing it\n"
                  "  BLOCK   an effects block the controller received; * marks what changed\n"
                  "  LOG     a line of padbridge.log, shown after the call that wrote it, with its\n"
                  "          own millisecond stamp turned into scene time\n");
    // The RUMBLE legend line appears only when at least one rumble was recorded.
    if (!run.rumbles.empty())
        fprintf(file, "  RUMBLE  a standard rumble the controller received\n");
    fprintf(file, "\n");
    for (const timeline_entry &entry : entries)
        fprintf(file, "%8.3f  %s\n", entry.time_s, entry.text.c_str());

    fprintf(file, "\n%zu scene actions, %zu effects blocks, %zu standard rumbles, %zu log lines\n",
            run.calls.size(), run.blocks.size(), run.rumbles.size(), run.log.size());
    for (const std::string &note : run.notes)
        fprintf(file, "note: %s\n", note.c_str());
    return fclose(file) == 0;
}

// ---------------------------------------------------------------- plot

static std::string quoted(const std::string &text)
{
    std::string out = "\"";
    for (char c : text)
        if (c != '"')
            out += c;
    return out + "\"";
}

// Returns gnuplot integer colours for "lc rgb variable"; any mode not listed is dark grey.
static const char *mode_colour(uint8_t mode)
{
    switch (mode) {
    case 1:
        return "0xE08A1E";  // resistance
    case 2:
        return "0xC0392B";  // section
    case 6:
        return "0x8E44AD";  // vibration
    case 5:
        return "0xD5D8DC";  // off
    default:
        return "0x555555";
    }
}

// Only the low two bits count: 1, 2 and 3 get the colours the legend names left, right and both.
static const char *side_colour(uint32_t side)
{
    switch (side & 3u) {
    case 1:
        return "0x1F77B4";
    case 2:
        return "0xD62728";
    case 3:
        return "0x2CA02C";
    default:
        return "0x7F7F7F";
    }
}

bool draw_plot(const std::string &plot_dir, const std::string &png, const demo_run &run,
               const stream_envelope &envelope, std::string &why)
{
    if (!program_exists("gnuplot")) {
        why = "gnuplot is not installed (apt-get install gnuplot-nox)";
        return false;
    }
    // The result is ignored: an existing folder is fine, and other failures show up when the files
    // are opened.
    mkdir(plot_dir.c_str(), 0755);
    const double length = run.played_s;

    // The captured channels.
    {
        FILE *file = fopen((plot_dir + "/stream.dat").c_str(), "w");
        if (file == nullptr) {
            why = "cannot write " + plot_dir + "/stream.dat";
            return false;
        }
        fprintf(file, "# time  min/max of ch1 speaker, ch2 speaker, ch3 left haptic, ch4 right haptic\n");
        for (size_t k = 0; k < envelope.low[0].size(); ++k) {
            // One row per envelope bin, timed from the envelope's first frame, followed by
            // low/high pairs for channels 1 to 4 (columns 2 to 9).
            fprintf(file, "%.4f", (double)k * envelope.bin_s);
            for (int c = 0; c < 4; ++c)
                fprintf(file, " %.4f %.4f", envelope.low[c][k], envelope.high[c][k]);
            fprintf(file, "\n");
        }
        fclose(file);
    }

    // What the controller received, as bands: lightbar, triggers, rumble.
    // Lanes (y): 6 lightbar, 5 left trigger, 4 right trigger, 3 rumble.
    {
        FILE *bands = fopen((plot_dir + "/effects.dat").c_str(), "w");
        FILE *labels = fopen((plot_dir + "/effects-labels.dat").c_str(), "w");
        if (bands == nullptr || labels == nullptr) {
            why = "cannot write the plot's effects data";
            if (bands)
                fclose(bands);
            if (labels)
                fclose(labels);
            return false;
        }
        fprintf(bands, "# x-centre lane x-half y-half colour\n");
        fprintf(labels, "# x lane label\n");
        // Per lane, what each block shows: a colour ("" for nothing) and a
        // label; runs of blocks that show the same make one band.
        struct lane_state {
            std::string colour, label;
            bool operator!=(const lane_state &o) const { return colour != o.colour || label != o.label; }
        };
        // Index 0 is the lightbar lane and indexes 1 to 3 are block lanes, each mapped to its y
        // position and box half-height.
        const int lanes[4] = {6, 5, 4, 3};
        const double half_heights[4] = {0.38, 0.30, 0.30, 0.30};
        // Trigger lanes read a mode byte and take a force byte from index 3 for mode 2 and from
        // index 2 otherwise; mode 5 gets a colour but no label. The rumble lane is drawn only when
        // b[0] has one of its low two bits set. Its grey darkens with the larger of b[2] and b[3]:
        // 0 gives 225, 255 gives 115. Any other case returns an empty colour, and no box is drawn.
        auto state_of = [](const uint8_t *b, int lane) {
            char colour[16];
            lane_state state;
            if (lane == 1 || lane == 2) {
                const uint8_t *area = lane == 1 ? b + 21 : b + 10;
                state.colour = mode_colour(area[0]);
                if (area[0] != 5)
                    state.label = std::string(trigger_mode_name(area[0])) + " " +
                                  std::to_string(area[0] == 2 ? area[3] : area[2]);
            } else if (b[0] & 0x03) {
                unsigned grey = 225u - (unsigned)(std::max(b[2], b[3]) * 110 / 255);
                snprintf(colour, sizeof colour, "0x%02X%02X%02X", grey, grey, grey);
                state.colour = colour;
                state.label = std::to_string(b[3]) + "/" + std::to_string(b[2]);
            }
            return state;
        };
        // The lightbar is not in the blocks: SDL takes the colours.
        for (size_t k = 0; k < run.lightbar.size(); ++k) {
            const lightbar_record &led = run.lightbar[k];
            double from = led.time_s;
            // Each colour lasts until the next one, or until the end of the played length. The 4
            // ms minimum keeps two colours at the same instant visible.
            double to = std::max(k + 1 < run.lightbar.size() ? run.lightbar[k + 1].time_s : length, from + 0.004);
            fprintf(bands, "%.4f %d %.4f %.2f 0x%02X%02X%02X\n", (from + to) / 2, lanes[0], (to - from) / 2,
                    half_heights[0], (unsigned)led.red, (unsigned)led.green, (unsigned)led.blue);
        }
        for (int lane = 1; lane < 4; ++lane) {
            size_t k = 0;
            // Groups consecutive blocks with equal state into one band. For example, blocks at
            // 0.0, 0.1 and 0.5 s, where only the third differs, give one band from 0.0 to 0.5 s.
            while (k < run.blocks.size()) {
                lane_state state = state_of(run.blocks[k].bytes, lane);
                size_t next = k + 1;
                // Written as !(a != b) because lane_state defines only operator!=.
                while (next < run.blocks.size() && !(state_of(run.blocks[next].bytes, lane) != state))
                    ++next;
                double from = run.blocks[k].time_s;
                double to = std::max(next < run.blocks.size() ? run.blocks[next].time_s : length, from + 0.004);
                if (!state.colour.empty())
                    fprintf(bands, "%.4f %d %.4f %.2f %s\n", (from + to) / 2, lanes[lane], (to - from) / 2,
                            half_heights[lane], state.colour.c_str());
                if (!state.label.empty())
                    fprintf(labels, "%.4f %d %s\n", from + 0.02, lanes[lane], quoted(state.label).c_str());
                k = next;
            }
        }
        fclose(bands);
        fclose(labels);
    }

    // The calls that drive the audio: voices (by side and waveform), loops,
    // speaker settings and the melody, and intensity changes.
    // Lanes (y): 2 voices and loops, 1 speaker.
    std::vector<double> intensity_times;
    std::vector<int> intensity_values;
    {
        FILE *voices = fopen((plot_dir + "/voices.dat").c_str(), "w");
        FILE *speaker = fopen((plot_dir + "/speaker.dat").c_str(), "w");
        FILE *marks = fopen((plot_dir + "/haptic-marks.dat").c_str(), "w");
        if (voices == nullptr || speaker == nullptr || marks == nullptr) {
            why = "cannot write the plot's call data";
            if (voices)
                fclose(voices);
            if (speaker)
                fclose(speaker);
            if (marks)
                fclose(marks);
            return false;
        }
        fprintf(voices, "# time lane point-type colour label\n");
        fprintf(speaker, "# x-centre lane x-half y-half label\n");
        for (const call_record &call : run.calls) {
            const scene_action &a = *call.action;
            if (a.kind == action_kind::melody) {
                // A melody becomes a box centred over its duration on the speaker lane.
                double half = a.melody.seconds() / 2;
                fprintf(speaker, "%.4f 1 %.4f 0.25 %s\n", a.time_s + half, half,
                        quoted("melody " + std::to_string(a.melody.rate_hz) + " Hz").c_str());
                continue;
            }
            std::string name = a.fn->name;
            const std::vector<int64_t> &v = a.arguments;
            if (name == "ds_haptic") {
                // Expects ds_haptic arguments as side, frequency and a packed word whose bits 8–15
                // select the marker shape.
                uint32_t packed = (uint32_t)v[2];
                uint32_t wave = (packed >> 8) & 0xFF;
                int point = wave == 1 ? 9 : wave == 2 ? 13 : 7;  // triangle, diamond, circle
                fprintf(voices, "%.4f 2 %d %s %s\n", a.time_s, point, side_colour((uint32_t)v[0]),
                        quoted(std::to_string((int32_t)v[1]) + " Hz").c_str());
                // Each haptic call time is later drawn as a dotted vertical line on both haptic
                // channels.
                fprintf(marks, "%.4f\n", a.time_s);
            } else if (name == "ds_haptic_loop") {
                fprintf(voices, "%.4f 2 5 %s %s\n", a.time_s, side_colour((uint32_t)v[1]),
                        quoted("loop " + std::to_string((int32_t)v[3]) + "%").c_str());
                fprintf(marks, "%.4f\n", a.time_s);
            } else if (name == "ds_speaker_config") {
                fprintf(voices, "%.4f 1 11 0x555555 %s\n", a.time_s,
                        quoted((uint32_t)v[0] ? "vol " + std::to_string((int32_t)v[1]) : std::string("off"))
                            .c_str());
            } else if (name == "ds_set_intensity") {
                // Intensity changes go into no data file; they become script arrows and labels.
                intensity_times.push_back(a.time_s);
                intensity_values.push_back((int32_t)v[0]);
            }
        }
        fclose(voices);
        fclose(speaker);
        fclose(marks);
    }

    // The script: one strip of lanes for the controller, then the four channels.
    std::string script;
    char line[512];
    auto add = [&](const char *text) { script += text; script += "\n"; };
    snprintf(line, sizeof line, "set terminal pngcairo size 1600,1150 font \"DejaVu Sans,10\"\nset output %s",
             quoted(png).c_str());
    add(line);
    add("set datafile separator whitespace");
    // The x range is at least 0.5 s, so an empty or very short run still has a span.
    snprintf(line, sizeof line, "set xrange [0:%.3f]", std::max(length, 0.5));
    add(line);
    // Tic spacing grows with length: 2 s gives 0.25, 10 s gives 1, 60 s gives 5.
    const double tic = length <= 3 ? 0.25 : length <= 6 ? 0.5 : length <= 30 ? 1 : 5;
    snprintf(line, sizeof line,
             "set lmargin 16\nset rmargin 4\nset grid xtics lc rgb '#dddddd'\nset xtics %g format ''", tic);
    add(line);
    add("set multiplot");
    // These arrows are never unset, so the dashed intensity lines cross every panel of the
    // multiplot.
    for (size_t k = 0; k < intensity_times.size(); ++k) {
        snprintf(line, sizeof line,
                 "set arrow %zu from %.4f, graph 0 to %.4f, graph 1 nohead dt 2 lw 1.5 lc rgb '#B7950B' back",
                 k + 1, intensity_times[k], intensity_times[k]);
        add(line);
    }
    // Lanes strip.
    snprintf(line, sizeof line, "set label 100 %s at screen 0.01, screen 0.985 left font \",13\"",
             quoted("padbridge demo: " + run.scene_file + ", " + run.controller).c_str());
    add(line);
    add("set size 1,0.30\nset origin 0,0.70\nset tmargin 4\nset bmargin 0.5");
    add("set yrange [0.4:6.6]");
    add("set ytics ('lightbar' 6, 'left trigger' 5, 'right trigger' 4, 'rumble' 3, 'haptic calls' 2, "
        "'speaker calls' 1) scale 0");
    add("set key at screen 0.99, screen 0.972 right top horizontal font \",9\" samplen 1 spacing 1");
    add("set label 101 'rumble: motor bytes 3/2; trigger: mode and force byte' at screen 0.01, screen 0.963 "
        "left font \",9\" tc rgb '#555555'");
    // These labels share numbers with the arrows, but "unset label" after the lane plot removes
    // them, so they show only above the lane strip.
    for (size_t k = 0; k < intensity_times.size(); ++k) {
        snprintf(line, sizeof line, "set label %zu %s at %.4f, graph 1.04 center tc rgb '#B7950B' font \",9\"",
                 k + 1, quoted("intensity " + std::to_string(intensity_values[k]) + "%").c_str(),
                 intensity_times[k]);
        add(line);
    }
    const std::string effects = quoted(plot_dir + "/effects.dat");
    const std::string effect_labels = quoted(plot_dir + "/effects-labels.dat");
    const std::string voices = quoted(plot_dir + "/voices.dat");
    const std::string speaker = quoted(plot_dir + "/speaker.dat");
    // The NaN clauses plot nothing and exist only to add legend entries.
    const std::vector<std::string> clauses = {
        effects + " using 1:2:3:4:5 with boxxyerror fs solid 1.0 noborder lc rgb variable notitle",
        effect_labels + " using 1:2:3 with labels left font \",8\" notitle",
        speaker + " using 1:2:3:4 with boxxyerror fs solid 0.35 noborder lc rgb '#888888' notitle",
        speaker + " using ($1-$3+0.05):2:5 with labels left font \",8\" notitle",
        voices + " using 1:2:3:4 with points pt variable ps 1.6 lw 1.5 lc rgb variable notitle",
        voices + " using 1:($2+0.38):5 with labels font \",7\" rotate by 35 left notitle",
        "NaN with points pt 7 lc rgb '#1F77B4' title 'left'",
        "NaN with points pt 7 lc rgb '#D62728' title 'right'",
        "NaN with points pt 7 lc rgb '#2CA02C' title 'both'",
        "NaN with points pt 6 lc rgb '#333333' title 'decaying sine'",
        "NaN with points pt 8 lc rgb '#333333' title 'ramped sine'",
        "NaN with points pt 12 lc rgb '#333333' title 'noise'",
        "NaN with points pt 4 lc rgb '#333333' title 'loop'",
    };
    script += "plot ";
    for (size_t k = 0; k < clauses.size(); ++k)
        script += (k == 0 ? "" : ", \\\n     ") + clauses[k];
    script += "\n";
    add("unset title\nunset key\nunset label");

    // The four channels.
    const char *names[4] = {"ch1 speaker", "ch2 speaker", "ch3 left haptic", "ch4 right haptic"};
    const char *colours[4] = {"#7D3C98", "#7D3C98", "#1F77B4", "#D62728"};
    std::string stream = quoted(plot_dir + "/stream.dat"), marks = quoted(plot_dir + "/haptic-marks.dat");
    for (int c = 0; c < 4; ++c) {
        // The four channels split the lower 0.70 of the canvas into panels 0.175 high, placed from
        // the top: ch1 at 0.525 and ch4 at 0.
        double height = 0.70 / 4;
        snprintf(line, sizeof line, "set size 1,%.4f\nset origin 0,%.4f", height, 0.70 - height * (c + 1));
        add(line);
        // Only the bottom panel shows tic numbers and the x label, with room below for them.
        if (c == 3) {
            snprintf(line, sizeof line,
                     "set tmargin 0.5\nset bmargin 3\nset xtics %g format '%%g'\nset xlabel 'scene time (s)'",
                     tic);
            add(line);
        } else {
            add("set tmargin 0.5\nset bmargin 0.5");
        }
        snprintf(line, sizeof line,
                 "set ylabel %s offset 1,0\nset yrange [-1.05:1.05]\nset ytics -1,0.5,1 format '%%.1f'",
                 quoted(names[c]).c_str());
        add(line);
        snprintf(line, sizeof line, "set label 1 'peak %.2f' at graph 0.995, graph 0.88 right font \",9\"",
                 envelope.peak[c]);
        add(line);
        // Fills between each channel's min and max columns. For example, ch3 (c = 2) uses columns
        // 6 and 7.
        script += "plot " + stream + " using 1:" + std::to_string(2 + 2 * c) + ":" + std::to_string(3 + 2 * c) +
                  " with filledcurves lc rgb '" + colours[c] + "' notitle";
        if (c >= 2)
            script += ", \\\n     " + marks +
                      " using 1:(-1.05):(0):(2.1) with vectors nohead dt 3 lc rgb '#999999' notitle";
        script += "\n";
        add("unset label 1\nunset ylabel");
    }
    add("unset multiplot");

    std::string script_path = plot_dir + "/plot.gp";
    FILE *file = fopen(script_path.c_str(), "w");
    if (file == nullptr) {
        why = "cannot write " + script_path;
        return false;
    }
    fputs(script.c_str(), file);
    fclose(file);
    std::string errors = plot_dir + "/gnuplot-errors.txt";
    // gnuplot's stderr goes to a file. A non-empty file is kept even on success, so warnings can
    // still be read.
    int status = run_program({"gnuplot", script_path}, "", errors);
    std::string message = read_file(errors);
    if (status != 0) {
        why = "gnuplot failed: " + first_line(message) + " (script " + script_path + ")";
        return false;
    }
    if (message.empty())
        unlink(errors.c_str());
    return true;
}
