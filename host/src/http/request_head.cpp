// The strict reader of a request's head: CRLF lines only, token names, no folding, one length.
#include "http/request_head.h"

namespace roomlink::host::http {
namespace {

bool isTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.': case '^':
        case '_': case '`': case '|': case '~': return true;
        default: return false;
    }
}

bool isFieldValueChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }
bool isTargetChar(unsigned char c) { return c > 0x20 && c < 0x7F; }

std::string_view trimmed(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

HeadResult refuse(RequestHead &head, HeadResult result, std::string why) {
    head.problem = std::move(why);
    return result;
}

// The end of the line that starts at `from`: the offset of its CR, npos while incomplete; a CR or LF anywhere but
// as the pair is malformed.
enum class LineEnd { kFound, kIncomplete, kBare };
LineEnd findLineEnd(std::string_view bytes, size_t from, size_t limit, size_t &end) {
    // Nothing past the bound is looked at: a longer line is too long whatever follows, however its bytes arrive.
    size_t stop = bytes.size() < from + limit + 1 ? bytes.size() : from + limit + 1;
    for (size_t i = from; i < stop; ++i) {
        char c = bytes[i];
        if (c == '\n') return LineEnd::kBare;
        if (c != '\r') continue;
        if (i + 1 == bytes.size()) return LineEnd::kIncomplete;
        if (bytes[i + 1] != '\n') return LineEnd::kBare;
        end = i;
        return LineEnd::kFound;
    }
    end = std::string_view::npos;
    return LineEnd::kIncomplete;
}

// The bytes of a line that has begun but not ended: a CR at the end may be the first of its CRLF, so it is no part of
// the line, or a line of exactly the bound would be refused when its CRLF arrives split.
size_t pendingLine(std::string_view bytes, size_t from) {
    size_t n = bytes.size() - from;
    return n > 0 && bytes.back() == '\r' ? n - 1 : n;
}

HeadResult readRequestLine(std::string_view line, RequestHead &head) {
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return refuse(head, HeadResult::kBadFraming, "the request line is not METHOD TARGET HTTP/1.1");
    std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1), version = line.substr(sp2 + 1);
    if (method.empty()) return refuse(head, HeadResult::kBadFraming, "the request line has no method");
    for (unsigned char c : method)
        if (!isTokenChar(c)) return refuse(head, HeadResult::kBadFraming, "the method is not a token");
    if (target.empty() || !(target.front() == '/' || (target == "*" && method == "OPTIONS")))
        return refuse(head, HeadResult::kBadFraming, "the target must be a path that begins with /");
    for (unsigned char c : target)
        if (!isTargetChar(c)) return refuse(head, HeadResult::kBadFraming, "the target holds a space or a control character");
    if (version == "HTTP/1.1") head.minorVersion = 1;
    else if (version == "HTTP/1.0") head.minorVersion = 0;
    else return refuse(head, HeadResult::kBadFraming, "this server speaks HTTP/1.0 and HTTP/1.1 only");
    head.method.assign(method);
    head.target.assign(target);
    return HeadResult::kComplete;
}

HeadResult readFieldLine(std::string_view line, RequestHead &head) {
    if (line.front() == ' ' || line.front() == '\t')
        return refuse(head, HeadResult::kBadFraming, "a header line continues the one before (obsolete folding)");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return refuse(head, HeadResult::kBadFraming, "a header line has no name");
    std::string_view name = line.substr(0, colon);
    for (unsigned char c : name)
        if (!isTokenChar(c)) return refuse(head, HeadResult::kBadFraming, "a header name is not a token (no space before the colon)");
    std::string_view value = trimmed(line.substr(colon + 1));
    for (unsigned char c : value)
        if (!isFieldValueChar(c)) return refuse(head, HeadResult::kBadFraming, "a header value holds a control character");
    head.fields.emplace_back(std::string(name), std::string(value));
    return HeadResult::kComplete;
}

// How the body is framed: one Content-Length of digits, or Transfer-Encoding exactly chunked, never both.
HeadResult readFraming(RequestHead &head) {
    size_t lengths = head.fieldCount("Content-Length"), codings = head.fieldCount("Transfer-Encoding");
    if (lengths > 1) return refuse(head, HeadResult::kBadFraming, "Content-Length is given more than once");
    if (codings > 1) return refuse(head, HeadResult::kBadFraming, "Transfer-Encoding is given more than once");
    if (lengths == 1 && codings == 1) return refuse(head, HeadResult::kBadFraming, "Content-Length and Transfer-Encoding together");
    if (codings == 1) {
        if (head.minorVersion == 0) return refuse(head, HeadResult::kBadFraming, "Transfer-Encoding in an HTTP/1.0 request");
        if (!sameToken(*head.field("Transfer-Encoding"), "chunked"))
            return refuse(head, HeadResult::kBadFraming, "the only transfer coding taken is chunked");
        head.framing = BodyFraming::kChunked;
        return HeadResult::kComplete;
    }
    if (lengths == 1) {
        const std::string &text = *head.field("Content-Length");
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
            return refuse(head, HeadResult::kBadFraming, "Content-Length is not a number");
        uint64_t n = 0;
        for (char c : text) n = n > UINT64_MAX / 20 ? UINT64_MAX / 2 : n * 10 + static_cast<uint64_t>(c - '0');
        head.framing = BodyFraming::kLength;
        head.contentLength = n;
        return HeadResult::kComplete;
    }
    if (head.method == "POST" || head.method == "PUT" || head.method == "PATCH")
        return refuse(head, HeadResult::kLengthRequired, "send Content-Length (or Transfer-Encoding: chunked) with the body");
    return HeadResult::kComplete;
}

}  // namespace

bool sameToken(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x | 0x20);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y | 0x20);
        if (x != y) return false;
    }
    return true;
}

const std::string *RequestHead::field(std::string_view name) const {
    for (const auto &f : fields)
        if (sameToken(f.first, name)) return &f.second;
    return nullptr;
}

size_t RequestHead::fieldCount(std::string_view name) const {
    size_t n = 0;
    for (const auto &f : fields) n += sameToken(f.first, name) ? 1 : 0;
    return n;
}

HeadResult readRequestHead(std::string_view bytes, const HeadLimits &limits, RequestHead &head) {
    head = RequestHead{};
    size_t at = 0;
    // Empty lines before a request line are ignored (a client may end a body with an extra CRLF), within the line's bound.
    while (bytes.size() >= at + 2 && bytes[at] == '\r' && bytes[at + 1] == '\n') {
        at += 2;
        if (at > limits.maxRequestLine) return refuse(head, HeadResult::kLineTooLong, "the request line is too long");
    }
    size_t end = 0;
    switch (findLineEnd(bytes, at, limits.maxRequestLine, end)) {
        case LineEnd::kBare: return refuse(head, HeadResult::kBadFraming, "a line ends in a bare CR or LF");
        case LineEnd::kIncomplete:
            if (pendingLine(bytes, at) > limits.maxRequestLine) return refuse(head, HeadResult::kLineTooLong, "the request line is too long");
            return HeadResult::kIncomplete;
        case LineEnd::kFound: break;
    }
    if (end - at > limits.maxRequestLine) return refuse(head, HeadResult::kLineTooLong, "the request line is too long");
    if (HeadResult r = readRequestLine(bytes.substr(at, end - at), head); r != HeadResult::kComplete) return r;
    size_t headStart = end + 2;
    at = headStart;
    for (;;) {
        switch (findLineEnd(bytes, at, limits.maxFieldLine, end)) {
            case LineEnd::kBare: return refuse(head, HeadResult::kBadFraming, "a line ends in a bare CR or LF");
            case LineEnd::kIncomplete:
                if (pendingLine(bytes, at) > limits.maxFieldLine) return refuse(head, HeadResult::kHeadTooLarge, "a header line is too long");
                if (bytes.size() - headStart > limits.maxHeadBytes) return refuse(head, HeadResult::kHeadTooLarge, "the headers are too large");
                return HeadResult::kIncomplete;
            case LineEnd::kFound: break;
        }
        if (end - at > limits.maxFieldLine) return refuse(head, HeadResult::kHeadTooLarge, "a header line is too long");
        if (end + 2 - headStart > limits.maxHeadBytes) return refuse(head, HeadResult::kHeadTooLarge, "the headers are too large");
        if (end == at) break;
        if (head.fields.size() == limits.maxFields)
            return refuse(head, HeadResult::kHeadTooLarge, "more than " + std::to_string(limits.maxFields) + " header fields");
        if (HeadResult r = readFieldLine(bytes.substr(at, end - at), head); r != HeadResult::kComplete) return r;
        at = end + 2;
    }
    head.consumed = end + 2;
    return readFraming(head);
}

}  // namespace roomlink::host::http
