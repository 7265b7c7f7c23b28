// GBK (code page 936) conversions: known code points, "?" for what has no form, invalid input.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "modem/codepage.h"

namespace {

TEST(Codepage, Utf16ToGbk)
{
    EXPECT_EQ(Utf16ToGbk(u"\u4F60\u597D"), "\xC4\xE3\xBA\xC3");
    EXPECT_EQ(Utf16ToGbk(u"\u20AC"), "\x80");  // code page 936 has the euro sign at 0x80
    EXPECT_EQ(Utf16ToGbk(u"a\u0394\u00A4"), "a\xA6\xA4\xA1\xE8");
    // No GBK form: C cedilla, an emoji (one "?" for its surrogate pair), lone surrogates.
    EXPECT_EQ(Utf16ToGbk(u"x\u00C7y"), "x?y");
    EXPECT_EQ(Utf16ToGbk(u"\U0001F600!"), "?!");
    EXPECT_EQ(Utf16ToGbk(std::u16string{u'a', char16_t(0xD83D), u'b', char16_t(0xDE00)}), "a?b?");
    EXPECT_EQ(Utf16ToGbk(std::u16string(1, u'\0')), std::string(1, '\0'));
    EXPECT_EQ(Utf16ToGbk(u""), "");
}

TEST(Codepage, GbkToUtf16)
{
    EXPECT_EQ(GbkToUtf16("\xC4\xE3\xBA\xC3"), u"\u4F60\u597D");
    EXPECT_EQ(GbkToUtf16("\x80"), u"\u20AC");
    // A lead byte with a bad trail byte, a byte that starts nothing, a cut-off lead byte.
    EXPECT_EQ(GbkToUtf16("\xC4 x"), u"? x");
    EXPECT_EQ(GbkToUtf16("a\xFF" "b"), u"a?b");
    EXPECT_EQ(GbkToUtf16("a\xC4"), u"a?");
}

TEST(Codepage, Utf8AndGbk)
{
    const std::string utf8 = "端口测试【Brenvik】€";
    const std::string gbk = "\xB6\xCB\xBF\xDA\xB2\xE2\xCA\xD4\xA1\xBE" "Brenvik" "\xA1\xBF\x80";
    EXPECT_EQ(Utf8ToGbk(utf8), gbk);
    EXPECT_EQ(GbkToUtf8(gbk), utf8);
    // Invalid UTF-8: a byte of a broken sequence each, a character outside GBK once.
    EXPECT_EQ(Utf8ToGbk("a\xC3(b"), "a?(b");
    EXPECT_EQ(Utf8ToGbk("\xED\xA0\x80"), "???");  // an encoded surrogate is no character
    EXPECT_EQ(Utf8ToGbk("\xF0\x9F\x98\x80."), "?.");
    EXPECT_EQ(Utf8ToGbk("\xE4\xBD"), "??");
    EXPECT_EQ(GbkToUtf8("ok\xFF"), "ok?");
}

TEST(Codepage, ThreadsConvertSideBySide)
{
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 2000; ++i) {
                if (GbkToUtf8(Utf16ToGbk(u"\u4F60\u597D\u20AC")) != "你好€" || Utf8ToGbk("\xC3(") != "?(")
                    ++failures[t];
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
