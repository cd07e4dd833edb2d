#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/compose.h"
#include "support/printing.h"
#include "support/test_host.h"

namespace roomlink {
namespace {

using testing::fieldOf;
using testing::TestHost;

TEST(ComposeMessage, LinkStatusWithSequenceSevenIsExact) {
    TestHost host(LocalTime{2021, 3, 3, 14, 5, 9});
    EXPECT_EQ(composeMessage("VIPLinkStatus", 7, FieldList{}),
              "<VipMsg Command=\"VIPLinkStatus\" Sequence=\"7\">"
              "<VipData Field=\"Date\" Value=\"20210303\" Type=\"String\"/>"
              "<VipData Field=\"Time\" Value=\"140509\" Type=\"String\"/></VipMsg>");
}

TEST(ComposeMessage, FieldsComeInOrderBeforeTheTrailerAndDigitsArePadded) {
    TestHost host(LocalTime{987, 1, 2, 3, 4, 5});
    FieldList fields;
    fields.add("RoomNumber", "101", "String");
    fields.append(composeField("Success", "TRUE", "Boolean"));
    EXPECT_EQ(fields.count(), 2);
    EXPECT_EQ(composeMessage("VIPX", -3, fields),
              "<VipMsg Command=\"VIPX\" Sequence=\"-3\">"
              "<VipData Field=\"RoomNumber\" Value=\"101\" Type=\"String\"/>"
              "<VipData Field=\"Success\" Value=\"TRUE\" Type=\"Boolean\"/>"
              "<VipData Field=\"Date\" Value=\"09870102\" Type=\"String\"/>"
              "<VipData Field=\"Time\" Value=\"030405\" Type=\"String\"/></VipMsg>");
}

// A message composed in the list's own block is the one composed into a text of its own, whether it fits the
// block in the frame or outgrows it, and whether the command fits the room kept for the envelope or not; a
// zero follows it, which its length does not count.
struct InPlaceCase {
    std::string command;
    int32_t fields;
    int32_t valueLength;
};

void PrintTo(const InPlaceCase &c, std::ostream *os) {
    *os << c.command.size() << "-byte command, " << c.fields << " fields of " << c.valueLength;
}

class ComposeInPlace : public ::testing::TestWithParam<InPlaceCase> {};

TEST_P(ComposeInPlace, IsTheMessageComposedIntoItsOwnText) {
    const InPlaceCase &c = GetParam();
    TestHost host(LocalTime{2021, 3, 3, 14, 5, 9});
    // In a block of the list's own, and in one of a run's blocks.
    for (bool inRun : {false, true}) {
        std::optional<ComposeBlocks> run;
        if (inRun) run.emplace();
        FieldList fields;
        for (int32_t i = 0; i < c.fields; ++i) {
            // Values that need references and Croatian letters too, so the sizes written grow past the values'.
            std::string value(static_cast<size_t>(c.valueLength), 'v');
            if (!value.empty()) value[static_cast<size_t>(i) % value.size()] = i % 2 ? '&' : '\xD0';
            fields.add("Field" + std::to_string(i), value, "String");
        }
        const std::string own = composeMessage(c.command, 16380, fields);
        const std::string_view inPlace = fields.composeInPlace(c.command, 16380);
        EXPECT_EQ(inPlace, own) << (inRun ? "in a run" : "alone");
        EXPECT_EQ(inPlace.data()[inPlace.size()], '\0');
        EXPECT_EQ(own.substr(0, 17 + c.command.size()), "<VipMsg Command=\"" + c.command);
    }
}

// Lists alive at once each hold a block of the run's, none shared; a list gives its block back when it goes
// or outgrows it, and the next list takes it again; past the run's blocks, lists compose in blocks of their
// own. Each list's message stays its own throughout.
TEST(ComposeBlocks, ListsAliveAtOnceNeverShareABlock) {
    TestHost host(LocalTime{2021, 3, 3, 14, 5, 9});
    ComposeBlocks run;
    constexpr int kAlive = ComposeBlocks::kBlocks + 3;
    std::vector<std::unique_ptr<FieldList>> lists;
    for (int i = 0; i < kAlive; ++i) {
        lists.push_back(std::make_unique<FieldList>());
        lists.back()->add("Number", std::to_string(i), "Numerical");
    }
    EXPECT_EQ(run.made(), ComposeBlocks::kBlocks);
    for (int i = 0; i < kAlive; ++i) {
        FieldList expected;
        expected.add("Number", std::to_string(i), "Numerical");
        EXPECT_EQ(lists[static_cast<size_t>(i)]->composeInPlace("VIPX", i), composeMessage("VIPX", i, expected));
    }
    lists.clear();
    {
        FieldList grown;  // outgrows its block, which goes back for the next list
        const std::string value(3 * ComposeBlocks::kBlockSize, 'x');
        grown.add("Long", value, "String");
        FieldList next;
        next.add("Room", "101", "String");
        EXPECT_EQ(fieldOf(next.composeInPlace("VIPY", 1), "Room"), "101");
        EXPECT_EQ(grown.text(), composeField("Long", value, "String"));
    }
    EXPECT_EQ(run.made(), ComposeBlocks::kBlocks);  // no block more was made for any of them
}

INSTANTIATE_TEST_SUITE_P(Table, ComposeInPlace,
                         ::testing::Values(InPlaceCase{"VIPGuestCheckIn", 12, 6}, InPlaceCase{"VIPLinkStatus", 0, 0},
                                           InPlaceCase{"VIPGuestCheckIn", 40, 60},     // past the frame's block
                                           InPlaceCase{"VIPGuestCheckIn", 400, 100},   // several growths
                                           InPlaceCase{std::string(60, 'C'), 1, 1},    // the envelope's room exactly
                                           InPlaceCase{std::string(61, 'C'), 1, 1},    // one past it (sequence 16380)
                                           InPlaceCase{std::string(300, 'C'), 40, 60}  // past both
                                           ));

struct FieldCase {
    const char *value;
    const char *type;
    const char *expected;  // the Value attribute as written
};

void PrintTo(const FieldCase &c, std::ostream *os) { *os << testing::printable(c.value) << " " << c.type; }

class ComposeFieldValue : public ::testing::TestWithParam<FieldCase> {};

TEST_P(ComposeFieldValue, NormalisesByTypeAndEscapes) {
    const FieldCase &c = GetParam();
    EXPECT_EQ(composeField("F", c.value, c.type),
              std::string("<VipData Field=\"F\" Value=\"") + c.expected + "\" Type=\"" + c.type + "\"/>");
}

// Windows-1250: \xD0 Đ, \xF0 đ, \x8E Ž, \x9E ž, \x8A Š, \x9A š, \xC8 Č, \xE8 č, \xC6 Ć, \xE6 ć.
INSTANTIATE_TEST_SUITE_P(
    Table, ComposeFieldValue,
    ::testing::Values(FieldCase{"\xD0urda \x8Eic", "String", "Djurda Zic"},
                      FieldCase{"\xD0ur\xF0" "a \x8Eic", "string", "Djurdja Zic"},
                      FieldCase{"\x8A\x9A\xC8\xE8\xC6\xE6\x8E\x9E\xD0\xF0", "STRING", "SsCcCcZzDjdj"},
                      FieldCase{"\xD0ur\xF0" "a \x8Eic", "Numerical", "\xD0ur\xF0" "a \x8Eic"},
                      FieldCase{"12,50", "Numerical", "12.50"},
                      FieldCase{"1,2,3", "numerical", "1.2.3"},
                      FieldCase{"12,50", "String", "12,50"},
                      FieldCase{"\xD0 1,5", "Boolean", "\xD0 1,5"},
                      FieldCase{"a&b<c>d\"e'f", "String", "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
                      FieldCase{"&amp;", "String", "&amp;amp;"},
                      FieldCase{"", "String", ""},
                      // Type names compared a word at a time: only the whole word in either case counts.
                      FieldCase{"1,5", "NumericaL", "1.5"},
                      FieldCase{"1,5", "Numerica1", "1,5"},
                      FieldCase{"1,5", "Numericals", "1,5"},
                      FieldCase{"1,5", "Numeric", "1,5"},
                      FieldCase{"\xC8", "StrinG", "C"},
                      FieldCase{"\xC8", "Strinf", "\xC8"},
                      FieldCase{"\xC8", "\x13tring", "\xC8"},
                      FieldCase{"\xC8", "Strings", "\xC8"}));

// Names, values and types of every length up to past 32 bytes are copied whole, whatever copy their length takes.
TEST(ComposeField, CopiesPartsOfEveryLength) {
    const std::string source = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGH";
    for (size_t n = 0; n <= 40; ++n) {
        const std::string part = source.substr(0, n);
        EXPECT_EQ(composeField(part, part, part + "T"),
                  "<VipData Field=\"" + part + "\" Value=\"" + part + "\" Type=\"" + part + "T\"/>")
            << n;
    }
}

TEST(SequenceNumbers, WrapAfter16380) {
    sequenceCounter = 16379;
    EXPECT_EQ(nextSequenceNumber(), 16379);
    EXPECT_EQ(nextSequenceNumber(), 16380);
    EXPECT_EQ(nextSequenceNumber(), 0);
    EXPECT_EQ(nextSequenceNumber(), 1);
    sequenceCounter = 0;
}

struct IntegerCase {
    const char *text;
    const char *expected;
};

void PrintTo(const IntegerCase &c, std::ostream *os) { *os << testing::printable(c.text); }

class CanonicalInteger : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(CanonicalInteger, RewritesTheLeadingInteger) {
    std::string text = GetParam().text;
    canonicalInteger(text);
    EXPECT_EQ(text, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, CanonicalInteger,
                         ::testing::Values(IntegerCase{" 042", "42"}, IntegerCase{"12abc", "12"},
                                           IntegerCase{"-7", "-7"}, IntegerCase{"+7", "7"}, IntegerCase{"", "0"},
                                           IntegerCase{"abc", "0"}, IntegerCase{"- 5", "0"},
                                           IntegerCase{"\t\n 0042x", "42"}, IntegerCase{"2147483647", "2147483647"},
                                           IntegerCase{"-2147483648", "-2147483648"},
                                           // beyond 32 bits: saturates instead of overflowing
                                           IntegerCase{"2147483648", "2147483647"},
                                           IntegerCase{"99999999999999999999999", "2147483647"},
                                           IntegerCase{"-99999999999999999999999", "-2147483648"}));

}  // namespace
}  // namespace roomlink
