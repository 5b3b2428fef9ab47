// Windows implementation of the platform layer.
#include "platform.h"

#include <string.h>
#include <windows.h>

#include <atomic>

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

// The library's short-lived thread: 0 none, 1 running, 2 ended and not yet
// waited for.
static std::atomic<int> job_state;
static HANDLE job_thread;
static DWORD job_thread_id;
static void (*job_function)(void);

// The thread holds a reference on the library and gives it back as it ends:
// a host that frees the library meanwhile unloads it only then, on this
// thread, with nothing of the library's left to run.
static DWORD WINAPI job_entry(LPVOID module)
{
    job_function();
    job_state.store(2, std::memory_order_release);
    FreeLibraryAndExitThread((HMODULE)module, 0);
}

bool platform_thread_start(void (*job)(void))
{
    int none = 0;
    if (!job_state.compare_exchange_strong(none, 1))
        return false;
    job_function = job;
    HMODULE self = nullptr;
    // FROM_ADDRESS, with a reference taken.
    if (!GetModuleHandleExW(4, (LPCWSTR)(const void *)&job_entry, &self)) {
        job_state.store(0);
        return false;
    }
    job_thread = CreateThread(nullptr, 0, job_entry, self, 0, &job_thread_id);
    if (job_thread == nullptr) {
        FreeLibrary(self);
        job_state.store(0);
        return false;
    }
    return true;
}

bool platform_thread_wait(uint32_t timeout_ms)
{
    // The thread's own FreeLibraryAndExitThread can be what unloads the
    // library: the unload then runs on it, and it has nothing left to wait for.
    if (job_state.load(std::memory_order_acquire) != 0 && GetCurrentThreadId() == job_thread_id) {
        CloseHandle(job_thread);
        job_state.store(0);
        return true;
    }
    for (uint32_t waited = 0;; ++waited) {
        int state = job_state.load(std::memory_order_acquire);
        if (state == 0)
            return true;
        if (state == 2)
            break;
        if (waited >= timeout_ms)
            return false;
        Sleep(1);
    }
    if (WaitForSingleObject(job_thread, 1000) != WAIT_OBJECT_0)
        return false;
    CloseHandle(job_thread);
    job_state.store(0);
    return true;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance;
    if (reason == DLL_PROCESS_DETACH)
        module_unloading(reserved != nullptr);
    return TRUE;
}
