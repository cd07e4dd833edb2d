// The XML document engine: a received message parsed once into a flat index of element records, walked
// with a small cursor, attributes read from the text on demand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "xml/names.h"

namespace roomlink {

// Node kinds reported by the scanner.
enum NodeKind : int32_t {
    kNodeEndOfText = -2,
    kNodeError = -1,
    kNodeEndTag = 0,
    kNodeStartTag = 1,
    kNodeText = 2,
    kNodeWhitespace = 4,
    kNodeCData = 8,
    kNodeProcessingInstruction = 16,
    kNodeComment = 32,
    kNodeDeclaration = 64,
};

// A position in the document text: the last span read (inclusive offsets; end < start is empty) and the
// offset at which the next read begins.
struct ScanPosition {
    const char *text = nullptr;
    int32_t length = 0;
    int32_t spanStart = 0;
    int32_t spanEnd = -1;
    int32_t next = 0;
};

// One entry of the parse's stack of open start tags, filled by readNode.
struct TagStackEntry {
    int32_t kind = kNodeEndOfText;
    int32_t start = 0;
    int32_t length = 0;
    bool emptyElement = false;
    std::string text;  // element name for a start tag, error text for an error node
    // The start tag's name as a span of the text, so the parse compares end tags without copying names.
    int32_t nameStart = 0;
    int32_t nameLength = 0;
    int32_t record = 0;  // the open element's record while the entry is on the stack
    // Just after the start tag's name when that name contains no byte that ends an attribute or name token
    // early, so the name is the same by every rule that reads it; 0 otherwise.
    int32_t plainNameEnd = 0;
};

// Marks in ElementRecord::depthAndMarks.
constexpr int32_t kDepthMask = 0xFFFF;
constexpr int32_t kMarkFirstChild = 0x80000;
constexpr int32_t kMarkNeverEnded = 0x100000;
constexpr int32_t kMarkErrorInside = 0x200000;
constexpr int32_t kMarkDocumentError = 0x800000;
// ElementRecord::tagLengths: low 22 bits start-tag length, high 10 bits end-tag length.
constexpr int32_t kStartTagLengthMask = 0x3FFFFF;
constexpr int32_t kEndTagLengthShift = 22;

struct ElementRecord {
    int32_t start;
    int32_t length;
    int32_t tagLengths;
    int32_t depthAndMarks;
    int32_t parent;
    int32_t firstChild;
    int32_t nextSibling;
    int32_t previousSibling;  // the first child holds the index of the last child here
};

// Records in segments of 65536; record i lies in segment i >> 16 at slot i & 0xFFFF.
struct ElementIndex {
    ElementRecord **segments = nullptr;
    int32_t capacity = 0;      // records allocated
    int32_t segmentSlots = 0;  // size of the segment table
};

// The leading name="value" pairs of one start tag (blanks around the "=" allowed), as the attribute reader
// stepped over them: a second lookup
// on the same element starts where the first stopped instead of at the tag's "<".
struct AttributeMemo {
    static constexpr int32_t kPairs = 8;
    struct Pair {
        int32_t nameFirst;
        int32_t nameEnd;     // just after the name
        int32_t valueFirst;  // just after the opening quote
        int32_t valueClose;  // the closing quote
        bool hasReference;   // an "&" lies in the value, so it goes through the
                             // decoder
    };
    int32_t element = 0;        // the record whose tag is held; 0 when none
    int32_t count = 0;          // pairs held, in tag order
    int32_t resume = 0;         // where stepping goes on after the pairs held
    bool nameSkipped = false;   // the element name lies before resume
    bool pairsEnded = false;    // at resume stands something other than a pair: the token scan takes over
    Pair pairs[kPairs];
};

struct XmlDocument {
    XmlDocument();
    ~XmlDocument();
    XmlDocument(const XmlDocument &) = delete;
    XmlDocument &operator=(const XmlDocument &) = delete;

    std::string text;       // the engine's own copy
    std::string errorText;  // first error of the last parse, or empty
    int32_t parent = 0;
    int32_t current = 0;
    int32_t child = 0;
    int32_t nextFree = 0;
    ElementIndex index;
    // Per record, the start tag's plainNameEnd from the parse: navigation and the attribute reader compare
    // and skip such a name without re-reading it. Grows with the index and is never shrunk.
    std::vector<int32_t> nameEnds;
    std::vector<TagStackEntry> tagStack;  // kept between parses so that a reused
                                          // document allocates nothing
    mutable AttributeMemo attributeMemo;  // reset by every parse
};

// Copies the text up to its first zero byte (none when absent) and parses it. Returns the verdict.
bool setDocument(XmlDocument &doc, const char *text);
bool setDocument(XmlDocument &doc, std::string_view text);
// Parses what the caller has written into doc.text, cut as setDocument cuts its copy. Returns the verdict.
bool parseOwnText(XmlDocument &doc);
bool isWellFormed(const XmlDocument &doc);

// Cursor operations; names are zero-terminated and may be absent. The forms with a length take the name's
// length as measured by the inline forms below, so that a literal name is measured when it is compiled.
bool findElement(XmlDocument &doc, const char *name, size_t nameLength);
inline bool findChildElement(XmlDocument &doc, const char *name,
                             size_t nameLength);  // inline, below
// intoElement and outOfElement are inline too, below. The decoded value of an attribute of the current
// element; empty when it cannot be read.
std::string getAttribute(const XmlDocument &doc, const char *name);
// The same into a caller's buffer, so a walk reuses one allocation.
void getAttributeInto(const XmlDocument &doc, const char *name, size_t nameLength, std::string &out);
// An attribute of the given element, as a view: into the document's text when the value holds no reference,
// else into `decoded`, which the decoder fills. The view lasts until the next parse of the document or the
// next use of `decoded`. The same value getAttributeInto gives with the cursor on that element.
std::string_view attributeView(const XmlDocument &doc, int32_t element, const char *name, size_t nameLength,
                               std::string &decoded);

inline size_t nameLengthOf(const char *name) { return name ? std::strlen(name) : 0; }
inline bool findElement(XmlDocument &doc, const char *name) { return findElement(doc, name, nameLengthOf(name)); }
inline bool findChildElement(XmlDocument &doc, const char *name) {
    return findChildElement(doc, name, nameLengthOf(name));
}
inline void getAttributeInto(const XmlDocument &doc, const char *name, std::string &out) {
    getAttributeInto(doc, name, nameLengthOf(name), out);
}
// The same for a name known to hold no byte that ends an attribute name or opens a value, so that the lookup
// can compare it at a pair's start in one step instead of reading the pair's name to its end first.
std::string_view plainAttributeView(const XmlDocument &doc, int32_t element, const char *name, size_t nameLength,
                                    std::string &decoded);

// A literal attribute name, measured and classified when it is compiled.
struct AttributeName {
    template <size_t N>
    consteval AttributeName(const char (&literal)[N]) : text(literal), length(N - 1), plain(N > 1) {
        for (size_t i = 0; i + 1 < N; ++i) {
            const char c = literal[i];
            if (xml::hasClass(c, xml::kAttributeEnd | xml::kWhitespace) || c == '"' || c == '\'' || c == '\0')
                plain = false;
        }
    }
    const char *text;
    size_t length;
    bool plain;
};

inline std::string_view attributeView(const XmlDocument &doc, int32_t element, AttributeName name,
                                      std::string &decoded) {
    return name.plain ? plainAttributeView(doc, element, name.text, name.length, decoded)
                      : attributeView(doc, element, name.text, name.length, decoded);
}

// Record access (record 0 is the document record).
const ElementRecord &elementRecord(const XmlDocument &doc, int32_t index);

// Records in the first segment are taken without the index in the address, so the load can start early:
// messages fit in it.
inline const ElementRecord &recordAt(const XmlDocument &doc, int32_t index) {
    const ElementRecord *const *segments = doc.index.segments;
    if (index < 0x10000) [[likely]]
        return segments[0][index];
    return segments[index >> 16][index & 0xFFFF];
}

// The cursor's steps and the walk of one level, inline in every walk. The cursor keeps two links true: the
// current element's parent is the parent position, and the child's parent is the current element; a match on
// the current level or among the current element's children therefore leaves the positions above it as they
// are.

// The sibling search from candidate on (candidate included); out of line for the names the parse could not
// measure, and the child search of a cursor on no element yet.
int32_t siblingNamedFrom(const XmlDocument &doc, int32_t candidate, const char *name, size_t nameLength);
bool findChildOnEmptyLevel(XmlDocument &doc, const char *name, size_t nameLength);

// The next child of levelParent after `after` (its first child when 0) that has the name; 0 when none. With
// attributeView it walks a level without the cursor: the element in hand is a local value, where the cursor's
// steps write and read their positions through memory.
inline int32_t childElementNamed(const XmlDocument &doc, int32_t levelParent, int32_t after, const char *name,
                                 size_t nameLength) {
    int32_t candidate = after != 0 ? recordAt(doc, after).nextSibling : recordAt(doc, levelParent).firstChild;
    if (nameLength == 0) return candidate;
    const char *text = doc.text.data();
    const int32_t *nameEnds = doc.nameEnds.data();
    for (; candidate != 0; candidate = recordAt(doc, candidate).nextSibling) {
        const int32_t end = nameEnds[candidate];
        if (end == 0) return siblingNamedFrom(doc, candidate, name, nameLength);
        const int32_t first = recordAt(doc, candidate).start + 1;
        if (xml::nameMatches(text + first, end - first, name, nameLength)) return candidate;
    }
    return 0;
}

// The positions are read one at a time: each step writes them singly, and a read that took two at once could
// not take its value straight from those writes and would wait for them.
inline int32_t cursorPosition(const int32_t &position) { return *static_cast<const volatile int32_t *>(&position); }

inline int32_t childElementNamed(const XmlDocument &doc, int32_t levelParent, int32_t after, const char *name) {
    return childElementNamed(doc, levelParent, after, name, nameLengthOf(name));
}

inline bool findChildElement(XmlDocument &doc, const char *name, size_t nameLength) {
    const int32_t current = cursorPosition(doc.current);
    if (current == 0) return findChildOnEmptyLevel(doc, name, nameLength);
    const int32_t found = childElementNamed(doc, current, cursorPosition(doc.child), name, nameLength);
    if (found == 0) return false;
    doc.child = found;
    return true;
}

inline bool intoElement(XmlDocument &doc) {
    const int32_t current = cursorPosition(doc.current);
    if (current == 0) return false;
    const int32_t child = cursorPosition(doc.child);
    doc.parent = current;
    doc.current = child;
    doc.child = 0;
    return true;
}

inline bool outOfElement(XmlDocument &doc) {
    const int32_t parent = cursorPosition(doc.parent);
    if (parent == 0) return false;
    const int32_t current = cursorPosition(doc.current);
    doc.child = current;
    doc.current = parent;
    doc.parent = recordAt(doc, parent).parent;
    return true;
}

// Within the engine, exposed for tests.
bool parseDocument(XmlDocument &doc);
void growElementIndex(XmlDocument &doc, int32_t records);
int32_t parseElements(XmlDocument &doc, int32_t parentIndex, ScanPosition &position);
int32_t readNode(ScanPosition &position, TagStackEntry &entry);
int32_t findSiblingElement(const XmlDocument &doc, int32_t levelParent, int32_t after, const char *name);
int32_t findSiblingElement(const XmlDocument &doc, int32_t levelParent, int32_t after, const char *name,
                           size_t nameLength);
void skipWhitespace(ScanPosition &position);
bool readNameToken(ScanPosition &position);
bool findAttribute(ScanPosition &position, const char *name);
std::string decodeEntities(const char *text, int32_t first, int32_t last);
// The same into a caller's buffer (replacing its content).
void decodeEntitiesInto(const char *text, int32_t first, int32_t last, std::string &out);
// The same, the text readable up to `readable` (past the span): a run's end is then found without a byte loop.
void decodeEntitiesInto(const char *text, int32_t first, int32_t last, std::string &out, int32_t readable);

// Longest text a document holds: offsets are signed 32-bit, so a longer text is cut here.
constexpr int32_t kMaxDocumentLength = 0x7FFFFFF0;

}  // namespace roomlink
