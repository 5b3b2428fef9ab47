// What the library does when the platform unloads it.
#include "controller/controller.h"
#include "haptics/stream.h"
#include "platform/platform.h"

void module_unloading(bool process_ending)
{
    // A process that is ending tears SDL down itself; the quit watch is the
    // path for a host that quits through SDL.
    if (process_ending)
        return;
    if (platform_module_loaded(PLATFORM_SDL2_MODULE) == nullptr)
        return;
    // SDL's audio thread would call the mixer after its code is unmapped: the
    // stream stops first, whatever state the host left input in (a host may
    // quit the controller subsystem and keep its own audio running). Paused,
    // not closed: closing waits for SDL's audio thread to end, and that thread
    // may need the loader lock the unloading thread holds; the host's SDL_Quit
    // closes the device. The reset below then finds no stream to stop.
    if (stream.api_state > 0)
        stop_audio_stream(false);
    if (controller.api_state <= 0)
        return;
    // SDL would call the watch's code after it is unmapped: take it out
    // whenever it was added, also when the reset already ran after a quit.
    if (controller.quit_watch_added && controller.del_event_watch != nullptr)
        controller.del_event_watch(quit_watch, nullptr);
    if ((controller.sdl.was_init(SDL_INIT_GAMECONTROLLER) & SDL_INIT_GAMECONTROLLER) == 0)
        return;
    if (controller.shut_down.load() != 0)
        return;
    neutral_reset();
}
