// The chunked coding's reader: one pass over the bytes, a line kept only while it is split across reads.
#include "http/chunked_body.h"

namespace roomlink::host::http {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

ChunkedBody::Result ChunkedBody::feed(std::string_view bytes, std::string &body, size_t &used) {
    size_t at = 0;
    while (at < bytes.size()) {
        if (state_ == State::kData) {
            size_t take = bytes.size() - at < left_ ? bytes.size() - at : static_cast<size_t>(left_);
            body.append(bytes.data() + at, take);
            at += take;
            left_ -= take;
            if (left_ == 0) state_ = State::kDataEnd;
            continue;
        }
        // The other states read lines; a line ends with CRLF and holds no bare CR or LF.
        size_t lf = bytes.find('\n', at);
        size_t end = lf == std::string_view::npos ? bytes.size() : lf + 1;
        if (line_.size() + (end - at) > maxLine_ + 2) {
            used = at;
            return Result::kMalformed;
        }
        line_.append(bytes.data() + at, end - at);
        at = end;
        if (lf == std::string_view::npos) break;
        if (line_.size() < 2 || line_[line_.size() - 2] != '\r') {
            used = at;
            return Result::kMalformed;
        }
        std::string_view line(line_.data(), line_.size() - 2);
        if (line.find('\r') != std::string_view::npos) {
            used = at;
            return Result::kMalformed;
        }
        switch (state_) {
            case State::kDataEnd:
                if (!line.empty()) {
                    used = at;
                    return Result::kMalformed;
                }
                state_ = State::kSize;
                break;
            case State::kSize: {
                uint64_t size = 0;
                size_t i = 0;
                for (; i < line.size() && hexValue(line[i]) >= 0; ++i) {
                    if (i >= 15) {
                        used = at;
                        return Result::kTooLarge;
                    }
                    size = size * 16 + static_cast<uint64_t>(hexValue(line[i]));
                }
                // Extensions after ';' are allowed and ignored; nothing else may follow the size.
                if (i == 0 || (i < line.size() && line[i] != ';' && line[i] != ' ' && line[i] != '\t')) {
                    used = at;
                    return Result::kMalformed;
                }
                if (size > maxBody_ - decoded_) {
                    used = at;
                    return Result::kTooLarge;
                }
                decoded_ += size;
                left_ = size;
                state_ = size == 0 ? State::kTrailer : State::kData;
                break;
            }
            case State::kTrailer:
                if (line.empty()) {
                    line_.clear();
                    used = at;
                    return Result::kDone;
                }
                trailerBytes_ += line.size() + 2;
                if (trailerBytes_ > maxTrailer_ || line.front() == ' ' || line.front() == '\t' || line.find(':') == std::string_view::npos) {
                    used = at;
                    return Result::kMalformed;
                }
                break;
            case State::kData: break;
        }
        line_.clear();
    }
    used = at;
    return Result::kMore;
}

}  // namespace roomlink::host::http
