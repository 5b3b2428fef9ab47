// A host for tests and tools: loads the built library the way a recompiled
// game's runtime does, checks the version word, binds the exports by name
// and calls them with a guest register record and guest memory mapped as the
// runtime maps it.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "guest_memory.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

// The host's record of the guest CPU; the library reads slots a0..a3 and
// writes v0. Named as the library names it, so a call through a pointer of
// this type is a call of the exported function's own type.
struct guest_context {
    uint64_t gpr[64];
};
typedef guest_context guest_registers;

typedef void (*guest_export)(uint8_t *rdram, guest_context *ctx);

#define GUEST_HOST_EXPORTS(X) \
    X(ds_set_intensity)       \
    X(ds_set_trigger)         \
    X(ds_set_lightbar)        \
    X(ds_rumble)              \
    X(ds_commit)              \
    X(ds_is_connected)        \
    X(ds_haptics_enable)      \
    X(ds_haptics_available)   \
    X(ds_haptic)              \
    X(ds_haptic_loop)         \
    X(ds_speaker_config)      \
    X(ds_speaker_available)   \
    X(ds_speaker_push)

enum { host_v0 = 2, host_a0 = 4, host_a1 = 5, host_a2 = 6, host_a3 = 7 };

struct guest_host {
#ifdef _WIN32
    HMODULE module = nullptr;
#else
    void *module = nullptr;
#endif
#define GUEST_HOST_MEMBER(name) guest_export name = nullptr;
    GUEST_HOST_EXPORTS(GUEST_HOST_MEMBER)
#undef GUEST_HOST_MEMBER
    guest_registers regs{};
    uint8_t *rdram = nullptr;
    char error[512] = "";

    // Loads `path`; false with `error` filled when the file does not load,
    // its version word is not 1 or an export is missing.
    bool load(const char *path)
    {
#ifdef _WIN32
        wchar_t wide[1024];
        if (MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, 1024) == 0)
            return fail("path too long");
        module = LoadLibraryExW(wide, nullptr,
                                LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR);
        if (module == nullptr)
            return fail("LoadLibraryExW failed");
#else
        module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr)
            return fail(dlerror());
#endif
        const void *version = symbol("recomp_api_version");
        if (version == nullptr)
            return fail("no recomp_api_version");
        uint32_t word;
        memcpy(&word, version, sizeof word);
        if (word != 1)
            return fail("recomp_api_version is not 1");
#define GUEST_HOST_BIND(name)                                      \
    {                                                              \
        void *address = symbol(#name);                             \
        if (address == nullptr)                                    \
            return fail("missing export " #name);                  \
        memcpy(&name, &address, sizeof name);                      \
    }
        GUEST_HOST_EXPORTS(GUEST_HOST_BIND)
#undef GUEST_HOST_BIND
        if (rdram == nullptr)
            rdram = guest_memory_map();
        if (rdram == nullptr)
            return fail("no address space for guest memory");
        return true;
    }

    void *symbol(const char *name)
    {
#ifdef _WIN32
        FARPROC address = GetProcAddress(module, name);
        void *result;
        memcpy(&result, &address, sizeof result);
        return result;
#else
        return dlsym(module, name);
#endif
    }

    // Unloads the library; returns false when the platform refused.
    bool unload()
    {
        if (module == nullptr)
            return true;
#ifdef _WIN32
        bool ok = FreeLibrary(module) != 0;
#else
        bool ok = dlclose(module) == 0;
#endif
        module = nullptr;
        return ok;
    }

    ~guest_host() { guest_memory_unmap(rdram); }

    // Calls an export with a0..a3 set from the given values (sign-extended
    // as the guest CPU keeps 32-bit values in 64-bit registers).
    void call(guest_export fn, int64_t a0 = 0, int64_t a1 = 0, int64_t a2 = 0, int64_t a3 = 0)
    {
        regs.gpr[host_a0] = (uint64_t)a0;
        regs.gpr[host_a1] = (uint64_t)a1;
        regs.gpr[host_a2] = (uint64_t)a2;
        regs.gpr[host_a3] = (uint64_t)a3;
        fn(rdram, &regs);
    }

    // Calls a query and returns v0.
    uint64_t query(guest_export fn)
    {
        fn(rdram, &regs);
        return regs.gpr[host_v0];
    }

    void write_halfword(uint32_t guest_address, int16_t value)
    {
        guest_write_halfword(rdram, guest_address, value);
    }

    // Writes stereo frames (left, right) as the guest's audio code would.
    void write_frames(uint32_t guest_address, const int16_t *stereo, int frames)
    {
        for (int k = 0; k < frames; ++k) {
            write_halfword(guest_address + 4u * (uint32_t)k, stereo[2 * k]);
            write_halfword(guest_address + 4u * (uint32_t)k + 2u, stereo[2 * k + 1]);
        }
    }

private:
    bool fail(const char *why)
    {
        snprintf(error, sizeof error, "%s", why != nullptr ? why : "unknown error");
        return false;
    }
};
