// The library's boundary with the host: the version word and the thirteen
// exports. Each export reads its arguments from the guest's register record
// and hands plain values to the subsystem that owns the behaviour.
#include "controller/controller.h"
#include "effects/effects.h"
#include "haptics/haptics.h"
#include "host/guest.h"
#include "speaker/speaker.h"

#if defined(_WIN32)
// On Windows each export is listed in the DLL's export table under its C name.
#define PADBRIDGE_EXPORT __declspec(dllexport)
#else
#define PADBRIDGE_EXPORT __attribute__((visibility("default")))
#endif

// Every export shares one C-linkage signature: guest memory plus the register record. Arguments
// come from a0..a3 as the low 32 bits of each slot, and answers go back through v0, not a C return
// value.
#define DS_EXPORT(name) extern "C" PADBRIDGE_EXPORT void name(uint8_t *rdram, guest_context *ctx)

// `extern` is needed: a namespace-scope `const` in C++ otherwise has internal linkage and would
// not be exported.
extern "C" PADBRIDGE_EXPORT const uint32_t recomp_api_version = 1;

DS_EXPORT(ds_set_intensity)
{
    (void)rdram;
    set_intensity(arg_i32(ctx, reg_a0));
}

DS_EXPORT(ds_set_trigger)
{
    (void)rdram;
    set_trigger(arg_u32(ctx, reg_a0), arg_i32(ctx, reg_a1), arg_u32(ctx, reg_a2));
}

DS_EXPORT(ds_set_lightbar)
{
    (void)rdram;
    // The fourth argument is a switch: any nonzero low 32 bits count as on.
    set_lightbar(arg_i32(ctx, reg_a0), arg_i32(ctx, reg_a1), arg_i32(ctx, reg_a2),
                 arg_switch(ctx, reg_a3));
}

DS_EXPORT(ds_rumble)
{
    (void)rdram;
    request_rumble(arg_i32(ctx, reg_a0), arg_i32(ctx, reg_a1), arg_i32(ctx, reg_a2));
}

DS_EXPORT(ds_commit)
{
    (void)rdram;
    (void)ctx;
    commit();
}

DS_EXPORT(ds_is_connected)
{
    (void)rdram;
    // Writes 1 or 0 into the whole v0 slot.
    set_result(ctx, pad_connected());
}

DS_EXPORT(ds_haptics_enable)
{
    (void)rdram;
    haptics_enable(arg_switch(ctx, reg_a0));
}

DS_EXPORT(ds_haptics_available)
{
    (void)rdram;
    set_result(ctx, haptics_available());
}

DS_EXPORT(ds_haptic)
{
    (void)rdram;
    start_haptic(arg_u32(ctx, reg_a0), arg_i32(ctx, reg_a1), arg_u32(ctx, reg_a2),
                 arg_i32(ctx, reg_a3));
}

DS_EXPORT(ds_haptic_loop)
{
    (void)rdram;
    set_haptic_loop(arg_u32(ctx, reg_a0), arg_u32(ctx, reg_a1), arg_i32(ctx, reg_a2),
                    arg_i32(ctx, reg_a3));
}

DS_EXPORT(ds_speaker_config)
{
    (void)rdram;
    speaker_config(arg_switch(ctx, reg_a0), arg_i32(ctx, reg_a1), arg_switch(ctx, reg_a2));
}

DS_EXPORT(ds_speaker_available)
{
    (void)rdram;
    set_result(ctx, speaker_available());
}

DS_EXPORT(ds_speaker_push)
{
    // Only this export needs guest memory: a0 is the batch's guest address, a1 its frame count, a2
    // its sample rate.
    speaker_push(rdram, arg_u32(ctx, reg_a0), arg_i32(ctx, reg_a1), arg_i32(ctx, reg_a2));
}
