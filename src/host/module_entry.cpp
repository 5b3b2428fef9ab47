// What the library does when the platform unloads it.
#include "controller/controller.h"
#include "effects/effects.h"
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
    // quit the controller subsystem and keep its own audio running).
    stream_unloading();
    // A quit's reset still owed (no export since) is done here; one that was
    // done is not repeated.
    if (controller_unloading())
        reset_pad_after_quit();
    controller_unloaded();
}
