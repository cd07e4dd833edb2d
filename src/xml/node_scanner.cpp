// The node scanner: reads one node of the text from the scan position and moves the position past it.
#include <cstring>
#include <string>

#include "xml/byte_search.h"
#include "xml/xml_internal.h"

namespace roomlink {

using namespace xml;

namespace {

constexpr int32_t kNotFound = -1;

// Offset of the first byte c at or after from, or kNotFound.
int32_t findByte(const char *text, int32_t from, int32_t length, char c) {
    const int32_t at = findByteFrom(text, from, length, c);
    return at < length ? at : kNotFound;
}

// The first ">" at or after from that is not inside quotes, or kNotFound.
int32_t findTagEnd(const char *text, int32_t from, int32_t length) {
    const int32_t at = findTagClose(text, from, length);
    return at < length ? at : kNotFound;
}

// The ">" that completes a marker such as "?>" or "-->": the bytes of tail must come right before it, and may
// lie before from (they may belong to the opening).
int32_t findMarkerEnd(const char *text, int32_t from, int32_t length, const char *tail, int32_t tailLength) {
    int32_t i = from;
    for (;;) {
        const int32_t gt = findByte(text, i, length, '>');
        if (gt == kNotFound) return kNotFound;
        if (std::memcmp(text + gt - tailLength, tail, static_cast<size_t>(tailLength)) == 0) return gt;
        i = gt + 1;
    }
}

// Where an error node ends, searching from from: at the next ">" outside quotes (included), or just before the
// next "<" (even one inside quotes). Returns the last offset of the node, or kNotFound at the end of the text.
int32_t findErrorEnd(const char *text, int32_t from, int32_t length) {
    int32_t i = from;
    while (i < length) {
        const char c = text[i];
        if (c == '>') return i;
        if (c == '<') return i - 1;
        if (c == '"' || c == '\'') {
            ++i;
            while (i < length && text[i] != c && text[i] != '<') ++i;
            if (i < length && text[i] == '<') return i - 1;
        }
        ++i;
    }
    return kNotFound;
}

// A document type declaration from the byte after "<!D": runs to the first ">" that closes no construct nested
// in it. Nested constructs end by their own rules and are never errors; a nested declaration of the same kind
// is counted instead of recursed into.
int32_t findDoctypeEnd(const char *text, int32_t from, int32_t length) {
    int32_t open = 1;
    int32_t i = from;
    while (i < length) {
        const char c = text[i];
        if (c == '>') {
            if (--open == 0) return i;
            ++i;
            continue;
        }
        if (c != '<') {
            ++i;
            continue;
        }
        if (i + 1 >= length) return kNotFound;
        const char c1 = text[i + 1];
        int32_t last;
        if (c1 == '?') {
            last = findMarkerEnd(text, i + 2, length, "?", 1);
        } else if (c1 == '/') {
            last = findByte(text, i + 2, length, '>');
        } else if (hasClass(c1, kNameStart)) {
            int32_t j = i + 2;
            while (j < length && !hasClass(text[j], kNameEnd)) ++j;
            last = findTagEnd(text, j, length);
        } else if (c1 == '!' && i + 2 < length) {
            const char c2 = text[i + 2];
            const bool hasC3 = i + 3 < length;
            if (c2 == '-' && hasC3 && text[i + 3] == '-') {
                last = findMarkerEnd(text, i + 4, length, "--", 2);
            } else if (c2 == '[' && hasC3 && text[i + 3] == 'C') {
                last = findMarkerEnd(text, i + 4, length, "]]", 2);
            } else if (c2 == 'D') {
                ++open;
                i += 3;
                continue;
            } else if (c2 == 'E' || c2 == 'A' || c2 == 'N') {
                last = findTagEnd(text, i + 3, length);
            } else {
                last = findErrorEnd(text, i + 2, length);
            }
        } else {
            last = findErrorEnd(text, i + 1, length);
        }
        if (last == kNotFound) return kNotFound;
        i = last + 1;
    }
    return kNotFound;
}

struct StartTag {
    int32_t nameEnd;       // just after the name, by the scanner's rule
    int32_t plainNameEnd;  // nameEnd when every rule reads the name alike, else 0
    int32_t last;          // the closing ">", or length when the text ends inside the tag
    bool emptyElement;
};

// The start tag whose "<" is at start and is followed by a name-start byte.
inline StartTag scanStartTag(const char *text, int32_t start, int32_t length) {
    StartTag tag;
    // One pass finds the name's end for every rule when the name holds none of their delimiters. Names are
    // short: a byte loop beats a vector search here.
    int32_t nameEnd = start + 2;
    while (nameEnd < length && !hasClass(text[nameEnd], kTokenEnd | kAttributeEnd)) ++nameEnd;
    if (nameEnd < length && hasClass(text[nameEnd], kNameEnd)) {
        tag.plainNameEnd = nameEnd;
    } else {
        tag.plainNameEnd = 0;
        nameEnd = findClass<kNameEnd>(text, nameEnd, length);
    }
    tag.nameEnd = nameEnd;
    tag.last = findTagClose(text, nameEnd, length);
    tag.emptyElement = false;
    if (tag.last < length && text[tag.last - 1] == '/') {
        const int32_t slash = tag.last - 1;
        tag.emptyElement = slash == nameEnd || hasClass(text[slash - 1], kWhitespace) || text[slash - 1] == '"' ||
                           text[slash - 1] == '\'';
    }
    return tag;
}

// "Incorrect %s at offset %d"
void setIncorrect(TagStackEntry &entry, const char *what) {
    entry.text.assign("Incorrect ").append(what).append(" at offset ").append(std::to_string(entry.start));
    entry.kind = kNodeError;
}

// "%s at offset %d unterminated"
void setUnterminated(TagStackEntry &entry, const char *what) {
    entry.text.assign(what).append(" at offset ").append(std::to_string(entry.start)).append(" unterminated");
    entry.kind = kNodeError;
}

const char *unterminatedName(int32_t kind) {
    switch (kind) {
        case kNodeStartTag: return "Element tag";
        case kNodeEndTag: return "Element end tag";
        case kNodeCData: return "CDATA Section";
        case kNodeProcessingInstruction: return "Processing instruction";
        case kNodeComment: return "Comment";
        case kNodeDeclaration: return "Doctype";
        default: return "tag";
    }
}

}  // namespace

int32_t xml::scanNode(ScanPosition &position, TagStackEntry &entry) {
    const char *text = position.text;
    const int32_t length = position.length;
    const int32_t start = position.next;
    entry.start = start;
    entry.emptyElement = false;
    if (start >= length) {
        entry.kind = kNodeEndOfText;
        entry.length = 0;
        return kNodeEndOfText;
    }

    int32_t last;  // offset of the node's last byte, kNotFound when the text ends inside it
    int32_t kind;
    const char *incorrect = nullptr;  // the error node's "Incorrect ..." subject
    if (text[start] != '<') {
        // Text or whitespace up to the next "<"; a ">" ends it too, and belongs to it.
        bool blank = true;
        int32_t i = start;
        while (i < length) {
            const char c = text[i];
            if (c == '<') break;
            if (!hasClass(c, kWhitespace)) blank = false;
            ++i;
            if (c == '>') break;
        }
        entry.kind = blank ? kNodeWhitespace : kNodeText;
        entry.length = i - start;
        position.next = i;
        return entry.kind;
    }

    if (start + 1 >= length) {
        kind = kNodeError;
        last = kNotFound;
    } else {
        const char c1 = text[start + 1];
        if (hasClass(c1, kNameStart)) {
            kind = kNodeStartTag;
            const StartTag tag = scanStartTag(text, start, length);
            entry.nameStart = start + 1;
            entry.nameLength = tag.nameEnd - start - 1;
            entry.plainNameEnd = tag.plainNameEnd;
            entry.emptyElement = tag.emptyElement;
            last = tag.last < length ? tag.last : kNotFound;
        } else if (c1 == '/') {
            kind = kNodeEndTag;
            const int32_t nameEnd = findClass<kNameEnd>(text, start + 2, length);
            position.spanStart = start + 2;
            position.spanEnd = nameEnd - 1;
            last = findByte(text, nameEnd, length, '>');
        } else if (c1 == '?') {
            kind = kNodeProcessingInstruction;
            last = findMarkerEnd(text, start + 2, length, "?", 1);
        } else if (c1 == '!') {
            const char c2 = start + 2 < length ? text[start + 2] : '\0';
            const char c3 = start + 3 < length ? text[start + 3] : '\0';
            if (c2 == '-') {
                if (c3 == '-') {
                    kind = kNodeComment;
                    last = findMarkerEnd(text, start + 4, length, "--", 2);
                } else {
                    kind = kNodeError;
                    incorrect = "comment tag";
                    last = findErrorEnd(text, start + 3, length);
                }
            } else if (c2 == '[') {
                if (c3 == 'C') {
                    kind = kNodeCData;
                    last = findMarkerEnd(text, start + 4, length, "]]", 2);
                } else {
                    kind = kNodeError;
                    incorrect = "tag";
                    last = findErrorEnd(text, start + 3, length);
                }
            } else if (c2 == 'D') {
                kind = kNodeDeclaration;
                last = findDoctypeEnd(text, start + 3, length);
            } else if (c2 == 'E' || c2 == 'A' || c2 == 'N') {
                kind = kNodeDeclaration;
                last = findTagEnd(text, start + 3, length);
            } else {
                kind = kNodeError;
                incorrect = "! tag";
                last = findErrorEnd(text, start + 2, length);
            }
        } else {
            kind = kNodeError;
            incorrect = "tag name character";
            last = findErrorEnd(text, start + 1, length);
        }
    }

    if (last == kNotFound) {
        setUnterminated(entry, unterminatedName(kind));
        last = length - 1;
    } else if (incorrect) {
        setIncorrect(entry, incorrect);
    } else {
        entry.kind = kind;
    }
    entry.length = last - start + 1;
    position.next = last + 1;
    return entry.kind;
}

int32_t readNode(ScanPosition &position, TagStackEntry &entry) {
    const int32_t kind = scanNode(position, entry);
    if (kind == kNodeStartTag) {
        entry.text.assign(position.text + entry.nameStart, static_cast<size_t>(entry.nameLength));
    }
    return kind;
}

}  // namespace roomlink
