// Heap allocations made inside the library's exports and its mixer. The
// library allocates nothing: the exports run on the game thread every frame
// and the mixer on SDL's audio thread, where an allocation can stall.
//
// This executable replaces malloc, calloc, realloc, free, the aligned
// allocators and operator new/delete; glibc and the loaded padbridge.so call
// these replacements too. They count only on the thread that is inside a
// counted call. The library is the built padbridge.so, loaded like a host
// does, over the SDL double with a DualSense and a four-channel device.
#include <gtest/gtest.h>

#include <errno.h>
#include <map>
#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "guest_host.h"
#include "host_files.h"
#include "sdl_double_client.h"

#ifndef PADBRIDGE_LIBRARY_PATH
#error "PADBRIDGE_LIBRARY_PATH must name the built library"
#endif

// ---------------------------------------------------------------- the interposer

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *pointer);
}

namespace {

__thread bool counting;  // initial-exec TLS: reading it allocates nothing
long allocations;        // only the counting thread writes these
long releases;

inline void *note_allocation(void *pointer)
{
    if (counting)
        ++allocations;
    return pointer;
}

inline void note_release(void *pointer)
{
    if (counting && pointer != nullptr)
        ++releases;
}

}  // namespace

extern "C" {
void *malloc(size_t size) { return note_allocation(__libc_malloc(size)); }
void *calloc(size_t count, size_t size) { return note_allocation(__libc_calloc(count, size)); }
void *realloc(void *pointer, size_t size) { return note_allocation(__libc_realloc(pointer, size)); }
void *memalign(size_t alignment, size_t size) { return note_allocation(__libc_memalign(alignment, size)); }
void *aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void **out, size_t alignment, size_t size)
{
    void *pointer = memalign(alignment, size);
    if (pointer == nullptr)
        return ENOMEM;
    *out = pointer;
    return 0;
}
void free(void *pointer)
{
    note_release(pointer);
    __libc_free(pointer);
}
}

void *operator new(size_t size)
{
    void *pointer = malloc(size != 0 ? size : 1);
    if (pointer == nullptr)
        throw std::bad_alloc();
    return pointer;
}
void *operator new[](size_t size) { return operator new(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return malloc(size != 0 ? size : 1); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return malloc(size != 0 ? size : 1); }
void operator delete(void *pointer) noexcept { free(pointer); }
void operator delete[](void *pointer) noexcept { free(pointer); }
void operator delete(void *pointer, size_t) noexcept { free(pointer); }
void operator delete[](void *pointer, size_t) noexcept { free(pointer); }

// ---------------------------------------------------------------- the host

namespace {

const uint32_t batch_address = 0x80100000u;
enum { batch_frames = 1024, buffer_frames = 256, frame_bytes = 16 };

class heap : public ::testing::Test {
protected:
    const sdl_double::Api *sdl = nullptr;
    guest_host host;
    std::string dir;
    // What each counted call allocated and released, by name, when not nothing.
    std::map<std::string, std::pair<long, long>> found;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(buffer_frames * frame_bytes);

    void SetUp() override
    {
        sdl = &sdl_double::load();
        sdl->reset();
        sdl_double_joystick pad = sdl_double_ps5_pad(100);
        pad.host_opened = 1;
        ASSERT_EQ(sdl->set_joystick(0, &pad), 0);
        sdl->set_num_joysticks(1);
        sdl_double_audio_device device = sdl_double_audio_default("DualSense Wireless Controller");
        ASSERT_EQ(sdl->set_audio_device(0, &device), 0);
        sdl->set_num_audio_devices(1);

        char pattern[] = "/tmp/padbridge-alloc-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        ASSERT_TRUE(copy_file(PADBRIDGE_LIBRARY_PATH, library_path()));
        ASSERT_TRUE(host.load(library_path().c_str())) << host.error;

        std::vector<int16_t> stereo(2 * batch_frames);
        for (int k = 0; k < batch_frames; ++k) {
            stereo[2 * k] = (int16_t)(k * 29 % 20000 - 10000);
            stereo[2 * k + 1] = (int16_t)(k * 13 % 16000 - 8000);
        }
        host.write_frames(batch_address, stereo.data(), batch_frames);
    }

    void TearDown() override
    {
        host.unload();
        unlink(library_path().c_str());
        unlink(log_path().c_str());
        rmdir(dir.c_str());
    }

    std::string library_path() const { return dir + "/padbridge.so"; }
    std::string log_path() const { return dir + "/padbridge.log"; }

    template <class F>
    void counted(const std::string &what, F &&f)
    {
        long allocated = allocations;
        long released = releases;
        counting = true;
        f();
        counting = false;
        allocated = allocations - allocated;
        released = releases - released;
        if (allocated != 0 || released != 0) {
            std::pair<long, long> &sum = found[what];
            sum.first += allocated;
            sum.second += released;
        }
    }

    void call(const char *what, guest_export fn, int64_t a0 = 0, int64_t a1 = 0, int64_t a2 = 0,
              int64_t a3 = 0)
    {
        counted(what, [&] { host.call(fn, a0, a1, a2, a3); });
    }

    void mix(const char *what)
    {
        int result = -1;
        counted(what, [&] { result = sdl->run_callback(buffer.data(), (int)buffer.size()); });
        ASSERT_EQ(result, 0) << "no stream to run the mixer on";
    }

    std::string report() const
    {
        std::string text;
        for (const auto &entry : found)
            text += "  " + entry.first + ": " + std::to_string(entry.second.first) +
                    " allocations, " + std::to_string(entry.second.second) + " frees\n";
        return text;
    }

    int log_lines() const
    {
        int lines = 0;
        FILE *file = fopen(log_path().c_str(), "r");
        if (file == nullptr)
            return 0;
        for (int c; (c = fgetc(file)) != EOF;)
            lines += c == '\n';
        fclose(file);
        return lines;
    }

    // Channel `channel` (0..3) of frame `frame` of the last mixed buffer.
    float sample(int frame, int channel) const
    {
        float value;
        memcpy(&value, buffer.data() + frame * frame_bytes + channel * 4, sizeof value);
        return value;
    }

    bool stream_open() { return host.query(host.ds_haptics_available) == 1; }
};

// Without this the zero counts below would prove nothing: the replacements
// must be the ones in use, for the test's own calls, for calls inside glibc
// (fopen allocates its FILE) and for operator new.
TEST_F(heap, counter_sees_allocations_in_counted_calls)
{
    void *(*volatile allocate)(size_t) = malloc;
    counted("malloc", [&] { free(allocate(32)); });
    counted("fopen", [&] {
        FILE *file = fopen(log_path().c_str(), "w");
        if (file != nullptr)
            fclose(file);
    });
    counted("new", [] { delete new std::string(100, 'x'); });
    EXPECT_EQ(found["malloc"], std::make_pair(1l, 1l));
    EXPECT_GE(found["fopen"].first, 1);
    EXPECT_GE(found["new"].first, 1);
    EXPECT_EQ(found["new"].first, found["new"].second);
}

// Every path a running game takes each frame, and the first use of the SDL
// binding and the controller, none of which writes to the log.
TEST_F(heap, running_paths_allocate_nothing)
{
    call("ds_is_connected (first: binds SDL, finds the pad)", host.ds_is_connected);
    call("ds_commit (first: nothing set, nothing sent)", host.ds_commit);
    host.call(host.ds_set_trigger, 0, 0, 0);
    call("ds_commit (first block)", host.ds_commit);
    ASSERT_EQ(sdl->effects().size(), 1u) << "the pad was not found";

    // Opening the stream logs; that is the other test's business.
    host.call(host.ds_haptics_enable, 1);
    host.call(host.ds_speaker_config, 1, 60, 0);
    for (int i = 0; i < 2 && !stream_open(); ++i)
        host.call(host.ds_commit);
    ASSERT_TRUE(stream_open());
    int sent = (int)sdl->effects().size();

    bool haptics_heard = false;
    bool speaker_heard = false;
    // 100 commits: the statistics line (every 120th) stays out.
    for (int round = 0; round < 100; ++round) {
        call("ds_set_intensity", host.ds_set_intensity, 80 + round % 21);
        call("ds_set_trigger", host.ds_set_trigger, round % 2, round % 4, 0x00203040);
        call("ds_set_lightbar", host.ds_set_lightbar, round, 255 - round, 40, round % 5 != 0);
        call("ds_rumble", host.ds_rumble, 0x8000, 0x4000, 30);
        call("ds_haptic", host.ds_haptic, 1 + round % 3, 60 + round, 50 | (round % 3) << 8, 40);
        call("ds_haptic_loop", host.ds_haptic_loop, round % 4, 3, 80 + round, round % 2 ? 40 : 0);
        call("ds_speaker_push", host.ds_speaker_push, batch_address, batch_frames, 32000);
        call("ds_commit", host.ds_commit);
        call("ds_is_connected", host.ds_is_connected);
        call("ds_haptics_available", host.ds_haptics_available);
        call("ds_speaker_available", host.ds_speaker_available);
        mix("mixer_callback");
        for (int frame = 0; frame < buffer_frames; ++frame) {
            haptics_heard |= sample(frame, 2) != 0.0f || sample(frame, 3) != 0.0f;
            speaker_heard |= sample(frame, 0) != 0.0f;
        }
    }
    counted("quit watch", [&] { sdl->fire_event(SDL_QUIT); });
    counted("ds_commit after a quit (resets the pad, closes the stream)", [&] { host.call(host.ds_commit); });

    // The counted calls did their work.
    EXPECT_TRUE(haptics_heard);
    EXPECT_TRUE(speaker_heard);
    EXPECT_GT((int)sdl->effects().size(), sent + 1);
    EXPECT_EQ(sdl->closes().size(), 1u) << "the quit did not close the stream";
    EXPECT_TRUE(found.empty()) << "heap used by:\n" << report();
}

// Every call that writes a log line: the first one (which empties the
// file), the mode and feed switches, a stream open with its device list, the
// statistics line and a stream that stops.
TEST_F(heap, logging_paths_allocate_nothing)
{
    host.call(host.ds_is_connected);  // binding is the other test's business
    call("ds_haptics_enable (first log line)", host.ds_haptics_enable, 1);
    call("ds_speaker_config", host.ds_speaker_config, 1, 60, 1);
    call("ds_commit (stream open)", host.ds_commit);
    ASSERT_TRUE(stream_open());
    for (int i = 0; i < 120; ++i) {
        call("ds_commit (statistics line every 120th)", host.ds_commit);
        mix("mixer_callback");
    }
    sdl_double_open open = sdl->opens().back();
    sdl->set_audio_status(open.result, SDL_AUDIO_STOPPED);
    call("ds_commit (stream stopped)", host.ds_commit);
    call("ds_speaker_config (off)", host.ds_speaker_config, 0, 60, 1);
    call("ds_haptics_enable (off)", host.ds_haptics_enable, 0);

    // haptics on, feed on, device count, device, open, active, statistics,
    // stopped, feed off, haptics off.
    EXPECT_GE(log_lines(), 10);
    EXPECT_TRUE(found.empty()) << "heap used by:\n" << report();
}

}  // namespace
