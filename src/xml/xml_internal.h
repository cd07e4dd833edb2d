// Shared inside the XML engine: record access and the scanner's helpers (the character classes and the name
// rule are in names.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "xml/names.h"
#include "xml/xml_document.h"

namespace roomlink::xml {

// Messages fit in the first segment; taking it without the index in the address lets its load start early.
inline ElementRecord &record(XmlDocument &doc, int32_t index) {
    ElementRecord *const *segments = doc.index.segments;
    if (index < 0x10000) [[likely]] return segments[0][index];
    return segments[index >> 16][index & 0xFFFF];
}
inline const ElementRecord &record(const XmlDocument &doc, int32_t index) { return recordAt(doc, index); }

inline int32_t textLength(const XmlDocument &doc) { return static_cast<int32_t>(doc.text.size()); }

inline int32_t skipBlanks(const char *text, int32_t from, int32_t length) {
    while (from < length && hasClass(text[from], kWhitespace)) ++from;
    return from;
}

// The scanner without the copy of a start tag's name (the entry's name span locates it instead).
int32_t scanNode(ScanPosition &position, TagStackEntry &entry);

// Byte of Windows-1250 for a character code, or -1 when the code page has none (code 0 included).
int32_t windows1250Byte(uint32_t code);

}  // namespace roomlink::xml
