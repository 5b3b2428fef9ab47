// Linux implementation of the platform layer.
#include "platform.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <time.h>
#include <unistd.h>


void *platform_module_loaded(const char *name)
{
    // RTLD_NOLOAD finds the object only if the host has loaded it already
    // (glibc matches the soname too). The reference dlopen takes is handed
    // back at once, so, as with a module lookup on Windows, the library never
    // keeps SDL2 loaded on its own.
    void *module = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
    if (module != nullptr)
        dlclose(module);
    return module;
}

void *platform_module_function(void *module, const char *name)
{
    return dlsym(module, name);
}

uint32_t platform_tick_ms(void)
{
    // The monotonic clock counts from boot like the Windows tick; only its
    // low 32 bits of milliseconds are kept, so it wraps the same way.
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t ms = (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
    return (uint32_t)ms;
}

// Statically initialised: nothing to create at first use.
static pthread_mutex_t audio_mutex = PTHREAD_MUTEX_INITIALIZER;

void platform_lock_create(void) {}

void platform_lock_enter(void)
{
    pthread_mutex_lock(&audio_mutex);
}

void platform_lock_leave(void)
{
    pthread_mutex_unlock(&audio_mutex);
}

size_t platform_own_path(const void *address, platform_path_char *buffer, size_t size)
{
    Dl_info info;
    if (size == 0 || dladdr(address, &info) == 0 || info.dli_fname == nullptr)
        return 0;
    size_t length = strlen(info.dli_fname);
    if (length == 0 || length >= size)
        return 0;
    memcpy(buffer, info.dli_fname, length + 1);
    return length;
}

// As fopen's "w" and "a" open files, without the FILE that fopen allocates.
bool platform_file_empty(const platform_path_char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

bool platform_file_append_text(const platform_path_char *path, const char *text, size_t size)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    while (size > 0) {
        ssize_t written = write(fd, text, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        text += written;
        size -= (size_t)written;
    }
    close(fd);
    return true;
}

bool platform_is_path_separator(platform_path_char c)
{
    return c == '/';
}

// The unload notification. The destructor runs at dlclose and at process
// exit alike; glibc does not tell the two apart. Unlike a Windows process
// that is ending, an exiting Linux process still has its other threads and an
// intact SDL, so the reset at exit is safe and leaves the pad neutral for a
// host that exits without quitting SDL (one that did quit SDL has shut the
// controller subsystem down, and then nothing is done).
__attribute__((destructor)) static void library_destructor(void)
{
    module_unloading(false);
}
