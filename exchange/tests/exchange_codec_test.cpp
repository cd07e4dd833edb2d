// Framing, code-page conversion, message reading and writing, and journal lines.
#include <gtest/gtest.h>

#include <sstream>

#include "codepage.h"
#include "framing.h"
#include "journal.h"
#include "message.h"

namespace roomlink::exchange {
namespace {

// Feeding byte by byte puts a call boundary at every possible place, so the reader must carry its
// state from call to call. The caller owns the reader, which lets a test go on with the same one.
std::vector<FrameEvent> feedAll(FrameReader &reader, const std::string &bytes, bool oneByOne = false) {
    std::vector<FrameEvent> events;
    if (oneByOne) {
        // The view covers the loop's own copy of the byte and is valid for this call only.
        for (char c : bytes) reader.feed(std::string_view(&c, 1), events);
    } else {
        reader.feed(bytes, events);
    }
    return events;
}

TEST(Framing, FrameNumberIsTwoDigitsModuloHundred) {
    struct Case {
        // The cases sit on both sides of the wrap: 99 is the last number that stays as it is, 100
        // starts again at "00", and 1234 leaves 34.
        uint32_t number;
        const char *digits;
    } cases[] = {{0, "00"}, {7, "07"}, {99, "99"}, {100, "00"}, {1234, "34"}};
    for (const Case &c : cases) {
        std::string out;
        appendFrame(out, "<VipMsg/>", c.number);
        EXPECT_EQ(out, std::string("\x02") + c.digits + "<VipMsg/>\x03") << c.number;
    }
}

TEST(Framing, ReaderDropsNoiseAndSkipsTheTwoBytesWhateverTheyHold) {
    for (bool oneByOne : {false, true}) {
        // A new reader for each pass, as the noise count below is a running total.
        FrameReader reader;
        // Noise with a stray ETX, then a frame whose number bytes are ETX and STX-free junk.
        std::string bytes = std::string("xy\x03z") + "\x02\x03\x03<A/>\x03" + "noise" + "\x02" "42<B/>\x03";
        auto events = feedAll(reader, bytes, oneByOne);
        ASSERT_EQ(events.size(), 2u) << oneByOne;
        EXPECT_EQ(events[0].kind, FrameEvent::kFrame);
        EXPECT_EQ(events[0].text, "<A/>");
        EXPECT_EQ(events[1].text, "<B/>");
        // Four bytes before the first frame, the stray ETX among them, and the five of "noise".
        // The number bytes of a frame are not noise, even when they are ETX.
        EXPECT_EQ(reader.noiseBytes(), 9u);
        EXPECT_FALSE(reader.inFrame());
    }
}

TEST(Framing, StxInsideAFrameAbandonsTheHalfFrame) {
    FrameReader reader;
    // The literals are split after the STX because a hex escape takes in every hex digit that
    // follows: "\x0201" would be read as one escape.
    auto events = feedAll(reader, std::string("\x02" "01<Half") + "\x02" "02<Whole/>\x03");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, FrameEvent::kBroken);
    // The half frame is reported without its two number bytes, like a whole one.
    EXPECT_EQ(events[0].text, "<Half");
    EXPECT_EQ(events[1].kind, FrameEvent::kFrame);
    EXPECT_EQ(events[1].text, "<Whole/>");
}

TEST(Framing, OversizedFrameIsSkippedToItsEtxAndTheNextFrameIsRead) {
    FrameReader reader;
    std::string big(kMaxFrameText + 10, 'a');
    // The second frame shows that the reader finds its place again at the ETX and does not swallow
    // what comes after the long text.
    auto events = feedAll(reader, "\x02" "00" + big + "\x03" + "\x02" "01<Next/>\x03");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, FrameEvent::kOversized);
    EXPECT_EQ(events[1].kind, FrameEvent::kFrame);
    EXPECT_EQ(events[1].text, "<Next/>");
    // Exactly the limit is still a frame.
    events = feedAll(reader, "\x02" "00" + std::string(kMaxFrameText, 'b') + "\x03");
    // The limit counts the text alone: the two number bytes come on top of it, and the frame still
    // passes.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, FrameEvent::kFrame);
}

TEST(CodePage, ConvertsBothWays) {
    // Each pair is checked in both directions, so it may hold only characters that exist on both
    // sides. The last row shows that markup characters are left alone, since escaping is the
    // composer's work.
    struct Case {
        const char *cp1250;
        const char *utf8;
    } cases[] = {
        {"\xD0urdja \x8Eic", "Đurdja Žic"},
        {"\x8A\x9A\xC8\xE8\xC6\xE6\x8E\x9E\xD0\xF0", "ŠšČčĆćŽžĐđ"},
        {"\x80 \x84\x93\x94 \xFF", "€ „“” ˙"},
        {"plain ASCII <&>", "plain ASCII <&>"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(cp1250ToUtf8(c.cp1250), c.utf8);
        std::string back, error;
        ASSERT_TRUE(utf8ToCp1250(c.utf8, back, error)) << error;
        EXPECT_EQ(back, c.cp1250);
    }
    // The result is the UTF-8 form of U+FFFD, the replacement character. There is no way back, as
    // the next test has U+FFFD refused.
    EXPECT_EQ(cp1250ToUtf8("\x81"), "\xEF\xBF\xBD");  // undefined in the code page
}

TEST(CodePage, RefusesWhatWindows1250CannotCarry) {
    // The error names the first character that does not fit, or the first bad byte counted from 1:
    // in "ab\xC3" the third byte starts a sequence that never ends. "\xC0\x80" is an overlong
    // form, which UTF-8 forbids.
    struct Case {
        const char *utf8;
        const char *error;
    } cases[] = {{"日本", "U+65E5"}, {"ab\xC3", "not UTF-8 at byte 3"}, {"\xC0\x80", "not UTF-8 at byte 1"}, {"\xEF\xBF\xBD", "U+FFFD"}};
    for (const Case &c : cases) {
        std::string out, error;
        EXPECT_FALSE(utf8ToCp1250(c.utf8, out, error)) << c.utf8;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(MessageCodec, ComposedMessagesReadBackFieldForField) {
    Message m{"VIPPhoneChargePosting", 42, {}};
    // The cost has a decimal comma and the note holds characters that XML reserves, so both the
    // number rule and the escaping are put to the test.
    m.add("RoomNumber", "101", "String").add("TotalCost", "14,70", "Numerical").add("Note", "a<b & \"c\"", "String");
    std::string text = composeText(m);
    // With a start position of 0, rfind can match only at the beginning, so this is a test for a
    // prefix.
    EXPECT_EQ(text.rfind("<VipMsg Command=\"VIPPhoneChargePosting\" Sequence=\"42\">", 0), 0u) << text;
    Message back;
    std::string error;
    ASSERT_TRUE(parseMessage(text, back, error)) << error;
    EXPECT_EQ(back.command, "VIPPhoneChargePosting");
    EXPECT_EQ(back.sequence, 42);
    // Asked for in lower case on purpose: field names are found without regard to case.
    EXPECT_EQ(back.value("roomnumber"), "101");
    EXPECT_EQ(back.value("TotalCost"), "14.70");  // the composer's Numerical rule
    EXPECT_EQ(back.value("Note"), "a<b & \"c\"");
    // Nobody added Date and Time above: the composer supplies them. Only their lengths are
    // compared, as the values depend on the clock.
    EXPECT_EQ(back.value("Date").size(), 8u);
    EXPECT_EQ(back.value("Time").size(), 6u);
}

TEST(MessageCodec, ControlBytesNeverReachTheFrame) {
    Message m{"VIPRoomStatus", 1, {}};
    // A raw STX or ETX inside a value would break or end the frame early at the receiver. Each
    // must come out as a question mark, which gives "1?0?1".
    m.add("RoomNumber", "1\x02" "0\x03" "1", "String");
    std::string text = composeText(m);
    EXPECT_EQ(text.find('\x02'), std::string::npos);
    EXPECT_EQ(text.find('\x03'), std::string::npos);
    EXPECT_NE(text.find("1?0?1"), std::string::npos);
}

TEST(MessageCodec, ReadsSequenceLikeTheDriverAndRefusesNonMessages) {
    // The number is read from the front: leading blanks and a sign are accepted, "12abc" gives 12,
    // and a missing attribute gives 0. Only the wrong root element and the empty text are refused.
    struct Case {
        const char *text;
        bool ok;
        int32_t sequence;
    } cases[] = {
        {"<VipMsg Command=\"X\" Sequence=\"12abc\"></VipMsg>", true, 12},
        {"<VipMsg Command=\"X\"></VipMsg>", true, 0},
        {"<VipMsg Command=\"X\" Sequence=\" -7\"/>", true, -7},
        {"<Other Command=\"X\" Sequence=\"1\"/>", false, 0},
        {"", false, 0},
    };
    for (const Case &c : cases) {
        Message m;
        std::string error;
        EXPECT_EQ(parseMessage(c.text, m, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(m.sequence, c.sequence) << c.text;
        }
    }
}

TEST(Journal, LineIsJsonWithUtf8TextsAndNoPassword) {
    Message m{"VIPBind", 0, {}};
    // The user name carries a quote, a backslash and a control byte, the three things JSON must
    // escape. The last literal is split because "a" is a hex digit and would join the escape
    // before it.
    m.add("UserName", "ho\"tel\\\x01", "String").add("Password", "secret", "String").add("Name", "\xD0ur\xF0" "a", "String");
    std::string line = journalLine(1234, Direction::kIn, m);
    EXPECT_EQ(line,
              "{\"t_ms\":1234,\"dir\":\"in\",\"command\":\"VIPBind\",\"sequence\":0,\"fields\":{"
              "\"UserName\":\"ho\\\"tel\\\\\\u0001\",\"Password\":\"***\",\"Name\":\"Đurđa\"}}");
    EXPECT_EQ(line.find("secret"), std::string::npos);
}

TEST(Journal, RepeatedFieldKeepsItsPlaceAndTheLastValue) {
    Message m{"VIPGuestInfoChange", 3, {}};
    // The group number comes first with 0 and last with 9. The line must show 9 in first place, so
    // that each key appears once in the JSON object.
    m.add("GuestGroupNumber", "0", "Numerical").add("GuestStatus", "0", "Numerical").add("GuestGroupNumber", "9", "Numerical");
    EXPECT_EQ(journalLine(5, Direction::kOut, m),
              "{\"t_ms\":5,\"dir\":\"out\",\"command\":\"VIPGuestInfoChange\",\"sequence\":3,\"fields\":{"
              "\"GuestGroupNumber\":\"9\",\"GuestStatus\":\"0\"}}");
}

TEST(Journal, ConsoleShowsNoPasswordEither) {
    std::ostringstream out;
    Console console(&out);
    Message m{"VIPBind", 0, {}};
    m.add("UserName", "hotel", "String").add("Password", "secret", "String");
    console.message(1500, Direction::kIn, m, "log-in accepted");
    // The time is 1500 ms written as seconds, padded to eight characters so that the lines align.
    EXPECT_EQ(out.str(), "[   1.500] <- VIPBind #0 UserName=hotel Password=***  (log-in accepted)\n");
}

}  // namespace
}  // namespace roomlink::exchange
