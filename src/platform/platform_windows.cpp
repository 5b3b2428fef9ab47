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

size_t platform_own_path(const void *address, platform_path_char *buffer, size_t size)
{
    // FROM_ADDRESS | UNCHANGED_REFCOUNT. When the lookup fails the handle
    // stays null and the path is the host executable's. The wide calls keep
    // every character of the path; the ANSI ones turn the characters the
    // code page lacks into '?'.
    HMODULE module = nullptr;
    GetModuleHandleExW(6, (LPCWSTR)address, &module);
    DWORD limit = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : (DWORD)size;
    DWORD length = GetModuleFileNameW(module, buffer, limit);
    if (length == 0 || length >= limit)
        return 0;  // failed, or cut short
    return length;
}

// As the C runtime's fopen "w" and "a" open files (shared for reading and
// writing), without the FILE and buffer that fopen allocates.
bool platform_file_empty(const platform_path_char *path)
{
    HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(file);
    return true;
}

static void write_all(HANDLE file, const char *data, size_t size)
{
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(file, data, (DWORD)size, &written, nullptr) || written == 0)
            return;
        data += written;
        size -= written;
    }
}

bool platform_file_append_text(const platform_path_char *path, const char *text, size_t size)
{
    HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    // Text mode: every '\n' goes out as "\r\n".
    char chunk[512];
    size_t used = 0;
    for (size_t i = 0; i < size; ++i) {
        if (used + 2 > sizeof chunk) {
            write_all(file, chunk, used);
            used = 0;
        }
        if (text[i] == '\n')
            chunk[used++] = '\r';
        chunk[used++] = text[i];
    }
    write_all(file, chunk, used);
    CloseHandle(file);
    return true;
}

bool platform_is_path_separator(platform_path_char c)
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
