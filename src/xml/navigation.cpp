// The cursor: parent, current and child positions over the element index, moved by name along the sibling
// links. Names are re-read from the text on every step; nothing is cached.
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

int32_t findSiblingElement(const XmlDocument &doc, int32_t levelParent, int32_t after, const char *name) {
    int32_t candidate = after != 0 ? record(doc, after).nextSibling : record(doc, levelParent).firstChild;
    if (!name || !*name) return candidate;
    const char *text = doc.text.data();
    const int32_t length = textLength(doc);
    for (; candidate != 0; candidate = record(doc, candidate).nextSibling) {
        const int32_t from = record(doc, candidate).start + 1;
        // A token never begins with a blank at an element's name, so a different first byte rejects at once.
        if (from < length && text[from] != name[0] && !hasClass(text[from], kWhitespace)) continue;
        int32_t first;
        const int32_t end = nameTokenAt(text, from, length, first);
        if (end != first && nameMatches(text + first, end - first, name)) return candidate;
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
