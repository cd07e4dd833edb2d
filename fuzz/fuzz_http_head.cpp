// The HTTP front's readers on arbitrary bytes: a request head, then a chunked body after it. Invariants: nothing
// is read past the input, a whole head is never taken from a shorter prefix, and a body decodes the same whole as
// split in two at a point the input's first byte chooses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/chunked_body.h"
#include "http/request_head.h"

using namespace roomlink::host::http;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    size_t split = data[0];
    std::string_view bytes(reinterpret_cast<const char *>(data + 1), size - 1);
    HeadLimits limits{256, 128, 8, 512};
    RequestHead head;
    HeadResult whole = readRequestHead(bytes, limits, head);
    if (whole != HeadResult::kComplete) return 0;
    require(head.consumed <= bytes.size() && head.fields.size() <= limits.maxFields && !head.method.empty());
    require((head.framing == BodyFraming::kLength) == (head.fieldCount("Content-Length") == 1));
    RequestHead shorter;
    require(readRequestHead(bytes.substr(0, head.consumed - 1 - split % head.consumed), limits, shorter) == HeadResult::kIncomplete);

    std::string_view rest = bytes.substr(head.consumed);
    ChunkedBody one(4096, 64, 256), two(4096, 64, 256);
    std::string bodyOne, bodyTwo;
    size_t usedOne = 0, usedA = 0, usedB = 0;
    ChunkedBody::Result r1 = one.feed(rest, bodyOne, usedOne);
    require(usedOne <= rest.size());
    size_t cut = rest.empty() ? 0 : split % rest.size();
    ChunkedBody::Result ra = two.feed(rest.substr(0, cut), bodyTwo, usedA);
    ChunkedBody::Result r2 = ra;
    if (ra == ChunkedBody::Result::kMore) {
        require(usedA == cut);
        r2 = two.feed(rest.substr(cut), bodyTwo, usedB);
        usedB += cut;
    } else {
        usedB = usedA;
    }
    require(r1 == r2);
    if (r1 == ChunkedBody::Result::kDone) require(bodyOne == bodyTwo && usedOne == usedB);
    return 0;
}
