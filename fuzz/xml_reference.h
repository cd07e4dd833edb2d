// A slow, literal model of the element pass for differential fuzzing: it closes unended elements one at a time
// and walks the whole open stack for every end tag, the way the rules read, with full-width fields.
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

}  // namespace roomlink::fuzzing
