// The diagnostic log: a text file next to the library, same base name,
// extension ".log", emptied at the first message of each load. Its first line
// names the library, its version and the platform, so a log read from a
// player's machine tells which build was loaded.
#include <stdarg.h>
#include <stdio.h>

#include "diag/log.h"
#include "padbridge_version.h"
#include "platform/platform.h"

// Static rather than on the stack: on Windows the path buffer is 64 KiB.
// Only the game thread logs, so nothing else touches it.
static platform_path_char log_path[PLATFORM_PATH_LIMIT];
static int32_t log_line_count;

// One literal, so that `strings` finds the version in the library file too.
static const char version_line[] = "padbridge versao " PADBRIDGE_VERSION ", plataforma " PLATFORM_NAME;
// Set once the version line is in this load's log. It goes before the first
// message that reaches the file, and is not counted against the line cap.
static bool version_line_written;

// `text` in the platform's path characters equals the ASCII `ascii`, letters
// compared without case.
static bool same_text_ignoring_case(const platform_path_char *text, const char *ascii)
{
    for (; *text != 0 && *ascii != 0; ++text, ++ascii) {
        platform_path_char c = *text;
        if (c >= 'A' && c <= 'Z')
            c = (platform_path_char)(c - 'A' + 'a');
        char a = (*ascii >= 'A' && *ascii <= 'Z') ? (char)(*ascii - 'A' + 'a') : *ascii;
        if (c != (platform_path_char)a)
            return false;
    }
    return *text == 0 && *ascii == 0;
}

// Forms the log path from the library's own path, in place in log_path,
// which is left empty unless the path is complete. The extension of the file
// name (never a dot in a folder name) becomes ".log"; a name with no
// extension, or one that already ends in ".log", gets ".log" appended, so the
// log is never the library file itself. The rule works on the platform's
// path characters and only looks at ASCII ones: every other character, on
// Windows UTF-16 units and on Linux bytes of any encoding, is kept as it is.
static bool make_log_path(void)
{
    static const char extension[] = ".log";
    platform_path_char *path = log_path;
    size_t length = platform_own_path((const void *)&log_message, path, PLATFORM_PATH_LIMIT);
    if (length == 0) {
        path[0] = 0;  // a cut-short path may have been left behind
        return false;
    }

    size_t name_start = length;
    while (name_start > 0 && !platform_is_path_separator(path[name_start - 1]))
        --name_start;
    size_t dot = length;
    while (dot > name_start && path[dot - 1] != '.')
        --dot;
    // `dot` is just past the name's last '.', or at the name's start.
    bool replace = dot > name_start + 1 && !same_text_ignoring_case(path + dot - 1, extension);
    size_t stem = replace ? dot - 1 : length;
    if (stem + sizeof extension > PLATFORM_PATH_LIMIT) {
        path[0] = 0;  // the log path would not fit
        return false;
    }
    for (size_t i = 0; i < sizeof extension; ++i)
        path[stem + i] = (platform_path_char)extension[i];
    return true;
}

// A line is formatted on the stack and appended in one write: no stdio
// stream, whose FILE and buffer are heap memory. A line longer than the
// buffer is cut short; its line end is still written.
enum { log_line_size = 2048 };

// Appends one stamped line; false when the file could not be written.
static bool append_line(const char *format, va_list args)
{
    char line[log_line_size];
    int stamp = snprintf(line, sizeof line, "[%8lu] ", (unsigned long)platform_tick_ms());
    // The buffer's last byte is kept for the line end.
    int text = vsnprintf(line + stamp, sizeof line - 1 - (size_t)stamp, format, args);
    size_t length = (size_t)stamp + (text > 0 ? (size_t)text : 0);
    if (length > sizeof line - 2)
        length = sizeof line - 2;  // cut short
    line[length++] = '\n';
    return platform_file_append_text(log_path, line, length);
}

static bool append_formatted(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    bool written = append_line(format, args);
    va_end(args);
    return written;
}

void log_message(const char *format, ...)
{
    if (log_line_count > 400)
        return;
    if (log_path[0] == 0) {
        if (!make_log_path())
            return;  // tried again at the next message
        platform_file_empty(log_path);
    }
    if (!version_line_written)
        version_line_written = append_formatted("%s", version_line);
    va_list args;
    va_start(args, format);
    bool written = append_line(format, args);
    va_end(args);
    if (written)
        ++log_line_count;
}
