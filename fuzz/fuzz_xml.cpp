// Fuzz target of the XML engine. The input up to its first zero byte is the document (the engine copies no
// further); the bytes after it, or the document itself when there are none, drive a walk with every cursor
// operation. Each input is checked against a literal model of the element pass, and invariants of the
// scanner, the index and the cursor are checked after every step.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "link/message_fields.h"
#include "xml/xml_document.h"
#include "xml_reference.h"

namespace roomlink::fuzzing {
namespace {

// Aborting is what makes the fuzzer keep the input as a failing one; the two numbers are whatever
// the check found useful, often an offset or a record index.
[[noreturn]] void fail(const char *what, int32_t a = 0, int32_t b = 0) {
    std::fprintf(stderr, "invariant broken: %s (%d, %d)\n", what, a, b);
    std::abort();
}

void check(bool ok, const char *what, int32_t a = 0, int32_t b = 0) {
    if (!ok) fail(what, a, b);
}

// Both tag lengths are packed into one field, the start tag's in the low bits and the end tag's
// above them.
int32_t startTagOf(const ElementRecord &r) { return r.tagLengths & kStartTagLengthMask; }
int32_t endTagOf(const ElementRecord &r) {
    // The cast to unsigned makes the shift bring in zeros, so a large end tag length that reaches
    // the top bit does not come out negative.
    return static_cast<int32_t>(static_cast<uint32_t>(r.tagLengths) >> kEndTagLengthShift);
}

// The scanner's nodes follow each other without gaps and cover the text; one record per start tag.
void checkScanner(std::string_view text, int32_t records) {
    ScanPosition position{text.data(), static_cast<int32_t>(text.size()), 0, -1, 0};
    TagStackEntry entry;
    int32_t expectedStart = 0;
    int32_t startTags = 0;
    for (;;) {
        const int32_t kind = readNode(position, entry);
        check(entry.start == expectedStart, "node starts where the last ended", entry.start, expectedStart);
        // The reference reads from the expected offset and the text alone, so a wrong state
        // carried inside the scanner's position shows up as a difference here.
        const ReferenceNode expected = referenceReadNode(text, expectedStart);
        check(kind == expected.kind && entry.length == expected.length, "node as read byte by byte", kind,
              entry.length);
        check(entry.emptyElement == expected.emptyElement, "empty-element mark as read byte by byte", expectedStart);
        // The text is compared for these two kinds only; for the others the reference leaves its
        // own text empty.
        if (kind == kNodeStartTag || kind == kNodeError) check(entry.text == expected.text, "node text", expectedStart);
        if (kind == kNodeEndTag) {
            check(position.spanStart == expected.nameFirst && position.spanEnd == expected.nameLast, "end tag name");
        }
        if (kind == kNodeEndOfText) {
            check(entry.length == 0 && expectedStart == static_cast<int32_t>(text.size()), "end of text");
            // Reading once more at the end must give the end again and must not move the position.
            check(readNode(position, entry) == kNodeEndOfText && position.next == expectedStart, "end repeats");
            break;
        }
        // A node of at least one byte is what guarantees that this loop, and a parser built on the
        // scanner, comes to an end.
        check(entry.length >= 1 && position.next == entry.start + entry.length, "node length", entry.length);
        check(position.next <= static_cast<int32_t>(text.size()), "node inside the text");
        switch (kind) {
            case kNodeStartTag:
                ++startTags;
                check(!entry.text.empty() && text.substr(static_cast<size_t>(entry.start) + 1, entry.text.size()) ==
                                                 entry.text,
                      "start tag name");
                check(text[static_cast<size_t>(position.next) - 1] == '>', "start tag ends at >");
                break;
            case kNodeEndTag:
                // The name begins after "</" and spanEnd is its last byte, inclusive. For "</>" at
                // offset 0 the span is 2 to 1, which is how an empty name looks, and next is 3.
                check(position.spanStart == entry.start + 2 && position.spanEnd < position.next, "end tag span");
                check(text[static_cast<size_t>(position.next) - 1] == '>', "end tag ends at >");
                break;
            case kNodeError:
                check(!entry.text.empty(), "error node has a text");
                break;
            case kNodeText:
            case kNodeWhitespace:
            case kNodeCData:
            case kNodeProcessingInstruction:
            case kNodeComment:
            case kNodeDeclaration:
                break;
            default:
                fail("node kind", kind);
        }
        expectedStart = position.next;
    }
    // Record 0 stands for the document and has no start tag, hence the minus one.
    check(startTags == records - 1, "one record per start tag", startTags, records);
}

// Compares the whole result of the parse with the model's: error text, verdict, and each record
// field by field. The record count is checked before the loop, so the same index is valid on both
// sides.
void compareWithReference(const XmlDocument &doc, std::string_view text, bool verdict) {
    const ReferenceParse expected = referenceParse(text);
    check(doc.errorText == expected.errorText, "error text as the model gives it");
    check(verdict == expected.verdict, "verdict as the model gives it");
    check(doc.nextFree == static_cast<int32_t>(expected.records.size()), "record count", doc.nextFree);
    for (int32_t i = 0; i < doc.nextFree; ++i) {
        const ElementRecord &r = elementRecord(doc, i);
        const ReferenceRecord &e = expected.records[static_cast<size_t>(i)];
        check(r.start == e.start && r.length == e.length, "record span", i);
        // The model keeps full lengths while the index stores them saturated, so the model's are
        // cut here: an end tag of 2000 bytes must be stored as 1023.
        check(startTagOf(r) == std::min(e.startTag, kStartTagLengthMask) && endTagOf(r) == std::min(e.endTag, 1023),
              "record tag lengths", i);
        // Depth and marks share one field; the bits outside the depth mask must be exactly the
        // model's marks, so a stray bit fails too.
        check((r.depthAndMarks & kDepthMask) == e.depth && (r.depthAndMarks & ~kDepthMask) == e.marks,
              "record depth and marks", i);
        check(r.parent == e.parent && r.firstChild == e.firstChild && r.nextSibling == e.next &&
                  r.previousSibling == e.previous,
              "record links", i);
    }
}

// Every record lies inside the text, every link inside the index, and the links form one consistent tree.
void checkIndex(const XmlDocument &doc) {
    const auto length = static_cast<int32_t>(doc.text.size());
    const int32_t count = doc.nextFree;
    check(count >= 1 && count <= doc.index.capacity, "record count inside the capacity", count);
    // The document record spans the whole text, has no tags and can carry the two error marks but
    // no others.
    const ElementRecord &document = elementRecord(doc, 0);
    check(document.start == 0 && document.length == length && document.tagLengths == 0, "document record");
    check((document.depthAndMarks & ~(kMarkDocumentError | kMarkErrorInside)) == 0, "document marks");
    // Index 0 doubles as "no link", which works because the document is nobody's child or sibling.
    check(document.parent == 0 && document.nextSibling == 0, "document links");
    auto inIndex = [count](int32_t i) { return i >= 0 && i < count; };
    int32_t linked = 0;
    for (int32_t i = 0; i < count; ++i) {
        const ElementRecord &r = elementRecord(doc, i);
        check(inIndex(r.parent) && inIndex(r.firstChild) && inIndex(r.nextSibling) && inIndex(r.previousSibling),
              "links inside the index", i);
        if (i > 0) {
            check(r.start >= 0 && r.length >= 1 && r.start + r.length <= length, "record inside the text", i);
            check(doc.text[static_cast<size_t>(r.start)] == '<', "record starts at <", i);
            check(startTagOf(r) + endTagOf(r) <= r.length, "tag lengths inside the record", i);
            check((r.depthAndMarks & kMarkDocumentError) == 0, "document mark on an element", i);
            // Records are numbered in the order of their start tags, so a parent has a lower
            // number and a first child or next sibling a higher one. Strictly rising links also
            // rule out a cycle.
            check(r.parent < i && (r.firstChild == 0 || r.firstChild > i) && (r.nextSibling == 0 || r.nextSibling > i),
                  "links follow document order", i);
            // A length equal to the mask may have been cut, so it does not tell where the tag ends
            // and the byte is left unchecked.
            if (startTagOf(r) < kStartTagLengthMask) {
                check(doc.text[static_cast<size_t>(r.start + startTagOf(r)) - 1] == '>', "start tag ends at >", i);
            }
            if (endTagOf(r) > 0) check(doc.text[static_cast<size_t>(r.start + r.length) - 1] == '>', "end at >", i);
            // An element without an end tag holds just its start tag; what seemed to be its
            // children has been moved up to its parent.
            if (r.depthAndMarks & kMarkNeverEnded) {
                check(endTagOf(r) == 0 && r.firstChild == 0, "never ended: no end tag and no children", i);
            }
        }
        if (r.firstChild == 0) continue;
        // A first child has no sibling before it, so its previousSibling holds the last child
        // instead. The chain below must end at that one.
        const int32_t last = elementRecord(doc, r.firstChild).previousSibling;
        int32_t previous = 0;
        int32_t steps = 0;
        for (int32_t c = r.firstChild; c != 0; c = elementRecord(doc, c).nextSibling) {
            const ElementRecord &child = elementRecord(doc, c);
            // Counting the steps stops the loop with a failure, instead of running on, if the
            // chain is broken.
            check(++steps < count, "sibling chain ends", i);
            check(child.parent == i, "child's parent", c, i);
            check(((child.depthAndMarks & kMarkFirstChild) != 0) == (previous == 0), "first-child mark", c);
            if (previous != 0) check(child.previousSibling == previous, "previous sibling", c);
            if (child.nextSibling == 0) check(c == last, "first child names the last", c, last);
            const int32_t parentDepth = r.depthAndMarks & kDepthMask;
            // The depth may exceed the parent's by more than one, since it is fixed when the start
            // tag is read. In <a><b><c/></a>, b is never ended and c moves under a, yet c keeps
            // depth 2 where a has 0. The minimum allows for depths that were cut at the mask.
            if (i > 0) check((child.depthAndMarks & kDepthMask) >= std::min(parentDepth + 1, kDepthMask), "depth", c);
            previous = c;
            ++linked;
        }
    }
    // Each child was seen to name the list's owner as its parent, so no element can be in two
    // lists; a total of count - 1 then means that none is missing.
    check(linked == count - 1, "every element in exactly one child list", linked, count);
}

// The cursor is three record numbers, with 0 for "none" in current and child. Each one set must
// lie directly below the one before it, which the cursor's moves rely on.
void checkCursor(const XmlDocument &doc) {
    const int32_t count = doc.nextFree;
    check(doc.parent >= 0 && doc.parent < count && doc.current >= 0 && doc.current < count && doc.child >= 0 &&
              doc.child < count,
          "cursor inside the index");
    if (doc.current != 0) check(elementRecord(doc, doc.current).parent == doc.parent, "current on its level");
    if (doc.child != 0) check(elementRecord(doc, doc.child).parent == doc.current, "child of the current");
}

// Hands out the bytes that steer the walk. Past the end it gives zeros, so an operation begun on
// the last byte still gets the rest of its operands.
class Script {
public:
    explicit Script(std::string_view bytes) : bytes_(bytes) {}
    bool more() const { return at_ < bytes_.size(); }
    uint8_t next() { return at_ < bytes_.size() ? static_cast<uint8_t>(bytes_[at_++]) : 0; }

private:
    std::string_view bytes_;
    size_t at_ = 0;
};

// The null entry and the empty string are separate cases for the engine's name arguments. The
// others include a prefix of a name in the list, a longer one beginning like it, and one with a
// space inside.
const char *const kNames[] = {nullptr,    "",         "VipMsg",        "VipData", "Field", "Value", "Command",
                              "Sequence", "Type",     "VipData Field", "a",       "x",     "Vip",   "VipMsgX"};
constexpr int32_t kFixedNames = sizeof kNames / sizeof kNames[0];

// A name to look for: a fixed one, or a token read from the text at a record's start (an element name, or
// with a following byte of the name rule), or a piece of the text itself.
std::string pickName(const XmlDocument &doc, uint8_t choice, uint8_t detail, bool &absent) {
    // A std::string cannot be null, so this flag tells the caller to pass a null pointer rather
    // than an empty name.
    absent = false;
    if (choice < kFixedNames) {
        absent = kNames[choice] == nullptr;
        return absent ? std::string() : std::string(kNames[choice]);
    }
    const auto length = static_cast<int32_t>(doc.text.size());
    if (length == 0) return "a";
    ScanPosition position{doc.text.data(), length, 0, -1, 0};
    // Odd choices start just after a record's "<", where the element name is. Even ones start at a
    // proportional offset that may fall anywhere, even inside a name: detail 128 in a text of 100
    // bytes gives 50.
    if (choice & 1) {
        position.next = elementRecord(doc, detail % doc.nextFree).start + 1;
        if (position.next > length) position.next = length;
    } else {
        position.next = (detail * length) / 256;
    }
    // The caller passes a choice below 64, so at most one token is skipped, for 32 to 63; from a
    // record's start that moves past the element name.
    for (uint8_t skip = static_cast<uint8_t>(choice >> 5); skip > 0; --skip) readNameToken(position);
    if (!readNameToken(position)) return "a";
    std::string name = doc.text.substr(static_cast<size_t>(position.spanStart),
                                       static_cast<size_t>(position.spanEnd - position.spanStart + 1));
    // Appends one of the bytes treated specially by the name rule: detail 6 takes the one at
    // position 1 and turns VipMsg into "VipMsg=".
    if (choice & 2) name += " =/[]"[detail % 5];
    return name;
}

// Reads one attribute of the current element through several readers and requires the same value
// from each. The name may be null, empty or contain bytes that no real attribute name has.
void checkAttribute(const XmlDocument &doc, const char *name) {
    const std::string value = getAttribute(doc, name);
    // Starting with old content shows whether a reader that finds nothing empties the target or
    // wrongly leaves it.
    std::string into = "stale";
    getAttributeInto(doc, name, into);
    check(value == into, "both attribute readers agree");
    std::string decoded = "stale";
    check(attributeView(doc, doc.current, name, nameLengthOf(name), decoded) == value, "the view reader agrees");
    // A name with no byte that ends a name or opens a value, read as a literal name is, agrees too.
    if (name && *name && std::strpbrk(name, "=>/?\"' \t\r\n") == nullptr) {
        decoded = "stale";
        check(plainAttributeView(doc, doc.current, name, nameLengthOf(name), decoded) == value,
              "the plain-name reader agrees");
    }
    // The reader of an element's tag agrees with the general scan from the byte after its "<".
    if (doc.current != 0 && name) {
        // The general scan starts from a fresh position, so it cannot profit from anything
        // remembered about the tag.
        ScanPosition position{doc.text.data(), static_cast<int32_t>(doc.text.size()), 0, -1,
                              elementRecord(doc, doc.current).start + 1};
        const std::string general =
            findAttribute(position, name) ? decodeEntities(position.text, position.spanStart, position.spanEnd) : "";
        check(value == general, "attribute as the general scan reads it");
    }
    if (doc.current == 0) {
        check(value.empty(), "no attribute without a current element");
        return;
    }
    const ElementRecord &r = elementRecord(doc, doc.current);
    // The value may run past the tag's end when quotes are unbalanced, so the bound that holds
    // generally is the rest of the text.
    check(static_cast<int64_t>(value.size()) < static_cast<int64_t>(doc.text.size()) - r.start,
          "attribute value inside the text after the tag's <");
    const int32_t startTag = startTagOf(r);
    const std::string_view tag(doc.text.data() + r.start, static_cast<size_t>(startTag));
    // Without quotes in the tag, scanner and attribute reader end the tag at the same ">".
    if (startTag < kStartTagLengthMask && tag.find_first_of("\"'") == std::string_view::npos) {
        check(static_cast<int32_t>(value.size()) < startTag, "attribute value inside its tag");
    }
}

// Every element's attributes read for names taken from its own tag and a few fixed ones, in an order that
// revisits elements, each answer compared with the general scan: what one lookup on an element remembers must
// not change the next one's answer, on this element or another, in this document or the one parsed after it.
void sweepAttributes(XmlDocument &doc, uint8_t seed) {
    const auto length = static_cast<int32_t>(doc.text.size());
    // The document record is left out. With no elements the count is 0 and the loop does not run,
    // so the remainder below is never taken by zero.
    const int32_t elements = std::min(doc.nextFree - 1, 48);
    // Two rounds. With 5 elements and seed 2 the first visits 1, 2, 3, 4, 5 and the second, with
    // stride 3, visits 3, 1, 4, 2, 5.
    for (int32_t k = 0; k < elements * 2; ++k) {
        // Forwards, then backwards with a stride, so that consecutive elements differ and recur.
        const int32_t i = k < elements ? 1 + k : 1 + ((k - elements) * (seed | 1) + seed) % elements;
        // The cursor is set directly instead of being walked there; taking parent from the record
        // keeps current on its own level, and 0 means that no child is chosen yet.
        doc.parent = elementRecord(doc, i).parent;
        doc.current = i;
        doc.child = 0;
        std::string names[12];
        int32_t count = 0;
        ScanPosition position{doc.text.data(), length, 0, -1, elementRecord(doc, i).start + 1};
        // At most nine names come from the text, which leaves room in the array of twelve for the
        // three added after the loop.
        while (count < 9 && readNameToken(position)) {
            names[count++] = doc.text.substr(static_cast<size_t>(position.spanStart),
                                             static_cast<size_t>(position.spanEnd - position.spanStart + 1));
            // A token beginning at ">" is still kept as a name to try, but nothing after the tag
            // is collected.
            if (doc.text[static_cast<size_t>(position.spanStart)] == '>') break;
        }
        // The second token with a space added; with fewer than two tokens a plain name takes its
        // place.
        const std::string prefixed = count > 1 ? names[1] + " " : std::string("Field");
        names[count++] = "Value";
        names[count++] = prefixed;
        names[count++] = "Field";
        // Each name is read once, starting at a different one: with 12 names and seed 5 the order
        // is 5 to 11, then 0 to 4.
        for (int32_t n = 0; n < count; ++n) {
            // Rotated by the seed so that the memo is met in every state of its filling.
            checkAttribute(doc, names[(n + seed) % count].c_str());
        }
    }
}

// The fields walk, from the cursor as it stands, reads what the cursor's own steps read and leaves the cursor
// where they leave it.
void checkFieldsWalk(XmlDocument &doc) {
    // Both walks have to begin at the same cursor, so it is saved before the steps move it.
    const int32_t parent = doc.parent, current = doc.current, child = doc.child;
    std::vector<std::string> stepped;
    std::string field, value;
    while (findChildElement(doc, "VipData")) {
        intoElement(doc);
        getAttributeInto(doc, "Field", field);
        getAttributeInto(doc, "Value", value);
        // Going back out restores the level on which the next search goes on.
        outOfElement(doc);
        // The zero byte between the two keeps "ab" with an empty value apart from "a" with the
        // value "b".
        stepped.push_back(field + '\0' + value);
    }
    // Taken before the cursor is put back, as the state that the fields walk must end in.
    const int32_t endParent = doc.parent, endCurrent = doc.current, endChild = doc.child;
    doc.parent = parent;
    doc.current = current;
    doc.child = child;
    std::vector<std::string> walked;
    forEachField(doc, [&walked](std::string_view f, std::string_view v) {
        walked.push_back(std::string(f) + '\0' + std::string(v));
    });
    check(walked == stepped, "the fields walk reads what the cursor's steps read");
    check(doc.parent == endParent && doc.current == endCurrent && doc.child == endChild,
          "the fields walk leaves the cursor where the steps leave it");
}

// Interprets the script as cursor operations, at most 200 of them. A step takes three bytes, one
// for the operation and two for the name, and some operations take two more.
void walk(XmlDocument &doc, Script script) {
    const auto length = static_cast<int32_t>(doc.text.size());
    for (int32_t step = 0; step < 200 && script.more(); ++step) {
        const uint8_t op = script.next();
        bool absent = false;
        const std::string name = pickName(doc, script.next() % 64, script.next(), absent);
        const char *nameArg = absent ? nullptr : name.c_str();
        switch (op % 9) {
            case 0: {
                const int32_t before = doc.current;
                const bool found = findElement(doc, nameArg);
                if (!found) check(doc.current == before, "a failed find leaves the cursor");
                break;
            }
            case 1:
                findChildElement(doc, nameArg);
                break;
            case 2: {
                const bool had = doc.current != 0;
                check(intoElement(doc) == had, "into needs a current element");
                break;
            }
            case 3: {
                const bool had = doc.parent != 0;
                check(outOfElement(doc) == had, "out needs a level below the top");
                break;
            }
            case 4:
            case 5:
                checkAttribute(doc, nameArg);
                break;
            case 6: {
                // The remainder keeps the level inside the index. The search begins either at the
                // start of that level or after its first child, which is 0 again when there is
                // none.
                const int32_t levelParent = script.next() % doc.nextFree;
                const int32_t after = script.next() % 2 ? elementRecord(doc, levelParent).firstChild : 0;
                const int32_t found = findSiblingElement(doc, levelParent, after, nameArg);
                check(found >= 0 && found < doc.nextFree, "sibling search inside the index", found);
                break;
            }
            case 7: {
                if (length == 0) break;
                // The range starts inside the text but may end before it starts: first 10 and a
                // byte of 3 give last 5, a range that must decode to nothing.
                const int32_t first = (script.next() * length) / 256;
                const int32_t last = std::min(length - 1, first + script.next() - 8);
                const std::string decoded = decodeEntities(doc.text.data(), first, last);
                check(static_cast<int32_t>(decoded.size()) <= std::max(0, last - first + 1), "decoded not longer");
                break;
            }
            case 8:
                checkFieldsWalk(doc);
                break;
        }
        // Checked after each step, because the next operation indexes records with the cursor's
        // numbers.
        checkCursor(doc);
    }
}

}  // namespace
}  // namespace roomlink::fuzzing

// The order matters: the index is proved consistent before the walks follow its links, and the
// record count is compared with the model's before the scanner check uses it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace roomlink;
    using namespace roomlink::fuzzing;
    const char *bytes = reinterpret_cast<const char *>(data);
    // strnlen stops at size when there is no zero byte, as the fuzzer's input is not terminated.
    const size_t textLength = strnlen(bytes, size);
    const std::string_view text(bytes, textLength);
    // With the input "<a/>", a zero and three more bytes, those three are the script. A zero as
    // the last byte gives an empty script, so no step is walked.
    const std::string_view script = textLength < size ? std::string_view(bytes + textLength + 1, size - textLength - 1)
                                                      : text;

    XmlDocument doc;
    const bool verdict = setDocument(doc, text);
    check(doc.text == text, "the document holds the text up to the first zero");
    check(verdict == doc.errorText.empty(), "verdict false exactly when there is an error text");
    check(verdict == isWellFormed(doc), "verdict is the well-formedness");
    checkIndex(doc);
    compareWithReference(doc, text, verdict);
    checkScanner(text, doc.nextFree);

    // A document reused across inputs gives the same index as a new one.
    static XmlDocument reused;
    check(setDocument(reused, text) == verdict && reused.errorText == doc.errorText &&
              reused.nextFree == doc.nextFree,
          "reused document parses the same");
    // The record counts were found equal just above, so each number exists in both documents.
    // Comparing the bytes covers every field at once.
    for (int32_t i = 0; i < doc.nextFree; ++i) {
        check(std::memcmp(&elementRecord(doc, i), &elementRecord(reused, i), sizeof(ElementRecord)) == 0,
              "reused document record", i);
    }

    walk(doc, Script(script));
    // An empty script gives seed 0. The second sweep uses the next seed, with 255 wrapping to 0,
    // so it meets the elements and names in another order.
    const uint8_t seed = script.empty() ? 0 : static_cast<uint8_t>(script[0]);
    sweepAttributes(doc, seed);
    // The reused document read the last input's tags; this parse must have made it forget them.
    sweepAttributes(reused, static_cast<uint8_t>(seed + 1));
    return 0;
}
