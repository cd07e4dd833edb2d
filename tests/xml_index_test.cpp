#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "support/printing.h"
#include "xml/xml_document.h"

// Every allocation of this test program is counted, so a test can see whether a step allocated.
namespace {
std::atomic<long> allocations{0};
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(std::size_t size) {
    ++allocations;
    if (void *p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace roomlink {
namespace {

constexpr int32_t F = kMarkFirstChild;
constexpr int32_t U = kMarkNeverEnded;
constexpr int32_t E = kMarkErrorInside;
constexpr int32_t D = kMarkDocumentError;

// Every field of one record, the tag lengths and the depth unpacked.
struct Rec {
    int32_t start, length, startTag, endTag, depth, marks, parent, firstChild, next, previous;
    bool operator==(const Rec &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Rec &r) {
    return os << "{start " << r.start << ", length " << r.length << ", tags " << r.startTag << "/" << r.endTag
              << ", depth " << r.depth << ", marks 0x" << std::hex << r.marks << std::dec << ", parent "
              << r.parent << ", child " << r.firstChild << ", next " << r.next << ", previous " << r.previous
              << "}";
}

Rec unpack(const ElementRecord &r) {
    return Rec{r.start,
               r.length,
               r.tagLengths & kStartTagLengthMask,
               static_cast<int32_t>(static_cast<uint32_t>(r.tagLengths) >> kEndTagLengthShift),
               r.depthAndMarks & kDepthMask,
               r.depthAndMarks & ~kDepthMask,
               r.parent,
               r.firstChild,
               r.nextSibling,
               r.previousSibling};
}

std::vector<Rec> records(const XmlDocument &doc) {
    std::vector<Rec> all;
    for (int32_t i = 0; i < doc.nextFree; ++i) all.push_back(unpack(elementRecord(doc, i)));
    return all;
}

struct ParseCase {
    const char *text;
    bool verdict;
    const char *errorText;
    std::vector<Rec> records;  // record 0 first
};

void PrintTo(const ParseCase &c, std::ostream *os) { *os << testing::printable(c.text); }

class Parse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Parse, IndexesEveryRecordExactly) {
    const ParseCase &c = GetParam();
    XmlDocument doc;
    EXPECT_EQ(setDocument(doc, c.text), c.verdict);
    EXPECT_EQ(doc.errorText, c.errorText);
    EXPECT_EQ(isWellFormed(doc), c.verdict);
    EXPECT_EQ(records(doc), c.records);
    EXPECT_EQ(doc.parent, 0);
    EXPECT_EQ(doc.current, 0);
    EXPECT_EQ(doc.child, 0);
}

INSTANTIATE_TEST_SUITE_P(
    WellFormed, Parse,
    ::testing::Values(
        ParseCase{"<a/>", true, "", {{0, 4, 0, 0, 0, 0, 0, 1, 0, 0}, {0, 4, 4, 0, 0, F, 0, 0, 0, 1}}},
        ParseCase{"<a x=\">\"/>", true, "", {{0, 10, 0, 0, 0, 0, 0, 1, 0, 0}, {0, 10, 10, 0, 0, F, 0, 0, 0, 1}}},
        ParseCase{"<a x='1' /><!-- -->",
                  true,
                  "",
                  {{0, 19, 0, 0, 0, 0, 0, 1, 0, 0}, {0, 11, 11, 0, 0, F, 0, 0, 0, 1}}},
        // Three children: the first one's previous link names the last.
        ParseCase{"<r><a/><b></b><c/></r>",
                  true,
                  "",
                  {{0, 22, 0, 0, 0, 0, 0, 1, 0, 0},
                   {0, 22, 3, 4, 0, F, 0, 2, 0, 1},
                   {3, 4, 4, 0, 1, F, 1, 0, 3, 4},
                   {7, 7, 3, 4, 1, 0, 1, 0, 4, 2},
                   {14, 4, 4, 0, 1, 0, 1, 0, 0, 3}}},
        // Declarations, comments and CDATA make no records; "<" inside CDATA opens nothing.
        ParseCase{"<?xml version=\"1.0\"?><!DOCTYPE r [<!ELEMENT r ANY>]><!-- c --><r><![CDATA[<b>]]> t </r >",
                  true,
                  "",
                  {{0, 88, 0, 0, 0, 0, 0, 1, 0, 0}, {62, 26, 3, 5, 0, F, 0, 0, 0, 1}}},
        // End tags match by the name rule: the open name may go on with "=", "[" or "]".
        ParseCase{"<a=1><b[x]></b></a>",
                  true,
                  "",
                  {{0, 19, 0, 0, 0, 0, 0, 1, 0, 0}, {0, 19, 5, 4, 0, F, 0, 2, 0, 1}, {5, 10, 6, 4, 1, F, 1, 0, 0, 2}}}));

INSTANTIATE_TEST_SUITE_P(
    Damaged, Parse,
    ::testing::Values(
        ParseCase{"", false, "Empty document", {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
        ParseCase{" <!-- only --> \r\n", false, "No root element", {{0, 17, 0, 0, 0, 0, 0, 0, 0, 0}}},
        ParseCase{"<1/>", false, "No root element", {{0, 4, 0, 0, 0, D | E, 0, 0, 0, 0}}},
        ParseCase{"<a", false, "No root element", {{0, 2, 0, 0, 0, D | E, 0, 0, 0, 0}}},
        ParseCase{"<a><b></a>",
                  false,
                  "End tag 'a' at offset 7 does not match start tag 'b' at offset 3",
                  {{0, 10, 0, 0, 0, D, 0, 1, 0, 0}, {0, 10, 3, 4, 0, F, 0, 2, 0, 1}, {3, 3, 3, 0, 1, F | U, 1, 0, 0, 2}}},
        ParseCase{"<a>", false, "Element 'a' at offset 0 not ended",
                  {{0, 3, 0, 0, 0, D, 0, 1, 0, 0}, {0, 3, 3, 0, 0, F | U, 0, 0, 0, 1}}},
        // The unended root's child moves up beside it and is no longer a first child.
        ParseCase{"<a><b/>",
                  false,
                  "Root element has sibling",
                  {{0, 7, 0, 0, 0, D, 0, 1, 0, 0}, {0, 3, 3, 0, 0, F | U, 0, 0, 2, 2}, {3, 4, 4, 0, 1, 0, 0, 0, 0, 1}}},
        ParseCase{"<a></b></a>",
                  false,
                  "No start tag for end tag 'b' at offset 3",
                  {{0, 11, 0, 0, 0, D, 0, 1, 0, 0}, {0, 11, 3, 4, 0, F | E, 0, 0, 0, 1}}},
        // Letter case counts; the unended element's error mark moves to its parent, the document record.
        ParseCase{"<a></A>",
                  false,
                  "No start tag for end tag 'A' at offset 3",
                  {{0, 7, 0, 0, 0, D | E, 0, 1, 0, 0}, {0, 3, 3, 0, 0, F | U, 0, 0, 0, 1}}},
        ParseCase{"<ab></a></ab>",
                  false,
                  "No start tag for end tag 'a' at offset 4",
                  {{0, 13, 0, 0, 0, D, 0, 1, 0, 0}, {0, 13, 4, 5, 0, F | E, 0, 0, 0, 1}}},
        ParseCase{"</>", false, "No root element", {{0, 3, 0, 0, 0, D | E, 0, 0, 0, 0}}},
        ParseCase{"<a/><b/>",
                  false,
                  "Root element has sibling",
                  {{0, 8, 0, 0, 0, 0, 0, 1, 0, 0}, {0, 4, 4, 0, 0, F, 0, 0, 2, 2}, {4, 4, 4, 0, 0, 0, 0, 0, 0, 1}}},
        // Two unended elements inside r: all their children end up under r, in order, linked both ways.
        ParseCase{"<r><a><x/><b><y/></r>",
                  false,
                  "End tag 'r' at offset 18 does not match start tag 'b' at offset 10",
                  {{0, 21, 0, 0, 0, D, 0, 1, 0, 0},
                   {0, 21, 3, 4, 0, F, 0, 2, 0, 1},
                   {3, 3, 3, 0, 1, F | U, 1, 0, 3, 5},
                   {6, 4, 4, 0, 2, 0, 1, 0, 4, 2},
                   {10, 3, 3, 0, 2, U, 1, 0, 5, 3},
                   {13, 4, 4, 0, 3, 0, 1, 0, 0, 4}}},
        // An error inside b climbs through the unended a to r; only the first error is kept as text.
        ParseCase{"<r><a><b><1></r>",
                  false,
                  "Incorrect tag name character at offset 9",
                  {{0, 16, 0, 0, 0, D, 0, 1, 0, 0},
                   {0, 16, 3, 4, 0, F | E, 0, 2, 0, 1},
                   {3, 3, 3, 0, 1, F | U, 1, 0, 3, 3},
                   {6, 3, 3, 0, 2, U, 1, 0, 0, 2}}},
        // An error at the top level marks the document record itself.
        ParseCase{"<!x><a/>",
                  false,
                  "Incorrect ! tag at offset 0",
                  {{0, 8, 0, 0, 0, D | E, 0, 1, 0, 0}, {4, 4, 4, 0, 0, F, 0, 0, 0, 1}}},
        ParseCase{"<a><!-- x",
                  false,
                  "Comment at offset 3 unterminated",
                  {{0, 9, 0, 0, 0, D | E, 0, 1, 0, 0}, {0, 3, 3, 0, 0, F | U, 0, 0, 0, 1}}},
        // The unended root keeps its position as root; its children follow it at the top level.
        ParseCase{"<a><b></b><c>",
                  false,
                  "Root element has sibling",
                  {{0, 13, 0, 0, 0, D, 0, 1, 0, 0},
                   {0, 3, 3, 0, 0, F | U, 0, 0, 2, 3},
                   {3, 7, 3, 4, 1, 0, 0, 0, 3, 1},
                   {10, 3, 3, 0, 1, U, 0, 0, 0, 2}}}));

// The end tag offset in the mismatch text is that of its "/"; other damaged messages keep going after it.
TEST(ParseErrors, OnlyTheFirstErrorIsKeptButEveryErrorMarks) {
    XmlDocument doc;
    EXPECT_FALSE(setDocument(doc, "<VipMsg><a><b></a><c></x></c></VipMsg>"));
    EXPECT_EQ(doc.errorText, "End tag 'a' at offset 15 does not match start tag 'b' at offset 11");
    EXPECT_EQ(doc.nextFree, 5);
    EXPECT_EQ(elementRecord(doc, 4).depthAndMarks & ~kDepthMask, kMarkErrorInside);  // c held "</x>"
    EXPECT_EQ(elementRecord(doc, 4).parent, 1);
    EXPECT_EQ(elementRecord(doc, 1).length, 38);
    EXPECT_EQ(elementRecord(doc, 0).depthAndMarks & kMarkDocumentError, kMarkDocumentError);
}

TEST(ParseErrors, AReusedDocumentStartsAfreshEachParse) {
    XmlDocument doc;
    EXPECT_FALSE(setDocument(doc, "<a><b><c><1>"));
    EXPECT_TRUE(setDocument(doc, "<VipMsg><VipData/></VipMsg>"));
    EXPECT_EQ(doc.errorText, "");
    EXPECT_EQ(records(doc), (std::vector<Rec>{{0, 27, 0, 0, 0, 0, 0, 1, 0, 0},
                                              {0, 27, 8, 9, 0, F, 0, 2, 0, 1},
                                              {8, 10, 10, 0, 1, F, 1, 0, 0, 2}}));
    EXPECT_FALSE(setDocument(doc, static_cast<const char *>(nullptr)));
    EXPECT_EQ(doc.errorText, "Empty document");
    EXPECT_EQ(doc.nextFree, 1);
}

TEST(Document, ANewDocumentIsEmptyWithStorage) {
    XmlDocument doc;
    EXPECT_EQ(doc.errorText, "Empty document");
    EXPECT_FALSE(isWellFormed(doc));
    EXPECT_EQ(doc.index.capacity, 8);
    EXPECT_EQ(doc.nextFree, 1);
}

TEST(Document, TheTextIsCopiedUpToItsFirstZeroByte) {
    XmlDocument doc;
    const std::string text("<a/>\0<b/>", 9);
    EXPECT_TRUE(setDocument(doc, std::string_view(text)));
    EXPECT_EQ(doc.text, "<a/>");
    EXPECT_EQ(elementRecord(doc, 0).length, 4);
    std::string kept = "<a/>";
    EXPECT_TRUE(setDocument(doc, kept.c_str()));
    kept[1] = 'b';  // the document holds its own copy
    EXPECT_EQ(doc.text, "<a/>");
}

// The index is sized before the pass: one record per 64 bytes of text, plus 8.
TEST(ElementStorage, ParseSizesTheIndexFromTheText) {
    XmlDocument doc;
    setDocument(doc, std::string(64 * 100, ' '));
    EXPECT_EQ(doc.index.capacity, 108);
    setDocument(doc, "<a/>");
    EXPECT_EQ(doc.index.capacity, 108);  // storage only grows
}

ElementRecord &slot(XmlDocument &doc, int32_t i) { return doc.index.segments[i >> 16][i & 0xFFFF]; }

struct GrowCase {
    int32_t capacity;  // grown to first, from empty
    int32_t nextFree;
    int32_t request;
    int32_t expectedCapacity;
    int32_t expectedSlots;
};

void PrintTo(const GrowCase &c, std::ostream *os) { *os << c.capacity << " " << c.nextFree << " " << c.request; }

class GrowIndex : public ::testing::TestWithParam<GrowCase> {};

TEST_P(GrowIndex, AddsAtMostOneSegmentAndKeepsTheRecords) {
    const GrowCase &c = GetParam();
    XmlDocument doc;
    while (doc.index.capacity < c.capacity) growElementIndex(doc, c.capacity);
    ASSERT_EQ(doc.index.capacity, c.capacity);
    const int32_t keep = std::min(c.capacity, 70000);
    for (int32_t i = 0; i < keep; ++i) slot(doc, i).start = i * 3;
    doc.nextFree = c.nextFree;
    growElementIndex(doc, c.request);
    EXPECT_EQ(doc.index.capacity, c.expectedCapacity);
    EXPECT_EQ(doc.index.segmentSlots, c.expectedSlots);
    for (int32_t i = 0; i < keep; ++i) ASSERT_EQ(elementRecord(doc, i).start, i * 3) << i;
    // The last record of the capacity is usable.
    slot(doc, doc.index.capacity - 1).start = 7;
}

INSTANTIATE_TEST_SUITE_P(
    Table, GrowIndex,
    ::testing::Values(GrowCase{8, 8, 0, 12, 4},                      // by half of the records in use
                      GrowCase{8, 3, 0, 8, 4},                       // already enough
                      GrowCase{8, 1, 5, 8, 4},                       // never shrinks
                      GrowCase{8, 8, 65536, 65536, 4},               // the first segment filled exactly
                      GrowCase{8, 8, 65537, 65537, 4},               // the first segment made full, a second begun
                      GrowCase{8, 8, 300000, 131072, 4},             // at most one segment per step
                      GrowCase{65536, 65536, 0, 98304, 4},           // 65536 + 32768
                      GrowCase{131072, 131072, 0, 196608, 4},        // the third segment
                      GrowCase{196608, 196608, 0, 262144, 4},        // the fourth fills the first table
                      GrowCase{262144, 262144, 0, 327680, 12},       // the fifth needs a wider table
                      GrowCase{70000, 70000, 0, 105000, 4},          // the last segment reallocated
                      GrowCase{100000, 100000, 150000, 150000, 4}));  // filled up before a third begins

// A document that reads one message after another keeps its text, index and tag stack: parsing and walking
// a message of the same size again allocates nothing, whatever the element names are.
TEST(ElementStorage, AReusedDocumentParsesAndWalksWithoutAllocating) {
    std::string message = "<VipMsg Command=\"VIPGuestCheckIn\" Sequence=\"5\">";
    for (int i = 0; i < 14; ++i) {
        message += "<VipData Field=\"GuestDisplayName" + std::to_string(i) + "\" Value=\"Ana &amp; Horvat\"/>";
    }
    message += "<AnElementNameLongerThanFifteen><Open/></AnElementNameLongerThanFifteen></VipMsg>";
    XmlDocument doc;
    std::string field;
    std::string value;
    auto parseAndWalk = [&] {
        setDocument(doc, message);
        findElement(doc, "VipMsg");
        while (findChildElement(doc, "VipData")) {
            intoElement(doc);
            getAttributeInto(doc, "Field", field);
            getAttributeInto(doc, "Value", value);
            outOfElement(doc);
        }
    };
    parseAndWalk();
    const long before = allocations.load();
    parseAndWalk();
    EXPECT_EQ(allocations.load() - before, 0);
    EXPECT_EQ(value, "Ana & Horvat");
}

// More than 65536 elements: a second segment, growth by half during the pass, every record where it was.
TEST(ElementStorage, AMessageOfMoreThan65536FieldsSpansTwoSegments) {
    constexpr int32_t kFields = 70000;
    std::string text = "<VipMsg>";
    for (int32_t i = 0; i < kFields; ++i) text += "<V/>";  // 4 bytes each: far fewer than 64 per element
    text += "</VipMsg>";
    XmlDocument doc;
    EXPECT_TRUE(setDocument(doc, text));
    EXPECT_EQ(doc.nextFree, kFields + 2);
    // 280017 / 64 + 8 = 4383 records at first, then by half whenever full:
    // 6574, 9861, 14791, 22186, 33279, 49918, 74877.
    EXPECT_EQ(doc.index.capacity, 74877);
    const ElementRecord &root = elementRecord(doc, 1);
    EXPECT_EQ(root.firstChild, 2);
    EXPECT_EQ(elementRecord(doc, root.firstChild).previousSibling, kFields + 1);
    int32_t count = 0;
    int32_t previous = 0;
    for (int32_t r = root.firstChild; r != 0; r = elementRecord(doc, r).nextSibling) {
        const ElementRecord &field = elementRecord(doc, r);
        ASSERT_EQ(r, count + 2);
        ASSERT_EQ(field.start, 8 + 4 * count);
        ASSERT_EQ(field.parent, 1);
        ASSERT_EQ(field.previousSibling, previous == 0 ? kFields + 1 : previous);
        previous = r;
        ++count;
    }
    EXPECT_EQ(count, kFields);
    EXPECT_GE(doc.index.segmentSlots, 2);

    // The cursor reaches the last field across the segment boundary.
    EXPECT_TRUE(findElement(doc, "VipMsg"));
    int32_t found = 0;
    while (findChildElement(doc, "V")) ++found;
    EXPECT_EQ(found, kFields);
    EXPECT_EQ(doc.child, kFields + 1);

    // A second parse of the same size reuses the storage.
    const int32_t capacity = doc.index.capacity;
    ElementRecord *const *segments = doc.index.segments;
    EXPECT_TRUE(setDocument(doc, text));
    EXPECT_EQ(doc.index.capacity, capacity);
    EXPECT_EQ(doc.index.segments, segments);
}

}  // namespace
}  // namespace roomlink
