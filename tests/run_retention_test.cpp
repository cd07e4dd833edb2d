// What a run holds between messages, counted at operator new and delete in this program: the same scenario
// with large frames (a request in the main loop, a message inside the wait its answer opens) and with small
// ones leaves the same heap held once the messages are handled, to within a few kilobytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "link/session.h"
#include "support/test_host.h"

#if defined(__GLIBC__)
#include <malloc.h>
#define ROOMLINK_TEST_COUNTS_HEAP 1
#endif

#ifdef ROOMLINK_TEST_COUNTS_HEAP
namespace {
long long liveBytes = 0;
void *counted(std::size_t size) {
    void *p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    liveBytes += static_cast<long long>(malloc_usable_size(p));
    return p;
}
void released(void *p) {
    if (p == nullptr) return;
    liveBytes -= static_cast<long long>(malloc_usable_size(p));
    std::free(p);
}
}  // namespace

void *operator new(std::size_t size) { return counted(size); }
void *operator new[](std::size_t size) { return counted(size); }
void operator delete(void *p) noexcept { released(p); }
void operator delete[](void *p) noexcept { released(p); }
void operator delete(void *p, std::size_t) noexcept { released(p); }
void operator delete[](void *p, std::size_t) noexcept { released(p); }
#endif

namespace roomlink {
namespace {

using testing::ackMessage;
using testing::exchangeMessage;
using testing::TestHost;

#ifdef ROOMLINK_TEST_COUNTS_HEAP
// Live bytes at the stop question that follows the handling of the main loop's request, less those before
// the run. The link is one prepared text, so that the test host holds nothing more for the larger frames.
long long heldAfter(size_t padFields) {
    sequenceCounter = 0;
    std::vector<std::pair<std::string, std::string>> pad(padFields, {"Pad", "x"});
    std::vector<std::pair<std::string, std::string>> request = pad;
    request.insert(request.begin(), {"GuestNumber", "7"});
    // The request, then inside its report's wait (the report is the run's first request, 1) a message that
    // the wait hands on, and the report's answer.
    const std::string link = testing::frame(exchangeMessage("VIPGuestLocatorRequest", 5, request)) +
                             testing::frame(exchangeMessage("VIPEmailChargePosting", 77, pad)) +
                             testing::frame(ackMessage(1));
    size_t at = 0;
    long long held = -1;
    long long before = 0;
    {
        TestHost host;
        host.autoAcknowledge = false;
        host.stopWhenIdle = false;
        host.answerLogIn();
        host.linkWithoutEnd = [&link, &at](uint8_t &byte) {
            if (at == link.size()) return false;
            byte = static_cast<uint8_t>(link[at++]);
            return true;
        };
        host.stopWhen = [&](const TestHost &h) {
            if (at < link.size() || h.trace.empty() || h.trace.back() != "link-status 0") return false;
            if (held < 0) held = liveBytes - before;
            return true;
        };
        // What the scenario itself records is given its room before the count starts.
        host.trace.reserve(256);
        host.sent.reserve(64);
        host.logs.reserve(64);
        host.linkStatuses.reserve(64);
        before = liveBytes;
        host.run();
        EXPECT_EQ(host.traceOf("guest-locator").size(), 1u);
    }
    return held;
}
#endif

TEST(RunRetention, LargeFramesLeaveNoMoreHeldThanSmallOnes) {
#ifndef ROOMLINK_TEST_COUNTS_HEAP
    GTEST_SKIP() << "counts the heap through glibc's malloc_usable_size";
#else
    const long long small = heldAfter(2);
    const long long large = heldAfter(20000);  // frames of about 900 KB
    ASSERT_GE(small, 0);
    ASSERT_GE(large, 0);
    EXPECT_LT(large - small, 16 * 1024) << "small " << small << ", large " << large;
    std::printf("held between messages: %lld bytes after small frames, %lld after large ones\n", small, large);
#endif
}

}  // namespace
}  // namespace roomlink
