// Small pieces the handlers of the exchange's messages share: fields by name, printf-style log texts, and
// a text object that releases itself.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/records.h"
#include "base/short_text.h"
#include "incoming/dispatcher.h"
#include "roomlink/host_abi.h"

namespace roomlink {

// The wanted fields of a message, read once: values[i] belongs to names[i].
template <size_t N>
struct MessageFields {
    std::string values[N];
    MessageFields(XmlDocument &message, const char *const (&names)[N]) { readFields(message, names, N, values); }
    const std::string &operator[](size_t i) const { return values[i]; }
};

// A printf-style text under the process's numeric locale, whatever its length.
[[gnu::format(printf, 1, 2)]] inline ShortText formatText(const char *pattern, ...) {
    va_list args;
    va_start(args, pattern);
    va_list again;
    va_copy(again, args);
    ShortText out;
    out.assignFormatted(pattern, args, again);
    va_end(args);
    va_end(again);
    return out;
}

// A printf-style log line, formatted in a frame of its own: a handler that goes on to send requests (and to
// wait, and so nest) does not keep the line's room on the stack meanwhile.
[[gnu::format(printf, 3, 4)]] void writeLogFormatted(const HostCallbacks &host, const HostDateTime &when,
                                                     const char *pattern, ...);

// A text object the driver owns for one call, released when the call ends.
struct OwnedText {
    HostText text = rlTextEmpty();
    OwnedText() = default;
    ~OwnedText() { rlTextRelease(&text); }
    OwnedText(const OwnedText &) = delete;
    OwnedText &operator=(const OwnedText &) = delete;
    std::string_view view() const { return roomlink::view(text); }
};

}  // namespace roomlink
