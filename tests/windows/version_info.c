/* Reads padbridge.dll's version resource through the API behind Windows'
 * file properties (version.dll) and checks what it shows.
 *   version_info.exe PATH-TO-DLL VERSION */
#include <windows.h>
#include <stdio.h>
#include <string.h>

/* Checks a DLL's version resource against an expected dotted version. It loads the resource with
   the version.dll calls, then compares the fixed file version numbers and five strings. Each check
   prints one line, and each mismatch adds to failures, which main turns into the exit status. */
static int failures;

/* Looks the key up in the 040904B0 string table. A missing key or a differing text prints a line
   and adds one failure; a match only prints. */
static void expect_text(void *info, const char *key, const char *want)
{
    char query[128];
    char *value = NULL;
    UINT length = 0;
    snprintf(query, sizeof query, "\\StringFileInfo\\040904B0\\%s", key);
    if (!VerQueryValueA(info, query, (void **)&value, &length) || value == NULL) {
        printf("%s: missing\n", key);
        ++failures;
    } else if (strcmp(value, want) != 0) {
        printf("%s: '%s', want '%s'\n", key, value, want);
        ++failures;
    } else {
        printf("%s: %s\n", key, value);
    }
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        printf("usage: version_info PATH-TO-DLL VERSION\n");
        return 2;
    }
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(argv[1], &ignored);
    static char info[65536];
    /* A size over the 64 KiB static buffer is refused rather than truncated, and so is a failed
       load; both exit with status 1. */
    if (size == 0 || size > sizeof info || !GetFileVersionInfoA(argv[1], 0, size, info)) {
        printf("no version resource in %s\n", argv[1]);
        return 1;
    }
    unsigned major = 0, minor = 0, patch = 0;
    /* Parts missing from the argument stay 0, so "2.1" is read as 2.1.0. */
    sscanf(argv[2], "%u.%u.%u", &major, &minor, &patch);
    VS_FIXEDFILEINFO *fixed = NULL;
    UINT length = 0;
    /* The fixed version packs major and minor into the high word and patch and build into the low
       one, with build required to be 0: "1.2.3" must give 0x00010002 and 0x00030000. */
    if (!VerQueryValueA(info, "\\", (void **)&fixed, &length) || fixed == NULL ||
        fixed->dwFileVersionMS != ((major << 16) | minor) || fixed->dwFileVersionLS != (patch << 16)) {
        printf("file version is not %s.0\n", argv[2]);
        ++failures;
    }
    expect_text(info, "ProductName", "padbridge");
    expect_text(info, "FileVersion", argv[2]);
    expect_text(info, "ProductVersion", argv[2]);
    expect_text(info, "OriginalFilename", "padbridge.dll");
    expect_text(info, "FileDescription", "padbridge: DualSense support for mods of recompiled N64 games");
    return failures == 0 ? 0 : 1;
}
