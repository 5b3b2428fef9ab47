/* The guest header as a mod's C code sees it: C, and an import macro that
 * wraps each declaration the way a mod tool's macro does. Each import must
 * be a prototype with the guest's argument types; a change fails the build. */
typedef unsigned int u32;
typedef signed int s32;
typedef signed short s16;

#define RECOMP_IMPORT_LIKE(mod, declaration) __attribute__((unused)) declaration
#define PADBRIDGE_IMPORT(declaration) RECOMP_IMPORT_LIKE(".", declaration)
#include "padbridge.h"

#define IMPORT_TYPE(fn, type) \
    _Static_assert(__builtin_types_compatible_p(__typeof__(fn), type), #fn " has the wrong prototype")

IMPORT_TYPE(ds_set_intensity, void(s32));
IMPORT_TYPE(ds_set_trigger, void(u32, s32, u32));
IMPORT_TYPE(ds_set_lightbar, void(s32, s32, s32, u32));
IMPORT_TYPE(ds_rumble, void(s32, s32, s32));
IMPORT_TYPE(ds_commit, void(void));
IMPORT_TYPE(ds_is_connected, u32(void));
IMPORT_TYPE(ds_haptics_enable, void(u32));
IMPORT_TYPE(ds_haptics_available, u32(void));
IMPORT_TYPE(ds_haptic, void(u32, s32, u32, s32));
IMPORT_TYPE(ds_haptic_loop, void(u32, u32, s32, s32));
IMPORT_TYPE(ds_speaker_config, void(u32, s32, u32));
IMPORT_TYPE(ds_speaker_available, u32(void));
IMPORT_TYPE(ds_speaker_push, void(const s16 *, s32, s32));

int guest_header_compiles_as_c(void)
{
    return 13;
}
