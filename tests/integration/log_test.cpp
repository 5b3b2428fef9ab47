// The log file beside the library, as a host process sees it.
#include "integration_fixture.h"

TEST_F(integration, log_sits_next_to_the_library_and_starts_afresh_per_load_with_the_version)
{
    start();
    {
        FILE *old = fopen(log_path().c_str(), "wb");
        ASSERT_NE(old, nullptr);
        fputs("from an earlier run\n", old);
        fclose(old);
    }
    host.call(host.ds_haptics_enable, 1);
    host.call(host.ds_haptics_enable, 0);
    std::string text = read_file(log_path());
#ifdef _WIN32
    const std::string line_end = "\r\n";  // text mode: the platform's line ends
#else
    const std::string line_end = "\n";
#endif
    EXPECT_EQ(text.find("earlier run"), std::string::npos);
    ASSERT_EQ(text.size() > 11, true) << text;
    EXPECT_EQ(text[0], '[');
    EXPECT_EQ(text.substr(text.size() - line_end.size()), line_end);
    // The version line first, stamped like every line.
    size_t first_end = text.find(line_end);
    ASSERT_NE(first_end, std::string::npos);
    EXPECT_EQ(text.substr(11, first_end - 11), log_version_line);
    size_t second_end = text.find(line_end, first_end + line_end.size());
    ASSERT_NE(second_end, std::string::npos);
    size_t second = first_end + line_end.size();
    EXPECT_EQ(text[second], '[');
    EXPECT_EQ(text.substr(second + 11, second_end - second - 11), "modo de vibracao: HD");
    EXPECT_EQ(log_messages(),
              (std::vector<std::string>{"modo de vibracao: HD", "modo de vibracao: Simples"}));

    // Unloaded and loaded again: a new log.
    ASSERT_TRUE(host.unload());
    ASSERT_TRUE(host.load(library_path().c_str())) << host.error;
    host.call(host.ds_speaker_config, 1, 60, 0);
    EXPECT_EQ(log_messages(), (std::vector<std::string>{"radio: ligado, volume 60, saida alto-falante"}));
    EXPECT_EQ(read_file(log_path()).find(log_version_line), 11u);
}

// Files named by UTF-8 paths. On Windows they go through the wide API, as a
// host that keeps mods under the player's profile folder does; on Linux a
// path is bytes.
#ifdef _WIN32
static std::wstring wide_path(const std::string &utf8)
{
    int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.c_str(), -1, nullptr, 0);
    if (size <= 0)
        return std::wstring();
    std::wstring wide((size_t)size, L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.c_str(), -1, &wide[0], size);
    wide.resize((size_t)size - 1);
    return wide;
}
#endif

static bool make_folder(const std::string &utf8)
{
#ifdef _WIN32
    return CreateDirectoryW(wide_path(utf8).c_str(), nullptr) != 0;
#else
    return mkdir(utf8.c_str(), 0700) == 0;
#endif
}

static bool copy_named_file(const std::string &from, const std::string &to)
{
#ifdef _WIN32
    return CopyFileW(wide_path(from).c_str(), wide_path(to).c_str(), TRUE) != 0;
#else
    return copy_file(from, to);
#endif
}

static std::string read_named_file(const std::string &utf8)
{
#ifdef _WIN32
    return read_and_close(_wfopen(wide_path(utf8).c_str(), L"rb"));
#else
    return read_file(utf8);
#endif
}

// The first line of a log without its stamp "[%8lu] " and line end; empty
// when the text holds no complete stamped line.
static std::string first_message(const std::string &text)
{
    size_t end = text.find('\n');
    size_t stamp_end = text.find("] ");
    if (text.empty() || text[0] != '[' || end == std::string::npos || stamp_end > end)
        return std::string();
    if (end > 0 && text[end - 1] == '\r')
        --end;
    return text.substr(stamp_end + 2, end - stamp_end - 2);
}

struct named_folder {
    std::string label;
    std::string path;  // UTF-8, below the test's folder, one level per '/'
};

static void PrintTo(const named_folder &folder, std::ostream *out)
{
    *out << folder.label;
}

class log_in_named_folder : public integration, public ::testing::WithParamInterface<named_folder> {};

// The library is loaded from the folder by its full path; its log must
// appear beside it, starting with the line it starts with in a plain folder.
TEST_P(log_in_named_folder, log_lands_beside_the_library)
{
    start();
    host.call(host.ds_haptics_enable, 1);
    std::string plain = first_message(read_file(log_path()));
    ASSERT_NE(plain, "");
    ASSERT_TRUE(host.unload());

    std::string folder = dir;
    const std::string &levels = GetParam().path;
    for (size_t start = 0; start <= levels.size();) {
        size_t end = levels.find('/', start);
        if (end == std::string::npos)
            end = levels.size();
        folder += path_separator + levels.substr(start, end - start);
        ASSERT_TRUE(make_folder(folder)) << folder;
        start = end + 1;
    }
    std::string library = folder + path_separator + library_file_name;
    ASSERT_TRUE(copy_named_file(library_path(), library)) << library;
    ASSERT_TRUE(host.load(library.c_str())) << host.error;
    host.call(host.ds_haptics_enable, 1);
    std::string text = read_named_file(folder + path_separator + "padbridge.log");
    EXPECT_EQ(first_message(text), plain) << "log beside " << library << ":\n" << text;
}

// Three levels of 100 characters: the library's path is longer than
// MAX_PATH (260 characters).
static const std::string long_folder = std::string(100, 'x') + "/" + std::string(100, 'y') + "/" + std::string(100, 'z');

INSTANTIATE_TEST_SUITE_P(folders, log_in_named_folder,
                         ::testing::Values(named_folder{"latin", "José"}, named_folder{"cyrillic", "Пользователь"},
                                           named_folder{"japanese", "ユーザー"},
                                           named_folder{"long", long_folder}),
                         [](const ::testing::TestParamInfo<named_folder> &info) { return info.param.label; });
