// Documents beyond what the record fields hold: tag lengths saturate in their fields, the element's own length
// and every link stay exact, and navigation and attribute reading work on the text itself.
#include <gtest/gtest.h>

#include <string>

#include "xml/xml_document.h"

namespace roomlink {
namespace {

int32_t startTagField(const ElementRecord &r) { return r.tagLengths & kStartTagLengthMask; }
int32_t endTagField(const ElementRecord &r) {
    return static_cast<int32_t>(static_cast<uint32_t>(r.tagLengths) >> kEndTagLengthShift);
}
int32_t marks(const ElementRecord &r) { return r.depthAndMarks & ~kDepthMask; }

std::string repeat(const std::string &piece, int32_t times) {
    std::string out;
    out.reserve(piece.size() * static_cast<size_t>(times));
    for (int32_t i = 0; i < times; ++i) out += piece;
    return out;
}

constexpr int32_t kHugeValue = 1 << 22;

TEST(BeyondTheRecordFormat, AStartTagOf4MiBSaturatesItsFieldOnly) {
    const std::string value(kHugeValue, 'x');
    const std::string head = "<VipMsg Command=\"" + value + "\" Sequence=\"5\">";
    const std::string text = head + "<VipData Field=\"F\" Value=\"v\"/></VipMsg>";
    XmlDocument doc;
    EXPECT_TRUE(setDocument(doc, text));
    const ElementRecord &root = elementRecord(doc, 1);
    EXPECT_EQ(startTagField(root), kStartTagLengthMask);
    EXPECT_EQ(endTagField(root), 9);
    EXPECT_EQ(root.length, static_cast<int32_t>(text.size()));
    EXPECT_EQ(marks(root), kMarkFirstChild);
    EXPECT_EQ(elementRecord(doc, 2).start, static_cast<int32_t>(head.size()));

    ASSERT_TRUE(findElement(doc, "VipMsg"));
    EXPECT_EQ(getAttribute(doc, "Command"), value);
    EXPECT_EQ(getAttribute(doc, "Sequence"), "5");
    ASSERT_TRUE(findChildElement(doc, "VipData"));
    ASSERT_TRUE(intoElement(doc));
    EXPECT_EQ(getAttribute(doc, "Value"), "v");
}

TEST(BeyondTheRecordFormat, EmptyAndUnendedElementsKeepTheirWholeStartTagAsLength) {
    const std::string value(kHugeValue + 5, 'y');
    const std::string empty = "<a x='" + value + "'/>";
    XmlDocument doc;
    EXPECT_TRUE(setDocument(doc, empty));
    EXPECT_EQ(startTagField(elementRecord(doc, 1)), kStartTagLengthMask);
    EXPECT_EQ(elementRecord(doc, 1).length, static_cast<int32_t>(empty.size()));

    const std::string unended = "<a x='" + value + "'><b/>";
    EXPECT_FALSE(setDocument(doc, unended));
    EXPECT_EQ(doc.errorText, "Root element has sibling");
    const ElementRecord &a = elementRecord(doc, 1);
    EXPECT_EQ(a.length, static_cast<int32_t>(unended.size()) - 4);
    EXPECT_EQ(marks(a), kMarkFirstChild | kMarkNeverEnded);
    EXPECT_EQ(a.nextSibling, 2);
    EXPECT_EQ(elementRecord(doc, 2).start, a.length);
}

TEST(BeyondTheRecordFormat, AnEndTagOf1024BytesOrMoreSaturatesItsFieldOnly) {
    for (const int32_t nameLength : {1021, 1022, 1500}) {
        std::string name(static_cast<size_t>(nameLength), 'n');  // built in place: GCC 12 misreads "N" + string
        name[0] = 'N';
        const std::string text = "<" + name + "><c/></" + name + ">";
        XmlDocument doc;
        EXPECT_TRUE(setDocument(doc, text)) << nameLength;
        const ElementRecord &root = elementRecord(doc, 1);
        EXPECT_EQ(startTagField(root), nameLength + 2);
        EXPECT_EQ(endTagField(root), std::min(nameLength + 3, 1023)) << nameLength;
        EXPECT_EQ(root.length, static_cast<int32_t>(text.size()));
        EXPECT_EQ(root.depthAndMarks, kMarkFirstChild);  // nothing spilled into the marks
        EXPECT_TRUE(findElement(doc, name.c_str()));
        EXPECT_TRUE(findChildElement(doc, "c"));
    }
}

constexpr int32_t kDeep = 70000;

// Depth is counted to 65535 and then stays there; the parent links carry the real structure.
TEST(BeyondTheRecordFormat, NestingDeeperThan65535CapsTheDepthField) {
    const std::string text = repeat("<a>", kDeep) + "<b x='1'/>" + repeat("</a>", kDeep);
    XmlDocument doc;
    EXPECT_TRUE(setDocument(doc, text));
    ASSERT_EQ(doc.nextFree, kDeep + 2);
    for (int32_t r = 1; r <= kDeep + 1; ++r) {
        const ElementRecord &e = elementRecord(doc, r);
        ASSERT_EQ(e.depthAndMarks, kMarkFirstChild | std::min(r - 1, kDepthMask)) << r;
        ASSERT_EQ(e.parent, r - 1);
        ASSERT_EQ(e.firstChild, r <= kDeep ? r + 1 : 0);
        ASSERT_EQ(e.start, 3 * (r - 1));
    }
    EXPECT_EQ(elementRecord(doc, kDeep).length, 3 + 10 + 4);

    ASSERT_TRUE(findElement(doc, "a"));
    for (int32_t level = 1; level < kDeep; ++level) {
        ASSERT_TRUE(findChildElement(doc, "a")) << level;
        ASSERT_TRUE(intoElement(doc));
    }
    ASSERT_TRUE(findChildElement(doc, "b"));
    ASSERT_TRUE(intoElement(doc));
    EXPECT_EQ(doc.current, kDeep + 1);
    EXPECT_EQ(getAttribute(doc, "x"), "1");
    int32_t steps = 0;
    while (outOfElement(doc)) ++steps;
    EXPECT_EQ(steps, kDeep);
    EXPECT_EQ(doc.current, 1);
}

// Closing a deep chain as never ended moves every element to the top level once, not once per level.
TEST(BeyondTheRecordFormat, ADeepUnendedChainFlattensToTheTopLevel) {
    const std::string text = repeat("<a>", kDeep);
    XmlDocument doc;
    EXPECT_FALSE(setDocument(doc, text));
    EXPECT_EQ(doc.errorText, "Root element has sibling");
    for (int32_t r = 1; r <= kDeep; ++r) {
        const ElementRecord &e = elementRecord(doc, r);
        ASSERT_EQ(e.parent, 0);
        ASSERT_EQ(e.firstChild, 0);
        ASSERT_EQ(e.nextSibling, r < kDeep ? r + 1 : 0);
        ASSERT_EQ(e.previousSibling, r == 1 ? kDeep : r - 1);
        ASSERT_EQ(marks(e), (r == 1 ? kMarkFirstChild : 0) | kMarkNeverEnded);
        ASSERT_EQ(e.length, 3);
    }
    EXPECT_EQ(elementRecord(doc, 0).depthAndMarks, kMarkDocumentError);
}

// End tags that match nothing on a deep stack are rejected without walking it each time, with the same result.
TEST(BeyondTheRecordFormat, UnmatchedEndTagsOnADeepStack) {
    const std::string text = repeat("<a>", kDeep) + repeat("</b>", kDeep) + repeat("</a>", kDeep);
    XmlDocument doc;
    EXPECT_FALSE(setDocument(doc, text));
    EXPECT_EQ(doc.errorText, "No start tag for end tag 'b' at offset " + std::to_string(3 * kDeep));
    EXPECT_EQ(marks(elementRecord(doc, kDeep)), kMarkFirstChild | kMarkErrorInside);
    EXPECT_EQ(marks(elementRecord(doc, kDeep - 1)), kMarkFirstChild);
    EXPECT_EQ(elementRecord(doc, 1).length, static_cast<int32_t>(text.size()));
    EXPECT_EQ(elementRecord(doc, kDeep).length, 3 + 4 * kDeep + 4);
}

// Deep stacks of names that end tags match by the name rule ("a" closes "a=1" and "a[2"), or that close
// several open elements at once.
TEST(BeyondTheRecordFormat, DeepStacksMatchByTheNameRule) {
    const std::string text = repeat("<a=1>", 100) + repeat("<a[2>", 100) + repeat("</a>", 200);
    XmlDocument doc;
    EXPECT_TRUE(setDocument(doc, text)) << doc.errorText;

    std::string named;
    for (int i = 0; i < 200; ++i) named += "<e" + std::to_string(i) + ">";
    named += "</e150></e10x></e10>";
    for (int i = 9; i >= 0; --i) named += "</e" + std::to_string(i) + ">";
    EXPECT_FALSE(setDocument(doc, named));
    EXPECT_EQ(doc.errorText, "End tag 'e150' at offset " + std::to_string(named.find("</e150>") + 1) +
                                 " does not match start tag 'e199' at offset " +
                                 std::to_string(named.find("<e199>")));
    // e151 to e199 end under e150, which "</e150>" closes.
    EXPECT_EQ(marks(elementRecord(doc, 200)), kMarkNeverEnded);
    EXPECT_EQ(elementRecord(doc, 200).parent, 151);
    EXPECT_EQ(elementRecord(doc, 152).previousSibling, 200);
    // "</e10x>" matches nothing and marks e149; "</e10>" then closes e11 to e149 as never ended, so they and
    // e150 end under e10, and the mark climbs to e10.
    EXPECT_EQ(marks(elementRecord(doc, 150)), kMarkNeverEnded);
    EXPECT_EQ(marks(elementRecord(doc, 151)), 0);
    EXPECT_EQ(elementRecord(doc, 151).parent, 11);
    EXPECT_EQ(elementRecord(doc, 151).previousSibling, 150);
    EXPECT_EQ(marks(elementRecord(doc, 11)), kMarkFirstChild | kMarkErrorInside);
    EXPECT_EQ(elementRecord(doc, 12).previousSibling, 151);
    EXPECT_EQ(elementRecord(doc, 12).parent, 11);
    EXPECT_EQ(elementRecord(doc, 0).firstChild, 1);
    EXPECT_EQ(elementRecord(doc, 1).nextSibling, 0);
}

}  // namespace
}  // namespace roomlink
