// File helpers for the test hosts and tools: a private folder, a copy of the
// built library in it, whole-file reads, and Unix paths as wine sees them.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

// A path the platform's file functions take: under wine, Unix paths live on Z:.
inline std::string native_path(const std::string &path)
{
#ifdef _WIN32
    if (!path.empty() && path[0] == '/') {
        std::string windows = "Z:" + path;
        for (char &c : windows)
            if (c == '/')
                c = '\\';
        return windows;
    }
#endif
    return path;
}

inline std::string make_temp_dir()
{
#ifdef _WIN32
    char base[MAX_PATH];
    GetTempPathA(MAX_PATH, base);
    char dir[MAX_PATH];
    for (unsigned n = GetTickCount();; ++n) {
        snprintf(dir, sizeof dir, "%spadbridge-%lu-%u", base, GetCurrentProcessId(), n);
        if (CreateDirectoryA(dir, nullptr))
            return dir;
    }
#else
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/padbridge-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (mkdtemp(buffer.data()) == nullptr)
        return "";
    return buffer.data();
#endif
}

inline bool copy_file(const std::string &from, const std::string &to)
{
    FILE *in = fopen(from.c_str(), "rb");
    if (in == nullptr)
        return false;
    FILE *out = fopen(to.c_str(), "wb");
    if (out == nullptr) {
        fclose(in);
        return false;
    }
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, in)) > 0)
        fwrite(chunk, 1, n, out);
    fclose(in);
    return fclose(out) == 0;
}

// The whole of an open file, which is closed; empty for null.
inline std::string read_and_close(FILE *file)
{
    std::string text;
    if (file == nullptr)
        return text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, n);
    fclose(file);
    return text;
}

inline std::string read_file(const std::string &path)
{
    return read_and_close(fopen(path.c_str(), "rb"));
}

// Where a process that exits inside a death test records what the pad got:
// the child runs its test again from the start, so the parent names the file
// (`fallback`, emptied first) through the environment and the child finds it
// there.
inline std::string exit_record_path(const std::string &fallback)
{
    const char *inherited = getenv("PADBRIDGE_EXIT_RECORD");
    if (inherited != nullptr)
        return inherited;
    remove(fallback.c_str());
#ifdef _WIN32
    _putenv_s("PADBRIDGE_EXIT_RECORD", fallback.c_str());
#else
    setenv("PADBRIDGE_EXIT_RECORD", fallback.c_str(), 1);
#endif
    return fallback;
}

// The lines of a text, without their line ends ("\n" or "\r\n").
inline std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}
