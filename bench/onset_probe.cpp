// A host that plays haptic pulses for scripts/onset.sh: the built
// padbridge.so loaded like a host does, the real SDL2 (with whatever audio
// driver the environment picks) and a virtual DualSense the host opened. It
// turns HD mode on, commits at 60 Hz, and every 60 to 76 ms starts an 8 ms
// pulse on the left actuator; for each one it prints the monotonic clock (ns)
// just before the call, so that the script can find the pulse in a recording
// of the sink and tell how long it took to get there.
//
//   padbridge_onset_probe [pulses]    default 300
#include <chrono>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>

#include "guest_host.h"
#include "host_files.h"
#include "virtual_dualsense.h"

#ifndef PADBRIDGE_LIBRARY_PATH
#error "PADBRIDGE_LIBRARY_PATH must name the built library"
#endif

static long long monotonic_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

static void commit_for_ms(guest_host &host, int ms)
{
    for (int elapsed = 0; elapsed < ms; elapsed += 16) {
        host.call(host.ds_commit);
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
}

int main(int argc, char **argv)
{
    int pulses = argc > 1 ? atoi(argv[1]) : 300;
    SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "0");
    if (SDL_Init(SDL_INIT_GAMECONTROLLER) != 0) {
        fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
        return 1;
    }
    virtual_dualsense pad;
    if (!pad.attach(true)) {
        fprintf(stderr, "virtual DualSense: %s\n", SDL_GetError());
        return 1;
    }
    char pattern[] = "/tmp/padbridge-onset-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return 1;
    std::string dir = pattern, library = dir + "/padbridge.so";
    guest_host host;
    if (!copy_file(PADBRIDGE_LIBRARY_PATH, library) || !host.load(library.c_str())) {
        fprintf(stderr, "cannot load the library: %s\n", host.error);
        return 1;
    }
    host.call(host.ds_haptics_enable, 1);
    for (int i = 0; i < 300 && host.query(host.ds_haptics_available) == 0; ++i)
        commit_for_ms(host, 16);
    if (host.query(host.ds_haptics_available) == 0) {
        fprintf(stderr, "no stream opened\n");
        return 1;
    }
    fprintf(stderr, "audio driver %s\n", SDL_GetCurrentAudioDriver());
    commit_for_ms(host, 1000);
    unsigned spread = 12345u;
    for (int i = 0; i < pulses; ++i) {
        spread = spread * 1664525u + 1013904223u;
        commit_for_ms(host, 48 + (int)((spread >> 8) % 2) * 16);
        std::this_thread::sleep_for(std::chrono::microseconds((spread >> 12) % 16000));
        long long at = monotonic_ns();
        host.call(host.ds_haptic, 1, 180, 100, 8);  // left, 180 Hz, full level, 8 ms
        printf("%lld\n", at);
        fflush(stdout);
    }
    commit_for_ms(host, 500);
    host.call(host.ds_haptics_enable, 0);
    host.call(host.ds_commit);
    host.unload();
    pad.detach();
    SDL_Quit();
    unlink(library.c_str());
    unlink((dir + "/padbridge.log").c_str());
    rmdir(dir.c_str());
    return 0;
}
