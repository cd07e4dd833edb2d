// UTF-8 to Windows-1250 and back: Croatian letters survive both ways, and nothing is lost silently.
#include <gtest/gtest.h>

#include "codepage.h"

namespace roomlink::host {
namespace {

struct Case {
    std::string utf8;
    std::string windows1250;
    int replaced;
};

TEST(CodePage, ConvertsToWindows1250AndCountsWhatHasNoForm) {
    const Case cases[] = {
        {"Đurđa Žagar", "\xD0ur\xF0" "a \x8E" "agar", 0},
        {"šđčćž ŠĐČĆŽ", "\x9A\xF0\xE8\xE6\x9E \x8A\xD0\xC8\xC6\x8E", 0},
        {"Müller €5 „Ä“", "M\xFCller \x80" "5 \x84\xC4\x93", 0},
        {"snow ☃ man", "snow ? man", 1},
        {"日本", "??", 2},
        {"emoji 😀!", "emoji ?!", 1},
        {"cut \xC5", "cut ?", 1},            // a sequence cut short at the end
        {"bad \xFF byte", "bad ? byte", 1},   // a byte that starts no character
        {"lone \x80 cont", "lone ? cont", 1},
        // Tag characters (U+E0000 to U+E007F), which iconv would drop unannounced, and a flag made of them.
        {"a\xF3\xA0\x80\x9E" "b", "a?b", 1},
        {"\xF0\x9F\x8F\xB4\xF3\xA0\x81\xA7\xF3\xA0\x81\xA2\xF3\xA0\x81\xBF", "????", 4},
        {"half \xF3\xA0\x80", "half ?", 1},
        {"", "", 0},
    };
    for (const Case &c : cases) {
        Converted out = utf8ToWindows1250(c.utf8);
        EXPECT_EQ(out.text, c.windows1250) << c.utf8;
        EXPECT_EQ(out.replaced, c.replaced) << c.utf8;
    }
}

TEST(CodePage, EveryDefinedWindows1250ByteComesBackUnchanged) {
    std::string all;
    for (int b = 1; b < 256; ++b)
        if (b != 0x81 && b != 0x83 && b != 0x88 && b != 0x90 && b != 0x98) all.push_back(static_cast<char>(b));
    Converted utf8 = windows1250ToUtf8(all);
    EXPECT_EQ(utf8.replaced, 0);
    Converted back = utf8ToWindows1250(utf8.text);
    EXPECT_EQ(back.replaced, 0);
    EXPECT_EQ(back.text, all);
    EXPECT_EQ(windows1250ToUtf8("Poslano je: Bu\xF0" "enje za 101").text, "Poslano je: Buđenje za 101");
}

TEST(CodePage, UndefinedWindows1250BytesBecomeTheReplacement) {
    Converted out = windows1250ToUtf8("a\x81" "b\x98" "c");
    EXPECT_EQ(out.text, "a?b?c");
    EXPECT_EQ(out.replaced, 2);
}

TEST(CodePage, LongTextsConvertWhole) {
    std::string utf8, expected;
    for (int i = 0; i < 3000; ++i) {
        utf8 += "ž☃";
        expected += "\x9E?";
    }
    Converted out = utf8ToWindows1250(utf8);
    EXPECT_EQ(out.text, expected);
    EXPECT_EQ(out.replaced, 3000);
}

}  // namespace
}  // namespace roomlink::host
