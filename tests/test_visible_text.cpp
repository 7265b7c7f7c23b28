// The one escaping of every text that leaves a program, and the output line built on it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "base/status_sink.h"
#include "base/visible_text.h"
#include "modem/codepage.h"

namespace {

struct Case {
    const char* name;
    std::string in;
    std::string visible;
};

TEST(VisibleText, ShowsControlsAndBytesThatAreNotUtf8)
{
    const Case cases[] = {
        {"plain and Chinese stay", "短信猫使用正常！ OK", "短信猫使用正常！ OK"},
        {"a forged journal entry", "\n<0>FORGED\n", "\\n<0>FORGED\\n"},
        {"a forged notify field", "x\nSTOPPING=1\n", "x\\nSTOPPING=1\\n"},
        {"a redrawn line", "\rOK: all fine", "\\rOK: all fine"},
        {"terminal escapes and bell", "\x1b[2J\x1b[HOK\a", "\\x1b[2J\\x1b[HOK\\x07"},
        {"tab, NUL and DEL", std::string("a\tb\0c\x7f", 6), "a\\tb\\x00c\\x7f"},
        {"a C1 control (NEL) in UTF-8", "a\xc2\x85" "b", "a\\u0085b"},
        {"line separator and right-to-left override", "a\xe2\x80\xa8" "b\xe2\x80\xae" "c", "a\\u2028b\\u202ec"},
        {"Latin-1 and cut-off bytes", "caf\xe9 \xe4\xbd", "caf\\xe9 \\xe4\\xbd"},
        {"overlong slash and a surrogate", "\xc0\xaf \xed\xa0\x80", "\\xc0\\xaf \\xed\\xa0\\x80"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"a four-byte character stays", "\xf0\x9f\x93\xb1", "\xf0\x9f\x93\xb1"},
        {"a backslash stays", "C:\\path", "C:\\path"},
    };
    for (const Case& c : cases) {
        const std::string out = VisibleText(c.in);
        EXPECT_EQ(out, c.visible) << c.name;
        // Shown once or twice: the same, so that outputs built on each other do not pile up.
        EXPECT_EQ(VisibleText(out), out) << c.name;
        for (unsigned char b : out)
            EXPECT_TRUE(b >= 0x20 && b != 0x7f) << c.name;
    }
    // Only the bytes that are not UTF-8, for a format that escapes controls itself.
    EXPECT_EQ(ValidUtf8("a\n\x1b\xff 短信"), "a\n\x1b\\xff 短信");
}

// Internal texts are GBK: a sender's name shows as Chinese once converted, and its controls
// are shown after the conversion.
TEST(VisibleText, GbkSenderShowsAsChineseWithItsControlsShown)
{
    const std::string gbkSender = Utf8ToGbk("张三") + "\n<3>\x1b[2J";
    EXPECT_EQ(VisibleText(GbkToUtf8(gbkSender)), "张三\\n<3>\\x1b[2J");
}

TEST(OutputLine, JournalHasItsPriorityAndNoDateATerminalHasTheDate)
{
    EXPECT_EQ(OutputLine("短信猫使用正常！", 6, true, 1700000000), "<6>短信猫使用正常！");
    const std::string terminal = OutputLine("短信猫使用正常！", 6, false, 1700000000);
    EXPECT_TRUE(std::regex_match(terminal, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d 短信猫使用正常！)"))) << terminal;
    EXPECT_EQ(OutputLine("x\n<0>y", 4, false, 0), "x\\n<0>y");
}

// A text of several lines of our own: each line its priority; a line feed inside a line of
// others is shown.
TEST(OutputLine, EveryLineWeSplitCarriesItsPriority)
{
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* stream = open_memstream(&buffer, &size);
    ASSERT_NE(stream, nullptr);
    PrintOutput(stream, "配置信息丢失!\n数据目录: /d\x1b", 3, true, 0, true);
    PrintOutput(stream, "短信未转发（\n<0>FORGED）", 4, true, 0);
    std::fclose(stream);
    EXPECT_EQ(std::string(buffer, size), "<3>配置信息丢失!\n<3>数据目录: /d\\x1b\n<4>短信未转发（\\n<0>FORGED）\n");
    std::free(buffer);
}

} // namespace
