// A chunked request body, decoded as its bytes arrive: sizes in hex, each chunk closed by CRLF, the trailer
// fields read and dropped, every line bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace roomlink::host::http {

class ChunkedBody {
public:
    enum class Result { kMore, kDone, kMalformed, kTooLarge };
    // maxBody: the decoded bytes allowed; maxLine: a size or trailer line; maxTrailer: all trailer lines together.
    ChunkedBody(uint64_t maxBody, size_t maxLine, size_t maxTrailer) : maxBody_(maxBody), maxLine_(maxLine), maxTrailer_(maxTrailer) {}

    // Takes what it can from `bytes` and appends the decoded data to `body`; `used` is how many bytes it took.
    // After kDone, the bytes past `used` belong to the next request.
    Result feed(std::string_view bytes, std::string &body, size_t &used);

private:
    enum class State { kSize, kData, kDataEnd, kTrailer };
    State state_ = State::kSize;
    uint64_t maxBody_;
    size_t maxLine_, maxTrailer_;
    uint64_t left_ = 0;        // bytes of the current chunk still to come
    uint64_t decoded_ = 0;
    size_t trailerBytes_ = 0;
    std::string line_;         // a size or trailer line that has begun
};

}  // namespace roomlink::host::http
