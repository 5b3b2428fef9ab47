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
