// The head of an HTTP/1.1 request (request line and header fields), read strictly: whatever two readers could
// frame differently is refused, and every part is bounded before it is complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace roomlink::host::http {

// The bounds of a head; the defaults are the daemon's.
struct HeadLimits {
    size_t maxRequestLine = 8 * 1024;
    size_t maxFieldLine = 8 * 1024;
    size_t maxFields = 100;
    size_t maxHeadBytes = 32 * 1024;
};

enum class HeadResult {
    kIncomplete,     // more bytes are needed, and what came is within bounds
    kComplete,       // the head ends at `consumed`
    kBadFraming,     // 400: a malformed line, a version other than 1.0/1.1, lengths that disagree
    kLengthRequired, // 411: a POST or PUT that says nothing of its body's length
    kLineTooLong,    // 414
    kHeadTooLarge,   // 431
};

enum class BodyFraming { kNone, kLength, kChunked };

struct RequestHead {
    std::string method, target;
    int minorVersion = 1;  // HTTP/1.minorVersion
    std::vector<std::pair<std::string, std::string>> fields;  // in order, values without surrounding spaces
    BodyFraming framing = BodyFraming::kNone;
    uint64_t contentLength = 0;
    size_t consumed = 0;   // bytes of the head, with the empty line that ends it
    std::string problem;   // why it was refused, for the answer's detail

    // The first field of that name (case-insensitive), or null.
    const std::string *field(std::string_view name) const;
    size_t fieldCount(std::string_view name) const;
};

// Reads a head from the start of `bytes`. Call again with the longer buffer after kIncomplete: a refusal comes as
// soon as the bytes seen break a bound, not only once the head is whole.
HeadResult readRequestHead(std::string_view bytes, const HeadLimits &limits, RequestHead &head);

bool sameToken(std::string_view a, std::string_view b);  // ASCII case-insensitive

}  // namespace roomlink::host::http
