#include <gtest/gtest.h>

#include <iconv.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "link/message_fields.h"
#include "support/printing.h"
#include "xml/xml_document.h"

namespace roomlink {
namespace {

const char *const kRoomStatus =
    "<VipMsg Command=\"VIPRoomStatus\" Sequence=\"42\">"
    "<VipData Field=\"RoomNumber\" Value=\"301\" Type=\"String\"/>"
    "<Other Field=\"Skip\" Value=\"me\"/>"
    "<VipData Field=\"RoomStatus\" Value=\"x &amp; y\" "
    "Type=\"Numerical\"></VipData>"
    "<VipData Field = 'Date' Value = '20240315'/>"
    "</VipMsg>";

using Fields = std::vector<std::pair<std::string, std::string>>;

// The walk of the receiving code: find VipMsg, then each VipData child in turn, stepping in and out.
TEST(Walk, VisitsEveryVipDataChildInOrderThenStops) {
    XmlDocument doc;
    ASSERT_TRUE(setDocument(doc, kRoomStatus));
    ASSERT_TRUE(findElement(doc, "VipMsg"));
    EXPECT_EQ(getAttribute(doc, "Command"), "VIPRoomStatus");
    EXPECT_EQ(getAttribute(doc, "Sequence"), "42");
    Fields fields;
    while (findChildElement(doc, "VipData")) {
        ASSERT_TRUE(intoElement(doc));
        fields.emplace_back(getAttribute(doc, "Field"), getAttribute(doc, "Value"));
        ASSERT_TRUE(outOfElement(doc));
    }
    EXPECT_EQ(fields, (Fields{{"RoomNumber", "301"}, {"RoomStatus", "x & y"}, {"Date", "20240315"}}));
    EXPECT_EQ(doc.current, 1);
    EXPECT_EQ(doc.child, 5);  // left on the last one found
    EXPECT_EQ(doc.parent, 0);
    EXPECT_FALSE(findChildElement(doc, "VipData"));
    EXPECT_EQ(doc.child, 5);
}

TEST(Walk, WithoutSteppingInTheChildrenAreVisitedTheSame) {
    XmlDocument doc;
    setDocument(doc, kRoomStatus);
    ASSERT_TRUE(findElement(doc, "VipMsg"));
    std::vector<int32_t> children;
    while (findChildElement(doc, "VipData")) children.push_back(doc.child);
    EXPECT_EQ(children, (std::vector<int32_t>{2, 4, 5}));
    EXPECT_EQ(getAttribute(doc, "Command"),
              "VIPRoomStatus");  // the cursor stayed on VipMsg
}

TEST(Walk, AFreshDocumentStartsOnTheTopLevel) {
    XmlDocument doc;
    setDocument(doc, kRoomStatus);
    EXPECT_FALSE(outOfElement(doc));
    EXPECT_FALSE(intoElement(doc));
    EXPECT_EQ(getAttribute(doc, "Command"), "");  // no current element
    EXPECT_TRUE(findElement(doc, "VipMsg"));
    EXPECT_EQ(doc.current, 1);
    EXPECT_FALSE(findElement(doc, "VipMsg"));  // the search starts after the current element
    EXPECT_EQ(doc.current, 1);
}

TEST(Walk, FindChildWithoutCurrentFirstTakesTheFirstElementOfTheLevel) {
    XmlDocument doc;
    setDocument(doc, kRoomStatus);
    EXPECT_TRUE(findChildElement(doc, "Other"));
    EXPECT_EQ(doc.current, 1);
    EXPECT_EQ(doc.child, 3);
    EXPECT_FALSE(findChildElement(doc, "Missing"));
    EXPECT_EQ(doc.current, 1);
    EXPECT_EQ(doc.child, 3);
}

TEST(Walk, IntoAndOutOfLevels) {
    XmlDocument doc;
    setDocument(doc, "<r><a><x/><y/></a><b/></r>");
    ASSERT_TRUE(findElement(doc, "r"));
    ASSERT_TRUE(intoElement(doc));  // no child found yet: the new level has no current element
    EXPECT_EQ(doc.parent, 1);
    EXPECT_EQ(doc.current, 0);
    ASSERT_TRUE(findElement(doc, nullptr));  // the first element of the level, whatever its name
    EXPECT_EQ(doc.current, 2);
    ASSERT_TRUE(findChildElement(doc, "y"));
    EXPECT_EQ(doc.child, 4);
    ASSERT_TRUE(intoElement(doc));
    EXPECT_EQ(doc.current, 4);
    EXPECT_EQ(doc.parent, 2);
    ASSERT_TRUE(outOfElement(doc));
    EXPECT_EQ(doc.parent, 1);
    EXPECT_EQ(doc.current, 2);
    EXPECT_EQ(doc.child, 4);
    ASSERT_TRUE(findElement(doc, ""));
    EXPECT_EQ(doc.current, 5);
    EXPECT_EQ(doc.child, 0);
    ASSERT_TRUE(outOfElement(doc));
    EXPECT_EQ(doc.current, 1);
    EXPECT_EQ(doc.child, 5);
    EXPECT_FALSE(outOfElement(doc));
}

// Inside an element with no children, a child search falls back to the top-level elements.
TEST(Walk, AChildSearchOnAnEmptyLevelLooksAtTheTopLevel) {
    XmlDocument doc;
    setDocument(doc, "<r><a/></r>");
    ASSERT_TRUE(findChildElement(doc, "a"));
    ASSERT_TRUE(intoElement(doc));
    ASSERT_TRUE(intoElement(doc));  // into a, which has no children
    EXPECT_EQ(doc.parent, 2);
    EXPECT_EQ(doc.current, 0);
    EXPECT_FALSE(findChildElement(doc, "a"));
    ASSERT_TRUE(findChildElement(doc, "r"));
    EXPECT_EQ(doc.child, 1);
    EXPECT_EQ(doc.current, 0);
    EXPECT_EQ(doc.parent, 0);
}

// A damaged message is walked by its index: here the unended root's children are top-level elements.
TEST(Walk, ADamagedMessageIsStillNavigated) {
    XmlDocument doc;
    EXPECT_FALSE(setDocument(doc,
                             "<VipMsg Command=\"VIPWakeUpReport\"><VipData "
                             "Field=\"A\" Value=\"1\"/><1>"));
    ASSERT_TRUE(findElement(doc, "VipMsg"));
    EXPECT_EQ(getAttribute(doc, "Command"), "VIPWakeUpReport");
    EXPECT_FALSE(findChildElement(doc, "VipData"));
    ASSERT_TRUE(findElement(doc, "VipData"));
    EXPECT_EQ(getAttribute(doc, "Value"), "1");
}

// The receiving code's fields walk against the cursor's own steps from the same cursor: the same fields, and
// the cursor left where the steps leave it.
struct FieldsWalkCase {
    const char *text;
    int32_t steps;  // findChildElement(VipData) steps taken before the walk, after
                    // finding VipMsg; -1 finds nothing
    Fields fields;
};

void PrintTo(const FieldsWalkCase &c, std::ostream *os) { *os << testing::printable(c.text) << " after " << c.steps; }

class FieldsWalk : public ::testing::TestWithParam<FieldsWalkCase> {};

TEST_P(FieldsWalk, ReadsAndLeavesTheCursorAsTheCursorsSteps) {
    const FieldsWalkCase &c = GetParam();
    XmlDocument stepped, walked;
    setDocument(stepped, c.text);
    setDocument(walked, c.text);
    for (XmlDocument *doc : {&stepped, &walked}) {
        if (c.steps < 0) continue;
        findElement(*doc, "VipMsg");
        for (int32_t i = 0; i < c.steps; ++i) findChildElement(*doc, "VipData");
    }
    Fields byCursor;
    std::string field, value;
    while (findChildElement(stepped, "VipData")) {
        intoElement(stepped);
        getAttributeInto(stepped, "Field", field);
        getAttributeInto(stepped, "Value", value);
        outOfElement(stepped);
        byCursor.emplace_back(field, value);
    }
    Fields byWalk;
    forEachField(walked, [&byWalk](std::string_view f, std::string_view v) { byWalk.emplace_back(f, v); });
    EXPECT_EQ(byWalk, c.fields);
    EXPECT_EQ(byCursor, c.fields);
    EXPECT_EQ(walked.parent, stepped.parent);
    EXPECT_EQ(walked.current, stepped.current);
    EXPECT_EQ(walked.child, stepped.child);
    // A value read by the walk is the same as the cursor's reading of the element afterwards.
    if (!c.fields.empty()) {
        std::string decoded;
        EXPECT_EQ(attributeView(walked, walked.child, "Value", decoded), c.fields.back().second);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FieldsWalk,
    ::testing::Values(
        FieldsWalkCase{kRoomStatus, 0, {{"RoomNumber", "301"}, {"RoomStatus", "x & y"}, {"Date", "20240315"}}},
        // From a cursor already on a child, the walk goes on after it.
        FieldsWalkCase{kRoomStatus, 1, {{"RoomStatus", "x & y"}, {"Date", "20240315"}}},
        FieldsWalkCase{kRoomStatus, 3, {}},
        // A cursor on no element takes the first element of the level, and reads its children.
        FieldsWalkCase{"<VipMsg><VipData Field='A' Value='1'/><VipData "
                       "Field='B'/></VipMsg>",
                       -1,
                       {{"A", "1"}, {"B", ""}}},
        // Missing and repeated attributes, unquoted and valueless forms, a name the parse could not measure,
        // and VipData below another element, which is not a child of the message.
        FieldsWalkCase{"<VipMsg><VipData Value='v' Field='f' "
                       "Field='g'/><VipData/><VipData Field=u Value>"
                       "</VipData><VipData\"x Field='q'/><Other><VipData "
                       "Field='deep'/></Other>"
                       "<VipData Field='&#65;&lt;' Value='&amp;amp;'/></VipMsg>",
                       0,
                       {{"f", "v"}, {"", ""}, {"u", "Value"}, {"A<", "&amp;"}}},
        // No VipData at all leaves the cursor as it was.
        FieldsWalkCase{"<VipMsg Command='X'><Other/></VipMsg>", 0, {}}));

struct NameCase {
    const char *text;
    const char *name;
    int32_t found;  // record index, 0 for none
};

void PrintTo(const NameCase &c, std::ostream *os) { *os << testing::printable(c.text) << " " << testing::printable(c.name); }

class ElementNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(ElementNames, MatchByTheNameRule) {
    const NameCase &c = GetParam();
    XmlDocument doc;
    setDocument(doc, c.text);
    EXPECT_EQ(findSiblingElement(doc, 0, 0, c.name), c.found);
    EXPECT_EQ(findElement(doc, c.name), c.found != 0);
    EXPECT_EQ(doc.current, c.found);
}

INSTANTIATE_TEST_SUITE_P(Table, ElementNames,
                         ::testing::Values(NameCase{"<VipMsg/>", "VipMsg", 1}, NameCase{"<VipMsg/>", "Vip", 0},
                                           NameCase{"<VipMsg/>", "vipmsg", 0},
                                           NameCase{"<VipMsg/>", "VipMsgX", 0},
                                           NameCase{"<VipData/>", "VipData Field", 1},
                                           NameCase{"<VipData/>", "VipData=1", 1},
                                           NameCase{"<VipData/>", "VipData/", 1},
                                           NameCase{"<VipData/>", "VipData[0]", 1},
                                           NameCase{"<VipData/>", "VipData]", 1},
                                           NameCase{"<VipData/>", "VipData.x", 0},
                                           NameCase{"<a/><b/><c/>", "c", 3},
                                           NameCase{"<a/><b/><c/>", nullptr, 1},
                                           // The name token stops at "!" and "?", where the element name does not.
                                           NameCase{"<a!b/>", "a", 1}, NameCase{"<a!b/>", "a!b", 0},
                                           NameCase{"<a?b/>", "a", 1}));

struct AttributeCase {
    const char *tag;
    const char *name;
    const char *value;
};

void PrintTo(const AttributeCase &c, std::ostream *os) {
    *os << testing::printable(c.tag) << " " << testing::printable(c.name);
}

class Attributes : public ::testing::TestWithParam<AttributeCase> {};

TEST_P(Attributes, ReadFromTheStartTag) {
    const AttributeCase &c = GetParam();
    XmlDocument doc;
    setDocument(doc, c.tag);
    ASSERT_TRUE(findElement(doc, nullptr));
    EXPECT_EQ(getAttribute(doc, c.name), c.value);
    std::string into = "left over";
    getAttributeInto(doc, c.name, into);
    EXPECT_EQ(into, c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Attributes,
    ::testing::Values(AttributeCase{"<VipData Value=\"x &amp; y\"/>", "Value", "x & y"},
                      AttributeCase{"<VipData Field = 'A'/>", "Field", "A"},
                      AttributeCase{"<VipData Field=\"A\"/>", "Missing", ""},
                      AttributeCase{"<VipData Field=\"A\"/>", nullptr, ""},
                      AttributeCase{"<VipData Field=\"A\"/>", "", ""},
                      AttributeCase{"<VipData Field=\"A\"/>", "field", ""},
                      AttributeCase{"<a flag/>", "flag", "flag"},
                      AttributeCase{"<a flag>", "flag", "flag"},
                      AttributeCase{"<a flag other='1'>", "flag", "flag"},
                      AttributeCase{"<a flag 'q'>", "flag", "flag"},
                      AttributeCase{"<a flag?>", "flag", "flag"},
                      AttributeCase{"<a x=1 y=2>", "y", "2"},
                      AttributeCase{"<a x=1/>", "x", "1/"},
                      AttributeCase{"<a x=\"a>b\" y=\"it's\">", "x", "a>b"},
                      AttributeCase{"<a x=\"a>b\" y=\"it's\">", "y", "it's"},
                      AttributeCase{"<a x='say \"hi\"'>", "x", "say \"hi\""},
                      AttributeCase{"<a\r\n\tx\r\n=\r\n'1'>", "x", "1"},
                      AttributeCase{"<a x=>", "x", ""},
                      AttributeCase{"<a x=''>", "x", ""},
                      AttributeCase{"<a x='1' x='2'>", "x", "1"},
                      AttributeCase{"<a Fieldx='1' Field='2'>", "Field", "2"},
                      AttributeCase{"<a Field='1'>", "Field Value", "1"},
                      AttributeCase{"<a a='1'>", "a", "1"},            // the element's own name is skipped
                      AttributeCase{"<a b='x=1'>", "x", ""},           // quoted tokens are passed over
                      AttributeCase{"<a b=x y='2'>", "x", ""},         // values are passed over
                      AttributeCase{"<a/x='1'>", "x", ""},             // "/" ends the tag
                      AttributeCase{"<a ?x='1'>", "x", ""},            // so does "?"
                      AttributeCase{"<a x='&#65;&lt;'>", "x", "A<"},
                      // After plain name="value" pairs, any other form is read the same way.
                      AttributeCase{"<a b=\"1\" c = '2'>", "c", "2"},
                      AttributeCase{"<a b=\"1\" c>", "c", "c"},
                      AttributeCase{"<a b=\"1\" c=3 d='4'>", "c", "3"},
                      AttributeCase{"<a b=\"1\" c=3 d='4'>", "d", "4"},
                      AttributeCase{"<a b=\"1\" 'q' c='5'>", "c", "5"},
                      AttributeCase{"<a b='1'/ c='5'>", "c", ""},
                      AttributeCase{"<a\tb='1'\nc='2'>", "c", "2"},
                      AttributeCase{"<VipData Field=\"RoomNumber\" Value=\"101\" Type=\"String\" Extra=\"past the "
                                    "first sixty-four bytes\" Late=\"x &amp; y\"/>",
                                    "Late", "x & y"},
                      AttributeCase{"<VipData Field=\"RoomNumber\" Value=\"a value that runs past sixty-four bytes "
                                    "of the tag\"/>",
                                    "Value", "a value that runs past sixty-four bytes of the tag"}));

// The attribute scan works on the text: a quote inside an unquoted token is text to it, so it can read past
// the ">" where the scanner ended the start tag, and stops only at the text's end.
TEST(AttributeScan, BoundedByTheTextNotByTheRecord) {
    XmlDocument doc;
    setDocument(doc, "<a b\"c \"x>y\" z=\"far\"></a>");
    ASSERT_TRUE(findElement(doc, "a"));
    EXPECT_EQ(elementRecord(doc, 1).tagLengths & kStartTagLengthMask, 10);
    EXPECT_EQ(getAttribute(doc, "z"), "far");

    const std::string text = "<a x='open";
    ScanPosition position{text.data(), static_cast<int32_t>(text.size()), 0, -1, 1};
    EXPECT_TRUE(findAttribute(position, "x"));
    EXPECT_EQ(position.spanStart, 6);
    EXPECT_EQ(position.spanEnd, 9);
    position.next = 1;
    const std::string pending = "<a x";
    position = ScanPosition{pending.data(), 4, 0, -1, 1};
    EXPECT_TRUE(findAttribute(position, "x"));  // a name at the end of the text is its own value
    EXPECT_EQ(position.spanStart, 3);
    EXPECT_EQ(position.spanEnd, 3);
}

// A lookup remembers the pairs it stepped over on its element; whatever was remembered, every later lookup
// gives what the general scan of the tag gives.
struct Lookup {
    int32_t element;  // record index
    const char *name;
    const char *value;
};

struct LookupSequence {
    const char *text;
    std::vector<Lookup> lookups;
};

void PrintTo(const LookupSequence &c, std::ostream *os) {
    *os << testing::printable(c.text) << " looking up";
    for (const Lookup &l : c.lookups) *os << " " << l.element << ":" << l.name;
}

class RememberedPairs : public ::testing::TestWithParam<LookupSequence> {};

TEST_P(RememberedPairs, EveryLookupReadsAsTheGeneralScan) {
    const LookupSequence &c = GetParam();
    XmlDocument doc;
    setDocument(doc, c.text);
    std::string into;
    for (const Lookup &l : c.lookups) {
        ASSERT_LT(l.element, doc.nextFree);
        doc.parent = elementRecord(doc, l.element).parent;
        doc.current = l.element;
        doc.child = 0;
        ScanPosition position{doc.text.data(), static_cast<int32_t>(doc.text.size()), 0, -1,
                              elementRecord(doc, l.element).start + 1};
        const std::string general =
            findAttribute(position, l.name) ? decodeEntities(position.text, position.spanStart, position.spanEnd) : "";
        getAttributeInto(doc, l.name, into);
        EXPECT_EQ(into, l.value) << "element " << l.element << " name " << l.name;
        EXPECT_EQ(into, general) << "element " << l.element << " name " << l.name;
        std::string decoded = "stale";
        EXPECT_EQ(attributeView(doc, l.element, l.name, nameLengthOf(l.name), decoded), l.value)
            << "element " << l.element;
        if (l.name && *l.name && std::strpbrk(l.name, "=>/?\"' \t\r\n") == nullptr) {
            decoded = "stale";
            EXPECT_EQ(plainAttributeView(doc, l.element, l.name, nameLengthOf(l.name), decoded), l.value)
                << "element " << l.element << " name " << l.name;
        }
    }
}

const char *const kTenPairs =
    "<a p0='0' p1='1' p2='2' p3='3' p4='4' p5='5' "
    "p6='6' p7='7' p8='8' p9='9'/>";

INSTANTIATE_TEST_SUITE_P(
    Table, RememberedPairs,
    ::testing::Values(
        // The receiving walk's order, and its reverse.
        LookupSequence{"<VipData Field=\"Room\" Value=\"1 &amp; 2\" Type=\"String\"/>",
                       {{1, "Field", "Room"}, {1, "Value", "1 & 2"}, {1, "Type", "String"}, {1, "Field", "Room"}}},
        LookupSequence{"<VipData Field=\"Room\" Value=\"1 &amp; 2\" Type=\"String\"/>",
                       {{1, "Type", "String"}, {1, "Value", "1 & 2"}, {1, "Field", "Room"}, {1, "Missing", ""},
                        {1, "Type", "String"}}},
        // A missing name steps over every pair; the later lookups answer from what it kept.
        LookupSequence{"<a x='1' y='2'>", {{1, "z", ""}, {1, "y", "2"}, {1, "x", "1"}, {1, "a", ""}}},
        // More pairs than are kept: those past the room are stepped over again.
        LookupSequence{kTenPairs, {{1, "p9", "9"}, {1, "p1", "1"}, {1, "p8", "8"}, {1, "p7", "7"}, {1, "q", ""}}},
        LookupSequence{kTenPairs, {{1, "p7", "7"}, {1, "p8", "8"}, {1, "p9", "9"}, {1, "p0", "0"}}},
        LookupSequence{kTenPairs, {{1, "p7", "7"}, {1, "p6", "6"}, {1, "p9", "9"}}},
        // The first pair wins, and the name rule applies to the kept names as to the scanned ones.
        LookupSequence{"<a x='1' x='2' Field='3'>",
                       {{1, "x", "1"}, {1, "x", "1"}, {1, "Field Value", "3"}, {1, "Fiel", ""}, {1, "x=", "1"}}},
        // After the pairs, other forms: the token scan takes over where the pairs stopped.
        LookupSequence{"<a b='1' c = '2' flag d=4>",
                       {{1, "b", "1"}, {1, "d", "4"}, {1, "c", "2"}, {1, "flag", "flag"}, {1, "b", "1"}}},
        LookupSequence{"<a b='1' 'q' c='5'>", {{1, "c", "5"}, {1, "b", "1"}, {1, "q", ""}, {1, "c", "5"}}},
        LookupSequence{"<a b='1'/ c='5'>", {{1, "c", ""}, {1, "b", "1"}, {1, "c", ""}}},
        // A quote inside an unquoted name: the scan reads on past the ">" where the scanner ended the tag.
        LookupSequence{"<a b='1' c\"d \"x>y\" z=\"far\"></a>",
                       {{1, "z", "far"}, {1, "b", "1"}, {1, "c\"d", "c\"d"}, {1, "z", "far"}}},
        // The element name ends at "=", so no pair follows it; a name at the tag's end is its own value.
        LookupSequence{"<a=b c='1'>", {{1, "c", "1"}, {1, "b", ""}, {1, "a", ""}, {1, "c", "1"}}},
        LookupSequence{"<a b='1' c>", {{1, "c", "c"}, {1, "b", "1"}, {1, "c", "c"}}},
        // Blanks and line breaks around the "=" and either quote: such pairs are kept like the compact ones.
        LookupSequence{"<VipData Field = \"Room\"\n Value =\n'1 &amp; 2' Type\t=\t\"String\"/>",
                       {{1, "Field", "Room"}, {1, "Value", "1 & 2"}, {1, "Type", "String"}, {1, "Field", "Room"}}},
        LookupSequence{"<VipData Value =\r\n\"1\" Type= 'S' Field =\"Room\"/>",
                       {{1, "Field", "Room"}, {1, "Value", "1"}, {1, "Type", "S"}, {1, "Fiel", ""}}},
        LookupSequence{"<a b\n=\n\"1\"c='2' d = '3'>", {{1, "d", "3"}, {1, "c", "2"}, {1, "b", "1"}}},
        // A loose name with no "=" after it, an "=" with no quote after it, a tag ending after the "=", the
        // other quote or a ">" inside a loose value: the token scan or the pairs read each as the tokens.
        LookupSequence{"<a b = '1' c d = '4'>", {{1, "d", "4"}, {1, "c", "c"}, {1, "b", "1"}, {1, "d", "4"}}},
        LookupSequence{"<a b = '1' c = = '2'>", {{1, "c", "="}, {1, "b", "1"}}},
        LookupSequence{"<a b = '1' c = 3 d = '4'>", {{1, "d", "4"}, {1, "c", "3"}}},
        LookupSequence{"<a b = '1' c =>", {{1, "c", ""}, {1, "b", "1"}}},
        LookupSequence{"<a b = '1' c = '>\"' d = \"'\">", {{1, "d", "'"}, {1, "c", ">\""}, {1, "b", "1"}}},
        LookupSequence{"<a b = '1' c 'q' d='5'>", {{1, "c", "c"}, {1, "d", "5"}}},
        LookupSequence{"<a p0 = '0' p1 = '1' p2 = '2' p3 = '3' p4 = '4' p5 = '5' p6 = '6' p7 = '7' p8 = '8' "
                       "p9 = '9'/>",
                       {{1, "p9", "9"}, {1, "p1", "1"}, {1, "p8", "8"}, {1, "q", ""}}},
        // Names with digits, "-" and "." among their first eight bytes, and names of eight and more bytes:
        // each name ends where its bytes do, not at the first byte below "A".
        LookupSequence{"<a a1=\"1\" x-y.z=\"2\" abcdefgh=\"3\" abcdefghij9=\"4\" b0123456789=\"5\" c.d?=\"6\" e9>",
                       {{1, "b0123456789", "5"}, {1, "a1", "1"}, {1, "x-y.z", "2"}, {1, "abcdefgh", "3"},
                        {1, "abcdefghij9", "4"}, {1, "a", ""}, {1, "x-y", ""}, {1, "abcdefg", ""}, {1, "c.d", "c.d"},
                        {1, "e9", ""}}},
        // Moving between elements: each is read afresh, then the first again.
        LookupSequence{"<r x='r'><a x='1' y='2'/><b y='3' x='4'/></r>",
                       {{2, "x", "1"}, {3, "x", "4"}, {2, "y", "2"}, {3, "y", "3"}, {1, "x", "r"}, {2, "x", "1"},
                        {1, "y", ""}}}));

// A new parse forgets the tags of the last text, even for the same record on the same document.
TEST(RememberedPairs, ANewParseForgetsTheLastText) {
    XmlDocument doc;
    const char *const texts[][2] = {{"<a x='1' y='2'/>", "2"}, {"<a y='3' x='1'/>", "3"}, {"<a x='1' z='0' y='4'/>", "4"},
                                    {"<a x='1'/>", ""}};
    for (const auto &t : texts) {
        setDocument(doc, t[0]);
        ASSERT_TRUE(findElement(doc, "a"));
        EXPECT_EQ(getAttribute(doc, "x"), "1") << t[0];
        EXPECT_EQ(getAttribute(doc, "y"), t[1]) << t[0];
    }
}

struct TokenCase {
    const char *text;
    int32_t next;
    bool read;
    int32_t spanStart, spanEnd, after;
};

void PrintTo(const TokenCase &c, std::ostream *os) { *os << testing::printable(c.text) << " from " << c.next; }

class NameTokens : public ::testing::TestWithParam<TokenCase> {};

TEST_P(NameTokens, SkipBlanksAndStopAtDelimiters) {
    const TokenCase &c = GetParam();
    const std::string text = c.text;
    ScanPosition position{text.data(), static_cast<int32_t>(text.size()), 0, -1, c.next};
    EXPECT_EQ(readNameToken(position), c.read);
    if (c.read) {
        EXPECT_EQ(position.spanStart, c.spanStart);
        EXPECT_EQ(position.spanEnd, c.spanEnd);
    } else {
        EXPECT_LT(position.spanEnd, position.spanStart);
    }
    EXPECT_EQ(position.next, c.after);
}

INSTANTIATE_TEST_SUITE_P(Table, NameTokens,
                         ::testing::Values(TokenCase{"<VipMsg Command", 1, true, 1, 6, 7},
                                           TokenCase{"  \t\r\nab=c", 0, true, 5, 6, 7},
                                           TokenCase{"a\\b", 0, true, 0, 0, 1}, TokenCase{"=x", 0, true, 0, 0, 1},
                                           TokenCase{"!!", 0, true, 0, 0, 1}, TokenCase{"ab<", 0, true, 0, 1, 2},
                                           TokenCase{"ab", 0, true, 0, 1, 2}, TokenCase{"   ", 0, false, 0, 0, 3},
                                           TokenCase{"", 0, false, 0, 0, 0}));

struct EntityCase {
    const char *span;
    const char *decoded;
};

void PrintTo(const EntityCase &c, std::ostream *os) { *os << testing::printable(c.span); }

class Entities : public ::testing::TestWithParam<EntityCase> {};

TEST_P(Entities, DecodeOnceFromLeftToRight) {
    const std::string span = GetParam().span;
    EXPECT_EQ(decodeEntities(span.data(), 0, static_cast<int32_t>(span.size()) - 1), GetParam().decoded);
    // Readable bytes past the span, references among them, change nothing.
    const std::string longer = span + "&amp;&#65;&&&&&&&&&&&&&&&&&&&&&xxxxxxxxxxxxxxxx";
    std::string out = "stale";
    decodeEntitiesInto(longer.data(), 0, static_cast<int32_t>(span.size()) - 1, out, static_cast<int32_t>(longer.size()));
    EXPECT_EQ(out, GetParam().decoded);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Entities,
    ::testing::Values(EntityCase{"&#65;&#x42;", "AB"}, EntityCase{"&#X41;", "&#X41;"},
                      EntityCase{"&#00000065;", "&#00000065;"},  // eight characters: too far
                      EntityCase{"&#0000065;", "A"}, EntityCase{"&#x000041;", "A"},
                      EntityCase{"&#x0000041;", "A"}, EntityCase{"&#x00000041;", "&#x00000041;"},
                      // eight digits of the largest values: too far, and read without overflow
                      EntityCase{"&#xFFFFFFFF;", "&#xFFFFFFFF;"}, EntityCase{"&#99999999;", "&#99999999;"},
                      EntityCase{"&#xFFFFFFFFF;", "&#xFFFFFFFFF;"},
                      EntityCase{"&#0;", "&#0;"},
                      EntityCase{"&#;", "&#;"}, EntityCase{"&#x;", "&#x;"}, EntityCase{"&nbsp;", "&nbsp;"},
                      EntityCase{"AT&T", "AT&T"}, EntityCase{"&amp;lt;", "&lt;"}, EntityCase{"&#65", "&#65"},
                      EntityCase{"&lt;&amp;&gt;&apos;&quot;", "<&>'\""}, EntityCase{"&LT;&Amp;", "&LT;&Amp;"},
                      EntityCase{"&lt", "&lt"}, EntityCase{"&", "&"}, EntityCase{"&&amp;", "&&"},
                      EntityCase{"&#38;amp;", "&amp;"},  // a produced "&" is not read again
                      // strtol's reading: blanks, a sign, base 16 with "0x", digits up to the first other
                      EntityCase{"&# 65;", "A"}, EntityCase{"&#+65;", "A"}, EntityCase{"&#65x;", "A"},
                      EntityCase{"&#x0x41;", "A"}, EntityCase{"&#x4G;", "\x04"}, EntityCase{"&#-65471;", "A"},
                      EntityCase{"&#65601;", "A"},  // taken modulo 65536
                      // Windows-1250, whatever the process locale
                      EntityCase{"&#352;&#x161;&#x110;&#273;&#x10C;&#x10d;", "\x8A\x9A\xD0\xF0\xC8\xE8"},
                      EntityCase{"&#x20AC;&#xA0;&#233;&#x2D9;", "\x80\xA0\xE9\xFF"},
                      EntityCase{"&#x81;", "&#x81;"},    // not a character of the code page
                      EntityCase{"&#x3A9;", "&#x3A9;"},  // no Windows-1250 form
                      EntityCase{"&#xD800;", "&#xD800;"}, EntityCase{"&#xE9;", "\xE9"}));

TEST(Entities, TheReferenceMustCloseInsideTheSpan) {
    const std::string text = "x&amp;y&#65;";
    EXPECT_EQ(decodeEntities(text.data(), 0, 4), "x&amp");
    EXPECT_EQ(decodeEntities(text.data(), 0, 5), "x&");
    EXPECT_EQ(decodeEntities(text.data(), 7, 10), "&#65");
    EXPECT_EQ(decodeEntities(text.data(), 7, 11), "A");
    EXPECT_EQ(decodeEntities(text.data(), 3, 2), "");
}

// Runs of every length between references, and spans cut anywhere in them: the run is copied whole, and
// nothing past the span reaches the result.
TEST(Entities, RunsBetweenReferencesAreCopiedWholeAndNoFurther) {
    for (size_t run = 0; run <= 40; ++run) {
        std::string plain;
        for (size_t i = 0; i < run; ++i) plain.push_back(static_cast<char>('a' + i % 26));
        const std::string text =
            std::string("&lt;").append(plain).append("&#x41;").append(plain).append("&gt;tail&amp;");
        const std::string decoded = std::string("<").append(plain).append("A").append(plain).append(">tail&");
        EXPECT_EQ(decodeEntities(text.data(), 0, static_cast<int32_t>(text.size()) - 1), decoded) << run;
        std::string out;
        for (size_t cut = 0; cut <= run; ++cut) {
            const auto last = static_cast<int32_t>(4 + cut) - 1;
            EXPECT_EQ(decodeEntities(text.data(), 0, last), decoded.substr(0, 1 + cut)) << run << " cut " << cut;
            // With the text readable past the span (its "&#x41;" and the rest), the result is the same.
            decodeEntitiesInto(text.data(), 0, last, out, static_cast<int32_t>(text.size()));
            EXPECT_EQ(out, decoded.substr(0, 1 + cut)) << run << " cut " << cut << " readable";
            const auto secondRunEnd = static_cast<int32_t>(4 + run + 6 + cut) - 1;
            decodeEntitiesInto(text.data(), 0, secondRunEnd, out, static_cast<int32_t>(text.size()));
            EXPECT_EQ(out, decoded.substr(0, 1 + run + 1 + cut)) << run << " second cut " << cut << " readable";
        }
    }
}

TEST(Entities, AValueEndingInAnIncompleteReferenceIsCopied) {
    XmlDocument doc;
    setDocument(doc, "<a v='&#65' w=';'/>");
    ASSERT_TRUE(findElement(doc, "a"));
    EXPECT_EQ(getAttribute(doc, "v"), "&#65");
}

// Every character code against the C library's own Windows-1250 converter.
TEST(Entities, NumericReferencesFollowTheWholeCodePage) {
    iconv_t cd = iconv_open("CP1250", "UTF-32LE");
    if (cd == reinterpret_cast<iconv_t>(-1)) GTEST_SKIP() << "no CP1250 converter on this system";
    int32_t converted = 0;
    for (uint32_t code = 1; code <= 0xFFFF; ++code) {
        char in[4] = {static_cast<char>(code & 0xFF), static_cast<char>((code >> 8) & 0xFF), 0, 0};
        char out[8];
        char *inPtr = in;
        char *outPtr = out;
        size_t inLeft = 4;
        size_t outLeft = sizeof out;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        const bool ok = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<size_t>(-1) && outLeft == 7;
        const std::string reference = "&#" + std::to_string(code) + ";";
        const std::string decoded = decodeEntities(reference.data(), 0, static_cast<int32_t>(reference.size()) - 1);
        if (ok) {
            ++converted;
            ASSERT_EQ(decoded, std::string(1, out[0])) << code;
        } else {
            ASSERT_EQ(decoded, reference) << code;
        }
    }
    iconv_close(cd);
    EXPECT_EQ(converted, 127 + 123);
}

}  // namespace
}  // namespace roomlink
