// Fuzz target of the HTTP front's request head reader as the front calls it: again on the longer buffer each time
// bytes arrive. The first byte chooses how the rest is cut into arrivals. The reader must give one result however
// the bytes are split (the first answer that is not "incomplete" is the one the whole gives), and a head it takes
// must pass a literal reading of the strict rules: CRLF lines, METHOD SP TARGET SP HTTP/1.x, token names, no
// folding, no control byte in a value, every bound held, one framing of the body. A head it takes is then routed
// as the API routes it: a route found is one of the method (HEAD finds GET's) whose path matches.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "api/server.h"
#include "http/request_head.h"

namespace {

using namespace roomlink::host::http;

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

bool token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos))
            return false;
    return true;
}

bool lower(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
    return true;
}

bool sameHead(const RequestHead &a, const RequestHead &b) {
    return a.method == b.method && a.target == b.target && a.minorVersion == b.minorVersion && a.fields == b.fields &&
           a.framing == b.framing && a.contentLength == b.contentLength && a.consumed == b.consumed;
}

// The strict rules, read literally from the bytes of a head that was taken.
void checkStrict(std::string_view bytes, const RequestHead &head, const HeadLimits &limits) {
    check(head.consumed >= 4 && head.consumed <= bytes.size(), "the head lies within the bytes");
    std::string_view text = bytes.substr(0, head.consumed);
    while (text.substr(0, 2) == "\r\n") text.remove_prefix(2);
    std::vector<std::string_view> lines;
    for (size_t at = 0; at < text.size();) {
        size_t cr = text.find("\r\n", at);
        check(cr != std::string_view::npos, "every line ends in CRLF");
        std::string_view line = text.substr(at, cr - at);
        check(line.find('\r') == std::string_view::npos && line.find('\n') == std::string_view::npos, "no bare CR or LF");
        lines.push_back(line);
        at = cr + 2;
    }
    check(lines.size() >= 2 && lines.back().empty(), "the head ends with an empty line");
    std::string_view request = lines[0];
    check(request.size() <= limits.maxRequestLine, "the request line within its bound");
    size_t sp1 = request.find(' '), sp2 = request.find(' ', sp1 + 1);
    check(sp1 != std::string_view::npos && sp2 != std::string_view::npos && request.find(' ', sp2 + 1) == std::string_view::npos,
          "METHOD SP TARGET SP VERSION");
    std::string_view method = request.substr(0, sp1), target = request.substr(sp1 + 1, sp2 - sp1 - 1), version = request.substr(sp2 + 1);
    check(token(method) && method == head.method, "the method is a token");
    check(!target.empty() && (target[0] == '/' || (target == "*" && method == "OPTIONS")) && target == head.target, "the target is a path");
    for (unsigned char c : target) check(c > 0x20 && c < 0x7F, "the target is visible ASCII");
    check((version == "HTTP/1.1" && head.minorVersion == 1) || (version == "HTTP/1.0" && head.minorVersion == 0), "HTTP/1.0 or 1.1");
    size_t headBytes = 0, lengths = 0, codings = 0;
    check(lines.size() - 2 == head.fields.size() && head.fields.size() <= limits.maxFields, "the fields within their count");
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        std::string_view line = lines[i];
        headBytes += line.size() + 2;
        check(line.size() <= limits.maxFieldLine, "a field line within its bound");
        size_t colon = line.find(':');
        check(colon != std::string_view::npos && token(line.substr(0, colon)), "a field name is a token, no folding");
        std::string_view value = line.substr(colon + 1);
        for (unsigned char c : value) check(c == '\t' || (c >= 0x20 && c != 0x7F), "no control byte in a value");
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        check(head.fields[i - 1].first == line.substr(0, colon) && head.fields[i - 1].second == value, "the field as written");
        if (lower(line.substr(0, colon), "content-length")) {
            ++lengths;
            check(!value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos, "a length is digits");
        }
        if (lower(line.substr(0, colon), "transfer-encoding")) {
            ++codings;
            check(lower(value, "chunked") && head.minorVersion == 1, "only chunked, only in HTTP/1.1");
        }
    }
    check(headBytes + 2 <= limits.maxHeadBytes, "the headers within their bound");
    check(lengths <= 1 && codings <= 1 && lengths + codings <= 1, "one framing of the body");
    check((head.framing == BodyFraming::kLength) == (lengths == 1) && (head.framing == BodyFraming::kChunked) == (codings == 1),
          "the framing as the fields say");
    if (method == "POST" || method == "PUT" || method == "PATCH") check(head.framing != BodyFraming::kNone, "a body's length is said");
}

// The API's routes, registered as the daemon registers them; no handler runs here.
const roomlink::host::Router &router() {
    using namespace roomlink::host;
    static const Router *routes = [] {
        static ApiOptions options;
        static StorePool stores("/nonexistent/roomlink-fuzz.db");
        static std::atomic<bool> stopping{false};
        static ApiContext context{stores, options, {}, stopping, {}, nullptr};
        auto *r = new Router;
        for (auto add : {addEventRoutes, addPostingRoutes, addHotelRoutes, addWebRoutes}) add(*r, context);
        return r;
    }();
    return *routes;
}

void checkRoute(const RequestHead &head) {
    size_t query = head.target.find('?');
    const std::string path = httplib::detail::decode_url(head.target.substr(0, query), false);
    std::smatch matches;
    std::string allow;
    const roomlink::host::Router::Route *route = router().find(head.method, path, &matches, allow);
    if (route == nullptr) return;
    check(allow.empty(), "a route found has no Allow list");
    check(route->method == head.method || (head.method == "HEAD" && route->method == "GET"), "a route of the request's method");
    check(route->literal ? route->path == path : std::regex_match(path, route->pattern), "a route whose path matches");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint8_t seed = data[0];
    std::string_view bytes(reinterpret_cast<const char *>(data + 1), size - 1);
    // Small bounds, so that the fuzzer reaches each of them, or the daemon's.
    const HeadLimits limits = (seed & 0x80) != 0 ? HeadLimits{} : HeadLimits{64u + (seed & 0x0Fu) * 8u, 48u + (seed >> 4) * 4u, 6, 400};
    RequestHead whole;
    const HeadResult result = readRequestHead(bytes, limits, whole);
    if (result == HeadResult::kComplete) {
        checkStrict(bytes, whole, limits);
        checkRoute(whole);
    }
    else check(result == HeadResult::kIncomplete || !whole.problem.empty(), "a refusal says why");

    // Arrivals of 1 to 16 bytes in a pattern the seed picks; the first answer that is not "incomplete" is final.
    size_t at = 0, k = 0;
    while (at < bytes.size()) {
        at = std::min(bytes.size(), at + 1 + ((seed >> (k++ % 5)) & 0x0F));
        RequestHead part;
        HeadResult r = readRequestHead(bytes.substr(0, at), limits, part);
        if (r == HeadResult::kIncomplete) continue;
        check(r == result, "one result however the bytes are split");
        if (r == HeadResult::kComplete) check(sameHead(part, whole), "the same head however the bytes are split");
        return 0;
    }
    check(result == HeadResult::kIncomplete, "no answer before the whole, none at the whole");
    return 0;
}
