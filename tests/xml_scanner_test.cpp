#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/printing.h"
#include "xml/xml_document.h"

namespace roomlink {
namespace {

// The position is built from text.data(), so the string must outlive it and stay unmodified; a
// temporary string here would leave a dangling pointer.
ScanPosition positionAt(const std::string &text, int32_t next) {
    return ScanPosition{text.data(), static_cast<int32_t>(text.size()), 0, -1, next};
}

struct NodeCase {
    const char *text;
    int32_t kind;
    // Counted in bytes and including the delimiters: "<a>" is 3, and a name byte such as \xC8 adds
    // 1.
    int32_t length;
    const char *entryText;  // the name of a start tag, the error text of an error node, else ""
    bool emptyElement;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// NodeCase. Without it, a failing case would be shown as the raw bytes of the struct.
void PrintTo(const NodeCase &c, std::ostream *os) { *os << testing::printable(c.text); }

class ReadNode : public ::testing::TestWithParam<NodeCase> {};

// One node read from offset 0: kind, length, entry text and empty mark; the position moves just past it.
TEST_P(ReadNode, ReadsOneNode) {
    const NodeCase &c = GetParam();
    // The conversion from const char * stops at the first NUL, so a row cannot test text with an
    // embedded NUL.
    const std::string text = c.text;
    ScanPosition position = positionAt(text, 0);
    TagStackEntry entry;
    entry.emptyElement = !c.emptyElement;  // must be written
    EXPECT_EQ(readNode(position, entry), c.kind);
    EXPECT_EQ(entry.kind, c.kind);
    EXPECT_EQ(entry.start, 0);
    EXPECT_EQ(entry.length, c.length);
    // Equal to the length only because the scan starts at 0; in general the position moves to
    // start plus length.
    EXPECT_EQ(position.next, c.length);
    EXPECT_EQ(entry.emptyElement, c.emptyElement);
    // For other kinds entry.text is not compared, so the "" in those rows asserts nothing about
    // it.
    if (c.kind == kNodeStartTag || c.kind == kNodeError) {
        EXPECT_EQ(entry.text, c.entryText);
    }
}

INSTANTIATE_TEST_SUITE_P(
    StartTags, ReadNode,
    ::testing::Values(NodeCase{"<a>", kNodeStartTag, 3, "a", false},
                      NodeCase{"<VipMsg Command=\"X\">tail", kNodeStartTag, 20, "VipMsg", false},
                      NodeCase{"<a/>", kNodeStartTag, 4, "a", true},
                      NodeCase{"<a />", kNodeStartTag, 5, "a", true},
                      NodeCase{"<a\n/>", kNodeStartTag, 5, "a", true},
                      NodeCase{"<a x=\"1\"/>", kNodeStartTag, 10, "a", true},
                      NodeCase{"<a x='1'/>", kNodeStartTag, 10, "a", true},
                      NodeCase{"<a x=1/>", kNodeStartTag, 8, "a", false},
                      NodeCase{"<a x/>", kNodeStartTag, 6, "a", false},
                      NodeCase{"<a/ >", kNodeStartTag, 5, "a", false},
                      NodeCase{"<a x=\"a>b\">", kNodeStartTag, 11, "a", false},
                      NodeCase{"<a x='say \"hi\" >'>", kNodeStartTag, 18, "a", false},
                      NodeCase{"<a x=\"it's >\" y='>'/>", kNodeStartTag, 21, "a", true},
                      NodeCase{"<a<b>", kNodeStartTag, 5, "a<b", false},
                      NodeCase{"<a\"b>", kNodeStartTag, 5, "a\"b", false},
                      NodeCase{"<_x:y\tz>", kNodeStartTag, 8, "_x:y", false},
                      NodeCase{"<\xC8" "a\x9A>", kNodeStartTag, 5, "\xC8" "a\x9A", false},
                      NodeCase{"<{|}~\x7F>", kNodeStartTag, 7, "{|}~\x7F", false},
                      // Names with digits, "-", "." and the other delimiters among their first eight bytes,
                      // and names longer than eight bytes.
                      NodeCase{"<VipData9 x='1'/>", kNodeStartTag, 17, "VipData9", true},
                      NodeCase{"<ab1-2.cd\\ef x='1'>", kNodeStartTag, 19, "ab1-2.cd\\ef", false},
                      NodeCase{"<a!b=c>", kNodeStartTag, 7, "a!b=c", false},
                      NodeCase{"<abcdefghijkl/>", kNodeStartTag, 15, "abcdefghijkl", true},
                      NodeCase{"<abcdefg\\>", kNodeStartTag, 10, "abcdefg\\", false}));

// End tags ignore quotes: "</a b='>'>" stops at the first '>', giving 8. Opening and closing marks
// may share characters, as in "<?>" and "<!-->". A "<![C" is enough to start CDATA, which then
// runs to "]]>". Inside a DOCTYPE's brackets whole nodes are skipped, malformed ones such as "<1
// >" included, so a '>' within them does not close it: 13 + 16 + 17 + 10 + 8 + 2 gives the 66.
// Text ends just after a '>' or before a '<', and keeps its surrounding blanks, so "   x " is 5.
INSTANTIATE_TEST_SUITE_P(
    OtherNodes, ReadNode,
    ::testing::Values(NodeCase{"", kNodeEndOfText, 0, "", false},
                      NodeCase{"</a>", kNodeEndTag, 4, "", false},
                      NodeCase{"</a b='>'>", kNodeEndTag, 8, "", false},
                      NodeCase{"</>", kNodeEndTag, 3, "", false},
                      NodeCase{"<?xml version=\"1.0\"?><a/>", kNodeProcessingInstruction, 21, "", false},
                      NodeCase{"<?>", kNodeProcessingInstruction, 3, "", false},
                      NodeCase{"<?a > b?>", kNodeProcessingInstruction, 9, "", false},
                      NodeCase{"<!-->", kNodeComment, 5, "", false},
                      NodeCase{"<!--->", kNodeComment, 6, "", false},
                      NodeCase{"<!-- <a> -- > -->x", kNodeComment, 17, "", false},
                      NodeCase{"<![CDATA[<a>]]>", kNodeCData, 15, "", false},
                      NodeCase{"<![Cx]>]]>", kNodeCData, 10, "", false},
                      NodeCase{"<!DOCTYPE a>", kNodeDeclaration, 12, "", false},
                      NodeCase{"<!DOCTYPE a [<!ELEMENT a ANY><!ENTITY e 'x>y'><!-- > --><?p > ?>]><a/>",
                               kNodeDeclaration, 66, "", false},
                      NodeCase{"<!DOCTYPE a [<!DOCTYPE b [<!x>]><a b='>'></a><1 >]>", kNodeDeclaration, 51, "",
                               false},
                      NodeCase{"<!ENTITY e \"a>b\">", kNodeDeclaration, 17, "", false},
                      NodeCase{"<!ATTLIST a b CDATA '>'>", kNodeDeclaration, 24, "", false},
                      NodeCase{"<!NOTATION n SYSTEM 'x'>", kNodeDeclaration, 24, "", false},
                      NodeCase{"   \t\r\n<a/>", kNodeWhitespace, 6, "", false},
                      NodeCase{"   x <a/>", kNodeText, 5, "", false},
                      NodeCase{"a>b", kNodeText, 2, "", false},
                      NodeCase{">", kNodeText, 1, "", false},
                      NodeCase{" text to the end", kNodeText, 16, "", false}));

// A malformed tag extends through the next '>' outside quotes, but stops before a '<' even within
// quotes: "<1 x='>' y>z" gives 11 and "<1 x='<a/>" gives 6, leaving "<a/>" to be read next. If the
// end of the text comes first, the unterminated message replaces the specific one, as "<1>"
// against "<1" shows. Unterminated nodes take all the remaining text. The letter case after "<!"
// and "<![" matters: "<!d>" is an error, whereas "<!D" counts as a doctype.
INSTANTIATE_TEST_SUITE_P(
    ErrorNodes, ReadNode,
    ::testing::Values(NodeCase{"<1>", kNodeError, 3, "Incorrect tag name character at offset 0", false},
                      NodeCase{"<1 x='>' y>z", kNodeError, 11, "Incorrect tag name character at offset 0", false},
                      NodeCase{"<1 x='<a/>", kNodeError, 6, "Incorrect tag name character at offset 0", false},
                      NodeCase{"<1<a/>", kNodeError, 2, "Incorrect tag name character at offset 0", false},
                      NodeCase{"<>", kNodeError, 2, "Incorrect tag name character at offset 0", false},
                      NodeCase{"<<a/>", kNodeError, 1, "Incorrect tag name character at offset 0", false},
                      NodeCase{"< a>", kNodeError, 4, "Incorrect tag name character at offset 0", false},
                      NodeCase{"<!x>", kNodeError, 4, "Incorrect ! tag at offset 0", false},
                      NodeCase{"<!d>", kNodeError, 4, "Incorrect ! tag at offset 0", false},
                      NodeCase{"<!-x>", kNodeError, 5, "Incorrect comment tag at offset 0", false},
                      NodeCase{"<![x>", kNodeError, 5, "Incorrect tag at offset 0", false},
                      NodeCase{"<![c>", kNodeError, 5, "Incorrect tag at offset 0", false},
                      NodeCase{"<", kNodeError, 1, "tag at offset 0 unterminated", false},
                      NodeCase{"<1", kNodeError, 2, "tag at offset 0 unterminated", false},
                      NodeCase{"<!", kNodeError, 2, "tag at offset 0 unterminated", false},
                      NodeCase{"<!-", kNodeError, 3, "tag at offset 0 unterminated", false},
                      NodeCase{"<![", kNodeError, 3, "tag at offset 0 unterminated", false},
                      NodeCase{"<!x 'a<'", kNodeError, 6, "Incorrect ! tag at offset 0", false},
                      NodeCase{"<!x 'a>", kNodeError, 7, "tag at offset 0 unterminated", false},
                      NodeCase{"<a", kNodeError, 2, "Element tag at offset 0 unterminated", false},
                      NodeCase{"<a x='>'", kNodeError, 8, "Element tag at offset 0 unterminated", false},
                      NodeCase{"<a x='>", kNodeError, 7, "Element tag at offset 0 unterminated", false},
                      NodeCase{"</", kNodeError, 2, "Element end tag at offset 0 unterminated", false},
                      NodeCase{"</a", kNodeError, 3, "Element end tag at offset 0 unterminated", false},
                      NodeCase{"<?pi ?", kNodeError, 6, "Processing instruction at offset 0 unterminated", false},
                      NodeCase{"<!-- x -- >", kNodeError, 11, "Comment at offset 0 unterminated", false},
                      NodeCase{"<![CDATA[x]>", kNodeError, 12, "CDATA Section at offset 0 unterminated", false},
                      NodeCase{"<!D", kNodeError, 3, "Doctype at offset 0 unterminated", false},
                      NodeCase{"<!DOCTYPE a [<!ENTITY e 'x>", kNodeError, 27, "Doctype at offset 0 unterminated",
                               false},
                      NodeCase{"<!DOCTYPE a [<!-- ]> -->", kNodeError, 24, "Doctype at offset 0 unterminated",
                               false},
                      NodeCase{"<!DOCTYPE a [<!DOCTYPE b>]", kNodeError, 26, "Doctype at offset 0 unterminated",
                               false},
                      NodeCase{"<!ENTITY e 'x>'", kNodeError, 15, "Doctype at offset 0 unterminated", false}));

// The nodes lie at 5, 8 and 12, so each error also has to leave the position at the start of the
// next node for the following offset to be right.
TEST(ReadNodeAt, OffsetsInErrorTextsAreThoseOfTheNode) {
    const std::string text = "abcde<1><!x><a";
    ScanPosition position = positionAt(text, 5);
    TagStackEntry entry;
    EXPECT_EQ(readNode(position, entry), kNodeError);
    EXPECT_EQ(entry.text, "Incorrect tag name character at offset 5");
    EXPECT_EQ(readNode(position, entry), kNodeError);
    EXPECT_EQ(entry.text, "Incorrect ! tag at offset 8");
    EXPECT_EQ(readNode(position, entry), kNodeError);
    EXPECT_EQ(entry.text, "Element tag at offset 12 unterminated");
    EXPECT_EQ(entry.start, 12);
    EXPECT_EQ(entry.length, 2);
}

TEST(ReadNodeAt, EndTagLeavesTheSpanOfItsName) {
    const std::string text = "<a></VipMsg\t >";
    ScanPosition position = positionAt(text, 3);
    TagStackEntry entry;
    EXPECT_EQ(readNode(position, entry), kNodeEndTag);
    // Both ends are inclusive offsets into the whole text: "VipMsg" occupies 5 to 10, without the
    // tab and space before '>'.
    EXPECT_EQ(position.spanStart, 5);
    EXPECT_EQ(position.spanEnd, 10);
    EXPECT_EQ(entry.length, 11);

    const std::string empty = "</>";
    position = positionAt(empty, 0);
    EXPECT_EQ(readNode(position, entry), kNodeEndTag);
    // As the end is inclusive, equal ends would mean a one-character name; an empty name therefore
    // has its end below its start.
    EXPECT_LT(position.spanEnd, position.spanStart);
}

TEST(ReadNodeAt, EndOfTextRepeatsWithoutMoving) {
    const std::string text = "<a/>";
    ScanPosition position = positionAt(text, 0);
    TagStackEntry entry;
    EXPECT_EQ(readNode(position, entry), kNodeStartTag);
    // The entry is reused after the start tag, whose start was 0 and length 4, so these checks
    // also show that both are rewritten at the end of the text.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(readNode(position, entry), kNodeEndOfText);
        EXPECT_EQ(position.next, 4);
        EXPECT_EQ(entry.start, 4);
        EXPECT_EQ(entry.length, 0);
    }
}

// The scanner never looks past the given length, even when the buffer goes on.
TEST(ReadNodeAt, StopsAtTheGivenLength) {
    const std::string text = "<a x='1'>";
    // Length 7 cuts the 9-character text after "<a x='1", with the quote still open; the closing
    // quote and '>' at 7 and 8 must have no effect.
    ScanPosition position{text.data(), 7, 0, -1, 0};
    TagStackEntry entry;
    EXPECT_EQ(readNode(position, entry), kNodeError);
    EXPECT_EQ(entry.text, "Element tag at offset 0 unterminated");
    EXPECT_EQ(entry.length, 7);
    EXPECT_EQ(position.next, 7);
}

// A whole message as the parse sees it: every node with its kind, start and length, covering the text.
TEST(ReadNodeAt, NodesOfAMessageCoverTheText) {
    const std::string text =
        "<?xml version=\"1.0\"?>\r\n<VipMsg Command=\"VIPRoomStatus\" Sequence=\"3\">\r\n"
        "  <!-- room -->x<VipData Field=\"RoomNumber\" Value=\"301\"/></VipMsg>";
    struct Expected {
        int32_t kind, start, length;
    };
    // Each start is the previous start plus length, for example 23 + 45 = 68, so there are no gaps
    // or overlaps. Changing the message shifts the starts of all later rows.
    const std::vector<Expected> expected = {
        {kNodeProcessingInstruction, 0, 21}, {kNodeWhitespace, 21, 2}, {kNodeStartTag, 23, 45},
        {kNodeWhitespace, 68, 4},            {kNodeComment, 72, 13},   {kNodeText, 85, 1},
        {kNodeStartTag, 86, 41},             {kNodeEndTag, 127, 9},    {kNodeEndOfText, 136, 0},
    };
    ScanPosition position = positionAt(text, 0);
    TagStackEntry entry;
    for (const Expected &e : expected) {
        // EXPECT lets the loop go on after a mismatch, so one wrong length can make the following
        // rows fail too; the first reported offset is the one to look at.
        EXPECT_EQ(readNode(position, entry), e.kind) << "at " << e.start;
        EXPECT_EQ(entry.start, e.start);
        EXPECT_EQ(entry.length, e.length) << "at " << e.start;
    }
    EXPECT_EQ(position.next, static_cast<int32_t>(text.size()));
}

}  // namespace
}  // namespace roomlink
