// printf's "%0Nd" without printf for the numbers that fit the width, as every date and time part does.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace roomlink {

// The general case, out of line: it is rare, and the compiler then does not guess at room from the callers.
[[gnu::noinline]] inline size_t formatPaddedByPrintf(char *out, size_t room, int32_t value, int width) {
    if (room == 0) return 0;
    const int n = std::snprintf(out, room, "%0*d", width, static_cast<int>(value));
    return n > 0 ? std::min(static_cast<size_t>(n), room - 1) : 0;
}

// Writes value as "%0*d" does with the width (1 to 9) into out, which has room bytes; gives the count of
// bytes written, no zero counted. A number that fits the width is written directly, any other by snprintf.
inline size_t formatPadded(char *out, size_t room, int32_t value, int width) {
    int32_t limit = 1;
    for (int i = 0; i < width && i < 9; ++i) limit *= 10;
    if (width > 0 && width < 10 && value >= 0 && value < limit && static_cast<size_t>(width) < room) {
        for (int i = width - 1; i >= 0; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
        return static_cast<size_t>(width);
    }
    return formatPaddedByPrintf(out, room, value, width);
}

}  // namespace roomlink
