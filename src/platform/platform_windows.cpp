// Windows implementation of the platform layer.
#include "platform.h"

#include <string.h>
#include <windows.h>

void *platform_module_loaded(const char *name)
{
    // GetModuleHandleA never loads a module and takes no reference.
    return (void *)GetModuleHandleA(name);
}

void *platform_module_function(void *module, const char *name)
{
    FARPROC function = GetProcAddress((HMODULE)module, name);
    void *address;
    static_assert(sizeof address == sizeof function, "function pointer size");
    memcpy(&address, &function, sizeof address);
    return address;
}

uint32_t platform_tick_ms(void)
{
    return GetTickCount();
}

// A critical section cannot be initialised statically: the audio lock's
// first taker creates it.
static CRITICAL_SECTION audio_critical_section;

void platform_lock_create(void)
{
    InitializeCriticalSection(&audio_critical_section);
}

void platform_lock_enter(void)
{
    EnterCriticalSection(&audio_critical_section);
}

void platform_lock_leave(void)
{
    LeaveCriticalSection(&audio_critical_section);
}

size_t platform_own_path(const void *address, char *buffer, size_t size)
{
    // FROM_ADDRESS | UNCHANGED_REFCOUNT. When the lookup fails the handle
    // stays null and the path is the host executable's.
    HMODULE module = nullptr;
    GetModuleHandleExA(6, (LPCSTR)address, &module);
    DWORD limit = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : (DWORD)size;
    DWORD length = GetModuleFileNameA(module, buffer, limit);
    if (length == 0 || length >= limit)
        return 0;  // failed, or cut short
    return length;
}

bool platform_is_path_separator(char c)
{
    return c == '\\' || c == '/' || c == ':';
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance;
    if (reason == DLL_PROCESS_DETACH)
        module_unloading(reserved != nullptr);
    return TRUE;
}
