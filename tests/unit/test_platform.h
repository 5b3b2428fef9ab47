// The scripted platform under the unit tests: the tick, the library's own
// path and the lock are the test's to set and watch.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern uint32_t test_tick;           // what platform_tick_ms returns
extern char test_own_path[4096];     // empty: no path can be had
extern int test_lock_creates;        // platform_lock_create calls
extern int test_lock_depth;          // > 0 while the audio lock is held
extern int test_lock_enters;         // platform_lock_enter calls
// Called with each log line before it is written: a test can make
// something happen at the point of the code that logs.
extern void (*test_on_log_line)(const char *text, size_t size);
