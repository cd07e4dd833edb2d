// Attributes are read straight from the start tag each time: the tag is re-scanned as tokens and the value's
// references decoded into the result.
#include <cstring>

#include "xml/xml_internal.h"

namespace roomlink {

using namespace xml;

namespace {

// Leaves the span [first, last] in the position as the attribute's value.
bool found(ScanPosition &position, int32_t first, int32_t last) {
    position.spanStart = first;
    position.spanEnd = last;
    return true;
}

}  // namespace

bool findAttribute(ScanPosition &position, const char *name) {
    if (!name) return false;
    const size_t nameLength = std::strlen(name);
    const char *text = position.text;
    const int32_t length = position.length;
    bool nameSkipped = false;   // the element's own name comes first
    bool valueNext = false;     // an "=" was read
    bool matched = false;       // the requested name was read and waits for what follows it
    int32_t matchedFirst = 0;
    int32_t matchedLast = -1;

    for (;;) {
        skipWhitespace(position);
        const int32_t start = position.next;
        if (start >= length) break;
        const char c = text[start];

        if (c == '"' || c == '\'') {
            const void *close = std::memchr(text + start + 1, c, static_cast<size_t>(length - start - 1));
            const int32_t end = close ? static_cast<int32_t>(static_cast<const char *>(close) - text) : length;
            position.next = close ? end + 1 : length;
            if (matched) return valueNext ? found(position, start + 1, end - 1) : found(position, matchedFirst, matchedLast);
            valueNext = false;
            continue;
        }

        if (valueNext) {
            int32_t end = start;
            while (end < length && !hasClass(text[end], kValueEnd)) ++end;
            position.next = end;
            if (matched) return found(position, start, end - 1);
            valueNext = false;
            continue;
        }

        int32_t end = start + 1;
        if (!hasClass(c, kAttributeEnd)) {
            while (end < length && !hasClass(text[end], kAttributeEnd)) ++end;
        }
        position.next = end;
        if (!nameSkipped) {
            nameSkipped = true;
            continue;
        }
        if (c == '=') {
            valueNext = true;
            continue;
        }
        const bool endOfTag = c == '>' || c == '/' || c == '?';
        if (matched) return found(position, matchedFirst, matchedLast);
        if (endOfTag) return false;
        if (nameMatches(text + start, end - start, name, nameLength)) {
            matched = true;
            matchedFirst = start;
            matchedLast = end - 1;
        }
    }
    // The text ended: a pending name is its own value, or has an empty one after "=".
    if (!matched) return false;
    return valueNext ? found(position, length, length - 1) : found(position, matchedFirst, matchedLast);
}

void getAttributeInto(const XmlDocument &doc, const char *name, std::string &out) {
    out.clear();
    if (doc.current == 0 || !name) return;
    ScanPosition position{doc.text.data(), textLength(doc), 0, -1, record(doc, doc.current).start + 1};
    if (findAttribute(position, name)) decodeEntitiesInto(position.text, position.spanStart, position.spanEnd, out);
}

std::string getAttribute(const XmlDocument &doc, const char *name) {
    std::string value;
    getAttributeInto(doc, name, value);
    return value;
}

}  // namespace roomlink
