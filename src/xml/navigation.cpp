// The cursor: parent, current and child positions over the element index, moved by name along the sibling
// links. A name is compared in the text, at the length the parse found for it when every rule reads it alike.
#include <cstring>

#include "xml/tokens.h"
#include "xml/xml_internal.h"

namespace roomlink {

using namespace xml;

void skipWhitespace(ScanPosition &position) {
    position.next = skipBlanks(position.text, position.next, position.length);
}

bool readNameToken(ScanPosition &position) {
    int32_t first;
    const int32_t end = nameTokenAt(position.text, position.next, position.length, first);
    position.next = end;
    position.spanStart = first;
    position.spanEnd = end == first ? first - 1 : end - 1;
    return end != first;
}

namespace {

// Whether the name token at from matches the requested name, read in one pass over both: the token ends at
// the first delimiter of a name token, and where the two first differ the token must have ended with the name
// going on by the name rule (or ended together with it).
bool nameTokenMatches(const char *text, int32_t from, int32_t length, const char *name) {
    if (from >= length || hasClass(text[from], kTokenEnd | kWhitespace)) {
        int32_t first;
        const int32_t end = nameTokenAt(text, from, length, first);
        return end != first && nameMatches(text + first, end - first, name);
    }
    for (int32_t i = 0;; ++i) {
        const bool tokenEnded = from + i >= length || (i > 0 && hasClass(text[from + i], kTokenEnd));
        if (tokenEnded) return name[i] == '\0' || hasClass(name[i], kNameGoesOn);
        if (text[from + i] != name[i] || name[i] == '\0') return false;
    }
}

}  // namespace

int32_t siblingNamedFrom(const XmlDocument &doc, int32_t candidate, const char *name, size_t nameLength) {
    const char *text = doc.text.data();
    const int32_t length = textLength(doc);
    const int32_t *nameEnds = doc.nameEnds.data();
    for (; candidate != 0; candidate = record(doc, candidate).nextSibling) {
        const int32_t first = record(doc, candidate).start + 1;
        const int32_t end = nameEnds[candidate];
        if (end != 0 ? nameMatches(text + first, end - first, name, nameLength)
                     : nameTokenMatches(text, first, length, name)) {
            return candidate;
        }
    }
    return 0;
}

int32_t findSiblingElement(const XmlDocument &doc, int32_t levelParent, int32_t after, const char *name) {
    return findSiblingElement(doc, levelParent, after, name, nameLengthOf(name));
}

int32_t findSiblingElement(const XmlDocument &doc, int32_t levelParent, int32_t after, const char *name,
                           size_t nameLength) {
    return childElementNamed(doc, levelParent, after, name, nameLength);
}

// A match on the current level or among the current element's children leaves the positions above it as they
// are (the links the cursor keeps are described in the header).
bool findElement(XmlDocument &doc, const char *name, size_t nameLength) {
    const int32_t found =
        childElementNamed(doc, cursorPosition(doc.parent), cursorPosition(doc.current), name, nameLength);
    if (found == 0) return false;
    doc.current = found;  // on the level of doc.parent
    doc.child = 0;
    return true;
}

bool findChildOnEmptyLevel(XmlDocument &doc, const char *name, size_t nameLength) {
    findElement(doc, nullptr, 0);
    // With the level still empty, the search falls back to the children of the document record.
    const int32_t current = cursorPosition(doc.current);
    const int32_t found = childElementNamed(doc, current, cursorPosition(doc.child), name, nameLength);
    if (found == 0) return false;
    doc.child = found;
    if (current == 0) {
        doc.current = record(doc, found).parent;
        doc.parent = record(doc, doc.current).parent;
    }
    return true;
}

}  // namespace roomlink
