// The diagnostic log next to the library file.
#include "unit_fixture.h"

#include <sys/stat.h>

static std::string read_text(const std::string &path)
{
    std::string text;
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr)
        return "<missing>";
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, n);
    fclose(file);
    // A log: the message of its last line, after the version line and stamp.
    size_t last = text.size() > 1 ? text.rfind('\n', text.size() - 2) : std::string::npos;
    if (last == std::string::npos || text.rfind("[", 0) != 0 || text.back() != '\n')
        return text;
    size_t stamp = text.find("] ", last);
    if (stamp == std::string::npos)
        return text;
    return text.substr(stamp + 2, text.size() - stamp - 3);
}

static void write_text(const std::string &path, const char *text)
{
    FILE *file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fputs(text, file);
    fclose(file);
}

TEST_F(unit, first_message_empties_an_old_log_and_stamps_lines)
{
    write_text(log_path(), "left over from an earlier run\n");
    test_tick = 5;
    log_message("radio: %s, volume %d", "ligado", 60);
    test_tick = 4294967295u;
    log_message("100%% sem conversoes");
    std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::string("[       5] ") + log_version_line);
    EXPECT_EQ(lines[1], "[       5] radio: ligado, volume 60");
    EXPECT_EQ(lines[2], "[4294967295] 100% sem conversoes");
}

TEST_F(unit, the_version_line_opens_each_log_that_gets_a_line)
{
    // No folder for the log yet: neither line reaches the file, and the
    // version line is still owed.
    snprintf(test_own_path, sizeof test_own_path, "%s/later/padbridge.so", dir.c_str());
    log_message("perdida");
    mkdir((dir + "/later").c_str(), 0700);
    test_tick = 7;
    log_message("primeira");
    log_message("segunda");
    dir += "/later";
    EXPECT_EQ(log_lines(), (std::vector<std::string>{std::string("[       7] ") + log_version_line,
                                                     "[       7] primeira", "[       7] segunda"}));
}

TEST_F(unit, at_most_401_messages_per_load_after_the_version_line)
{
    for (int i = 1; i <= 405; ++i)
        log_message("linha %d", i);
    std::vector<std::string> messages = log_messages();
    ASSERT_EQ(messages.size(), 401u);
    EXPECT_EQ(messages.back(), "linha 401");
}

struct log_path_case {
    const char *name;     // the case's name in the test list
    const char *library;  // below the test's folder
    const char *log;
};

// Printed as the library's path in the test list, not as raw pointer bytes.
static void PrintTo(const log_path_case &c, std::ostream *os)
{
    *os << c.library;
}

class log_path_forming : public unit, public ::testing::WithParamInterface<log_path_case> {};

TEST_P(log_path_forming, only_the_file_names_extension_becomes_log)
{
    mkdir((dir + "/a.b").c_str(), 0700);
    snprintf(test_own_path, sizeof test_own_path, "%s%s", dir.c_str(), GetParam().library);
    write_text(test_own_path, "library");
    log_message("ola");
    EXPECT_EQ(read_text(dir + GetParam().log), "ola");
    EXPECT_EQ(read_text(test_own_path), "library");
}

// A library already named ".log" in any case keeps its name and gets ".log"
// appended, so the log never overwrites it (on a file system that ignores
// case as on one that does not).
INSTANTIATE_TEST_SUITE_P(
    paths, log_path_forming,
    ::testing::Values(
        log_path_case{"extension_replaced", "/a.b/padbridge.so", "/a.b/padbridge.log"},
        log_path_case{"no_extension_appended", "/a.b/padbridge", "/a.b/padbridge.log"},
        log_path_case{"log_extension_appended", "/a.b/padbridge.log", "/a.b/padbridge.log.log"},
        log_path_case{"upper_case_log_extension_appended", "/a.b/padbridge.LOG", "/a.b/padbridge.LOG.log"},
        log_path_case{"mixed_case_log_extension_appended", "/a.b/padbridge.Log", "/a.b/padbridge.Log.log"},
        log_path_case{"upper_case_other_extension_replaced", "/a.b/PADBRIDGE.SO", "/a.b/PADBRIDGE.log"},
        log_path_case{"leading_dot_is_no_extension", "/a.b/.hidden", "/a.b/.hidden.log"},
        log_path_case{"only_the_last_extension_replaced", "/a.b/pad.bridge.so", "/a.b/pad.bridge.log"}),
    [](const ::testing::TestParamInfo<log_path_case> &info) { return std::string(info.param.name); });

TEST_F(unit, a_log_path_that_would_not_fit_logs_nothing)
{
    // Longest library path the buffer takes, with an extension shorter than
    // ".log": replacing it would write past the buffer.
    std::string path = dir + "/";
    path.append(4095 - path.size() - 3, 'x');
    path += ".so";
    ASSERT_EQ(path.size(), 4095u);
    snprintf(test_own_path, sizeof test_own_path, "%s", path.c_str());
    log_message("ola");
    log_message("ola");
    snprintf(test_own_path, sizeof test_own_path, "%s/padbridge.so", dir.c_str());
    log_message("agora sim");
    EXPECT_EQ(log_messages(), (std::vector<std::string>{"agora sim"}));
}

TEST_F(unit, a_log_path_that_just_fits_is_written)
{
    // The log path fills the buffer to its last character before the end;
    // folders of 200 characters keep each name within the file system's limit.
    std::string folder = dir;
    while (folder.size() + 1 + 200 + 10 < 4095) {
        folder += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    }
    std::string library = folder + "/";
    library.append(4094 - library.size() - 3, 'x');
    library += ".so";
    std::string log = library.substr(0, library.size() - 3) + ".log";
    ASSERT_EQ(log.size(), 4095u);
    snprintf(test_own_path, sizeof test_own_path, "%s", library.c_str());
    log_message("ola");
    EXPECT_EQ(read_text(log), "ola");
}

TEST_F(unit, unwritable_log_costs_only_its_lines)
{
    test_own_path[0] = 0;  // no path can be had: nothing, and tried again next time
    log_message("perdida");
    snprintf(test_own_path, sizeof test_own_path, "%s/missing/padbridge.so", dir.c_str());
    for (int i = 0; i < 450; ++i)
        log_message("perdida %d", i);  // the folder does not exist: nothing counted
    mkdir((dir + "/missing").c_str(), 0700);
    for (int i = 1; i <= 401; ++i)
        log_message("linha %d", i);
    dir += "/missing";  // log_messages() reads the log in the test's folder
    std::vector<std::string> messages = log_messages();
    ASSERT_EQ(messages.size(), 401u);
    EXPECT_EQ(messages.front(), "linha 1");
    EXPECT_EQ(messages.back(), "linha 401");
}
