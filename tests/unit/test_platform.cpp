/*
 * Implements the platform layer under the unit tests: the tick and the library's own path come
 * from globals the test sets, each lock call is counted and tracked for depth around one
 * process-wide mutex, and log writes go to real files after each line reaches an optional test
 * hook.
 */
#include "test_platform.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include "../../src/platform/platform.h"

uint32_t test_tick = 1000;
char test_own_path[4096];
int test_lock_creates;
int test_lock_depth;
int test_lock_enters;
void (*test_on_log_line)(const char *text, size_t size);

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;

void *platform_module_loaded(const char *name)
{
    // RTLD_NOLOAD returns a handle only when the library is already in the process and never loads
    // it; the reference it adds is dropped at once, so a probe leaves the load count as it was.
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
    return test_tick;
}

void platform_lock_create(void)
{
    ++test_lock_creates;
}

// Spins a while before it sleeps, as a contended critical section does: a
// thread waiting for the lock takes it as soon as it is left, not a wake-up
// later.
void platform_lock_enter(void)
{
    int spin = 0;
    while (pthread_mutex_trylock(&mutex) != 0) {
        // After 4000 failed tries it stops spinning and blocks in pthread_mutex_lock.
        if (++spin == 4000) {
            pthread_mutex_lock(&mutex);
            break;
        }
    }
    // Both counters change only once the mutex is held, so no other thread updates them at the
    // same time.
    ++test_lock_depth;
    ++test_lock_enters;
}

void platform_lock_leave(void)
{
    --test_lock_depth;
    pthread_mutex_unlock(&mutex);
}

size_t platform_own_path(const void *address, char *buffer, size_t size)
{
    (void)address;
    size_t length = strlen(test_own_path);
    // Zero means no path: test_own_path is empty, or it would not fit with its terminator, e.g. a
    // 10-character path needs a size of at least 11.
    if (length == 0 || length >= size)
        return 0;
    memcpy(buffer, test_own_path, length + 1);
    return length;
}

bool platform_is_path_separator(char c)
{
    return c == '/';
}

// The log file goes to the real file system, as on Linux.
bool platform_file_empty(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

bool platform_file_append_text(const char *path, const char *text, size_t size)
{
    // The hook runs before the file is opened, so it sees the line even when the open fails.
    if (test_on_log_line != nullptr)
        test_on_log_line(text, size);
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    while (size > 0) {
        ssize_t written = write(fd, text, size);
        // An interrupted write is retried; any other error or a zero-byte write ends the loop, and
        // the result reports only that the file could be opened.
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
