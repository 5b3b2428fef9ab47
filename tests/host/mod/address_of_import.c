/* A mod that keeps a pointer to an import: RecompModTool must refuse it. */
#include "modding.h"

#define PADBRIDGE_DEFINE_TYPES
#define PADBRIDGE_IMPORT(declaration) RECOMP_IMPORT(".", declaration)
#include "padbridge.h"

void (*volatile commit_pointer)(void);

RECOMP_CALLBACK("*", pb_frame) void on_frame(void)
{
    commit_pointer = ds_commit;
    commit_pointer();
}
