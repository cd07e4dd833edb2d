// Name tokens as navigation reads them from the text.
#pragma once

#include <cstdint>

#include "xml/byte_search.h"
#include "xml/xml_internal.h"

namespace roomlink::xml {

// The name token at from (after blanks): its first offset in first and the offset after it as the result;
// first == the result when the text ends before a token.
inline int32_t nameTokenAt(const char *text, int32_t from, int32_t length, int32_t &first) {
    first = skipBlanks(text, from, length);
    if (first >= length) return first;
    if (hasClass(text[first], kTokenEnd)) return first + 1;
    return findClass<kTokenEnd, '\\'>(text, first + 1, length);
}

}  // namespace roomlink::xml
