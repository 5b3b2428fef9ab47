// The exports as a host calls them: the built padbridge.so loaded by name,
// the real SDL2 with a virtual DualSense that the host has opened, and, for
// the haptic start, a real stream on the PulseAudio sink named like the
// controller (scripts/bench.sh starts a private server with that sink).
#include "bench_common.h"

#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "guest_host.h"
#include "host_files.h"
#include "virtual_dualsense.h"

#ifndef PADBRIDGE_LIBRARY_PATH
#error "PADBRIDGE_LIBRARY_PATH must name the built library"
#endif

namespace {

// One host for the whole run. The library is a private copy in a temporary
// folder, so its log lands there and not in the build tree.
struct host_session {
    guest_host host;
    virtual_dualsense pad;
    std::string dir;
    std::string error;

    host_session()
    {
        SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "0");
        if (SDL_Init(SDL_INIT_GAMECONTROLLER) != 0) {
            error = std::string("SDL_Init: ") + SDL_GetError();
            return;
        }
        if (!pad.attach(true)) {
            error = std::string("virtual DualSense: ") + SDL_GetError();
            return;
        }
        char pattern[] = "/tmp/padbridge-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            error = "mkdtemp failed";
            return;
        }
        dir = pattern;
        if (!copy_file(PADBRIDGE_LIBRARY_PATH, library_path())) {
            error = "cannot copy " PADBRIDGE_LIBRARY_PATH;
            return;
        }
        if (!host.load(library_path().c_str()))
            error = host.error;
    }

    ~host_session()
    {
        host.unload();
        if (pad.instance >= 0)
            pad.detach();
        SDL_Quit();
        if (!dir.empty()) {
            unlink(library_path().c_str());
            unlink((dir + "/padbridge.log").c_str());
            rmdir(dir.c_str());
        }
    }

    std::string library_path() const { return dir + "/padbridge.so"; }

    void commits(int n)
    {
        for (int i = 0; i < n; ++i)
            host.call(host.ds_commit);
    }
};

host_session &the_session()
{
    static host_session s;
    return s;
}

host_session *session(benchmark::State &state)
{
    host_session &s = the_session();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return nullptr;
    }
    return &s;
}

// HD off and the feed off: the commit finds the controller, has no stream
// to service and sends nothing, as on every frame where the game changed
// nothing.
void BM_commit_idle(benchmark::State &state)
{
    host_session *s = session(state);
    if (s == nullptr)
        return;
    guest_host &h = s->host;
    h.call(h.ds_haptics_enable, 0);
    h.call(h.ds_speaker_config, 0, 60, 0);
    h.call(h.ds_set_trigger, 0, 0, 0);  // a mod has set something: a block goes out
    s->commits(3);  // the first one sends the default block
    size_t sent = s->pad.effects_seen().size();
    if (sent == 0) {
        state.SkipWithError("the library did not find the virtual DualSense");
        return;
    }
    guest_export commit = h.ds_commit;
    for (auto _ : state)
        commit(h.rdram, &h.regs);
    if (s->pad.effects_seen().size() != sent)
        state.SkipWithError("an idle commit sent a block");
}
PADBRIDGE_BENCHMARK(BM_commit_idle);

// The one SDL call an idle commit cannot skip: is the cached handle still
// attached. Same handle the library uses (the host's own).
void BM_get_attached(benchmark::State &state)
{
    host_session *s = session(state);
    if (s == nullptr)
        return;
    SDL_GameController *handle = s->pad.host_handle;
    for (auto _ : state)
        benchmark::DoNotOptimize(SDL_GameControllerGetAttached(handle));
}
PADBRIDGE_BENCHMARK(BM_get_attached);

// One haptic pulse while the stream plays: SDL's audio thread runs the mixer
// under the same lock meanwhile. After the first 16 calls every call steals
// a slot, the longest search there is.
void BM_haptic_start(benchmark::State &state)
{
    host_session *s = session(state);
    if (s == nullptr)
        return;
    guest_host &h = s->host;
    h.call(h.ds_haptics_enable, 1);
    for (int i = 0; i < 400 && h.query(h.ds_haptics_available) == 0; ++i)
        s->commits(1);
    if (h.query(h.ds_haptics_available) == 0) {
        h.call(h.ds_haptics_enable, 0);
        s->commits(1);
        state.SkipWithError("no stream opened: run through scripts/bench.sh, which starts "
                            "PulseAudio with a sink named like the controller");
        return;
    }
    guest_export haptic = h.ds_haptic;
    h.regs.gpr[host_a0] = 3;                // both sides
    h.regs.gpr[host_a1] = 180;              // Hz
    h.regs.gpr[host_a2] = 60 | 0 << 8;      // 60 %, decaying sine
    h.regs.gpr[host_a3] = 50;               // ms
    for (auto _ : state)
        haptic(h.rdram, &h.regs);
    h.call(h.ds_haptics_enable, 0);
    s->commits(1);  // closes the stream
}
PADBRIDGE_BENCHMARK(BM_haptic_start);

}  // namespace

// SDL with the virtual DualSense the host opened, for the benchmarks that
// drive the library's own objects against them (bench/onset_bench.cpp).
// Empty when ready, else why not.
std::string bench_host_start()
{
    return the_session().error;
}

BENCHMARK_MAIN();
