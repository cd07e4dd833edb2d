// A count of the end-tag names that the open elements would accept, so that an end tag matching none of a
// deep stack is rejected without walking it.
#pragma once

#include <cstdint>
#include <unordered_map>

namespace roomlink::xml {

class OpenNameFilter {
public:
    // An open element named by the span [start, start + length) of text.
    void add(const char *text, int32_t start, int32_t length) { update(text, start, length, 1); }
    void remove(const char *text, int32_t start, int32_t length) { update(text, start, length, -1); }
    // False only when no open element can accept the end-tag name; true may still be a near miss.
    bool mayMatch(const char *text, int32_t start, int32_t length) const;

private:
    void update(const char *text, int32_t start, int32_t length, int32_t step);
    std::unordered_map<uint64_t, int32_t> counts_;
};

}  // namespace roomlink::xml
