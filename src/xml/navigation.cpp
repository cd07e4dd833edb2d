// The cursor: parent, current and child positions over the element index, moved by name along the sibling
// links. Names are re-read from the text on every step; nothing is cached.
#include <cstring>

#include "xml/xml_internal.h"

namespace roomlink {

using namespace xml;

void skipWhitespace(ScanPosition &position) {
    while (position.next < position.length && hasClass(position.text[position.next], kWhitespace)) {
        ++position.next;
    }
}

bool readNameToken(ScanPosition &position) {
    skipWhitespace(position);
    const int32_t start = position.next;
    if (start >= position.length) {
        position.spanStart = start;
        position.spanEnd = start - 1;
        return false;
    }
    int32_t end = start + 1;
    if (!hasClass(position.text[start], kTokenEnd)) {
        while (end < position.length && !hasClass(position.text[end], kTokenEnd)) ++end;
    }
    position.spanStart = start;
    position.spanEnd = end - 1;
    position.next = end;
    return true;
}

int32_t findSiblingElement(const XmlDocument &doc, int32_t levelParent, int32_t after, const char *name) {
    int32_t candidate = after != 0 ? record(doc, after).nextSibling : record(doc, levelParent).firstChild;
    if (!name || !*name) return candidate;
    const size_t nameLength = std::strlen(name);
    ScanPosition position{doc.text.data(), textLength(doc), 0, -1, 0};
    for (; candidate != 0; candidate = record(doc, candidate).nextSibling) {
        position.next = record(doc, candidate).start + 1;
        if (readNameToken(position) &&
            nameMatches(position.text + position.spanStart, position.spanEnd - position.spanStart + 1, name,
                        nameLength)) {
            return candidate;
        }
    }
    return 0;
}

bool findElement(XmlDocument &doc, const char *name) {
    const int32_t found = findSiblingElement(doc, doc.parent, doc.current, name);
    if (found == 0) return false;
    doc.current = found;
    doc.parent = record(doc, found).parent;
    doc.child = 0;
    return true;
}

bool findChildElement(XmlDocument &doc, const char *name) {
    if (doc.current == 0) findElement(doc, nullptr);
    // With the level still empty, the search falls back to the children of the document record.
    const int32_t found = findSiblingElement(doc, doc.current, doc.child, name);
    if (found == 0) return false;
    doc.child = found;
    doc.current = record(doc, found).parent;
    doc.parent = record(doc, doc.current).parent;
    return true;
}

bool intoElement(XmlDocument &doc) {
    if (doc.current == 0) return false;
    doc.parent = doc.current;
    doc.current = doc.child;
    doc.child = 0;
    return true;
}

bool outOfElement(XmlDocument &doc) {
    if (doc.parent == 0) return false;
    doc.child = doc.current;
    doc.current = doc.parent;
    doc.parent = record(doc, doc.parent).parent;
    return true;
}

}  // namespace roomlink
