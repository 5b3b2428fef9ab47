// The diagnostic log: a text file beside the library, started afresh on each
// load. Its state (the path, the line count) is the log's own.
#pragma once

void log_message(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
