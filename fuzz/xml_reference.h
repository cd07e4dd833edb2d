// Slow, literal models for differential fuzzing: a node scanner that reads byte by byte, and an element pass
// that closes unended elements one at a time and walks the whole open stack for every end tag, the way the
// rules read, with full-width fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace roomlink::fuzzing {

struct ReferenceRecord {
    int32_t start = 0, length = 0, startTag = 0, endTag = 0, depth = 0, marks = 0;
    int32_t parent = 0, firstChild = 0, next = 0, previous = 0;
};

struct ReferenceParse {
    std::vector<ReferenceRecord> records;  // record 0 is the document
    std::string errorText;
    bool verdict = false;
};

ReferenceParse referenceParse(std::string_view text);

// One node read byte by byte from offset next, as the scanner's rules read: its kind, length, entry text
// (name or error text), empty mark and, for an end tag, the span of its name.
struct ReferenceNode {
    int32_t kind = 0;
    int32_t length = 0;
    std::string text;
    bool emptyElement = false;
    int32_t nameFirst = 0;
    int32_t nameLast = -1;
};

ReferenceNode referenceReadNode(std::string_view text, int32_t next);

}  // namespace roomlink::fuzzing
