// The front's readers on their own: a head and a chunked body give the same result however the bytes are split
// across reads, and each bound refuses as soon as it is passed, before the rest arrives.
#include <gtest/gtest.h>

#include "http/chunked_body.h"
#include "http/request_head.h"

namespace roomlink::host::http {
namespace {

TEST(RequestHead, AHeadSplitAnywhereReadsAsWhole) {
    const std::string bytes = "\r\nPOST /v1/events?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Empty:\r\nContent-Length:  12 \r\n\r\n{\"a\":1}";
    HeadLimits limits;
    RequestHead head;
    for (size_t cut = 0; cut < bytes.find("\r\n\r\n") + 3; ++cut)
        ASSERT_EQ(readRequestHead(std::string_view(bytes).substr(0, cut), limits, head), HeadResult::kIncomplete) << cut;
    ASSERT_EQ(readRequestHead(bytes, limits, head), HeadResult::kComplete) << head.problem;
    EXPECT_EQ(head.method, "POST");
    EXPECT_EQ(head.target, "/v1/events?x=1");
    EXPECT_EQ(head.minorVersion, 1);
    EXPECT_EQ(head.framing, BodyFraming::kLength);
    EXPECT_EQ(head.contentLength, 12u);
    ASSERT_NE(head.field("x-empty"), nullptr);
    EXPECT_EQ(*head.field("x-empty"), "");
    EXPECT_EQ(head.consumed, bytes.find("{"));
}

// A line of exactly its bound is taken, even when its CRLF arrives split between the CR and the LF.
TEST(RequestHead, ALineOfExactlyTheBoundIsTakenHoweverItsLineEndArrives) {
    HeadLimits limits{64, 32, 3, 200};
    const std::string requestLine = "GET /" + std::string(64 - 14, 'a') + " HTTP/1.1", field = "X: " + std::string(32 - 3, 'v');
    ASSERT_EQ(requestLine.size(), 64u);
    ASSERT_EQ(field.size(), 32u);
    for (const std::string &bytes : {requestLine + "\r\nHost: x\r\n\r\n", "GET / HTTP/1.1\r\n" + field + "\r\n\r\n"}) {
        SCOPED_TRACE(bytes);
        RequestHead head;
        for (size_t cut = 1; cut < bytes.size(); ++cut)
            ASSERT_EQ(readRequestHead(std::string_view(bytes).substr(0, cut), limits, head), HeadResult::kIncomplete) << cut << ": " << head.problem;
        EXPECT_EQ(readRequestHead(bytes, limits, head), HeadResult::kComplete) << head.problem;
    }
}

TEST(RequestHead, EachBoundRefusesBeforeTheHeadIsWhole) {
    HeadLimits limits{64, 32, 3, 80};
    struct Case {
        const char *name;
        std::string bytes;  // never a whole head
        HeadResult result;
    } cases[] = {
        {"a request line past its bound", "GET /" + std::string(64, 'a'), HeadResult::kLineTooLong},
        {"empty lines before it, past the bound", std::string(70, '\r') + "\n", HeadResult::kBadFraming},
        {"a field line past its bound", "GET / HTTP/1.1\r\nX: " + std::string(40, 'v'), HeadResult::kHeadTooLarge},
        // Past the bound nothing is read, so a bare CR there changes nothing, however the bytes came.
        {"a request line past its bound, a bare CR after it", "GET /" + std::string(60, 'a') + "\rz", HeadResult::kLineTooLong},
        {"a field line past its bound, a bare CR after it", "GET / HTTP/1.1\r\nX: " + std::string(30, 'v') + "\rz", HeadResult::kHeadTooLarge},
        {"one field too many", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n", HeadResult::kHeadTooLarge},
        {"the fields' bytes past their bound", "GET / HTTP/1.1\r\nA: " + std::string(25, 'v') + "\r\nB: " + std::string(25, 'v') +
                                                   "\r\nC: " + std::string(25, 'v') + "\r\n",
         HeadResult::kHeadTooLarge},
        {"a control byte", "GET / HTTP/1.1\r\nA: \x01\r\n", HeadResult::kBadFraming},
        {"a space in the target", "GET /a b HTTP/1.1\r\n", HeadResult::kBadFraming},
        {"an absolute target", "GET http://x/ HTTP/1.1\r\n", HeadResult::kBadFraming},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RequestHead head;
        EXPECT_EQ(readRequestHead(c.bytes, limits, head), c.result);
        EXPECT_FALSE(head.problem.empty());
    }
}

TEST(ChunkedBody, ABodySplitAnywhereDecodesAlikeAndLeavesTheNextRequest) {
    const std::string bytes = "4\r\nWiki\r\n6;name=value\r\npedia \r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nTrailer: x\r\n\r\nGET /next";
    const size_t end = bytes.find("GET");
    for (size_t cut = 0; cut <= end; ++cut) {
        SCOPED_TRACE(cut);
        ChunkedBody reader(1024, 64, 64);
        std::string body;
        size_t used = 0;
        ChunkedBody::Result first = reader.feed(std::string_view(bytes).substr(0, cut), body, used);
        ASSERT_EQ(used, cut);
        ASSERT_EQ(first, cut == end ? ChunkedBody::Result::kDone : ChunkedBody::Result::kMore);
        if (cut == end) continue;
        ASSERT_EQ(reader.feed(std::string_view(bytes).substr(cut), body, used), ChunkedBody::Result::kDone);
        EXPECT_EQ(cut + used, end);
        EXPECT_EQ(body, "Wikipedia  in\r\n\r\nchunks.");
    }
}

TEST(ChunkedBody, MalformedAndOversizedBodiesAreRefused) {
    struct Case {
        const char *name;
        std::string bytes;
        uint64_t maxBody;
        ChunkedBody::Result result;
    } cases[] = {
        {"no size", "\r\n", 100, ChunkedBody::Result::kMalformed},
        {"a size that is no hex", "g\r\n", 100, ChunkedBody::Result::kMalformed},
        {"a bare LF after the size", "1\nx\r\n0\r\n\r\n", 100, ChunkedBody::Result::kMalformed},
        {"data longer than its size", "1\r\nxy\r\n0\r\n\r\n", 100, ChunkedBody::Result::kMalformed},
        {"a size past the cap", "65\r\n", 100, ChunkedBody::Result::kTooLarge},
        {"sizes that add up past the cap", "40\r\n" + std::string(64, 'x') + "\r\n40\r\n", 100, ChunkedBody::Result::kTooLarge},
        {"a size of more digits than any cap", "00000000000000001\r\n", UINT64_MAX, ChunkedBody::Result::kTooLarge},
        {"a folded trailer", "0\r\nA: 1\r\n b\r\n\r\n", 100, ChunkedBody::Result::kMalformed},
        {"a size line past its bound", "1;" + std::string(100, 'e'), 100, ChunkedBody::Result::kMalformed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChunkedBody reader(c.maxBody, 64, 64);
        std::string body;
        size_t used = 0;
        EXPECT_EQ(reader.feed(c.bytes, body, used), c.result);
    }
}

}  // namespace
}  // namespace roomlink::host::http
