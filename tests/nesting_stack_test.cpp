// Run at the nesting bound on a thread whose stack is the size the header states: the exchange answers each
// of the driver's requests only with a new request until sixteen waits are open, by each of the three
// requests that make the driver send and wait (a guest's room, a bill, the guest list). The stack the run
// used is measured by painting the thread's stack before it starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "link/session.h"
#include "roomlink/host_abi.h"
#include "support/test_host.h"

#ifndef _WIN32
#include <pthread.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define ROOMLINK_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ROOMLINK_TEST_ASAN 1
#endif
#endif

namespace roomlink {
namespace {

using testing::ackMessage;
using testing::commandOf;
using testing::exchangeMessage;
using testing::fieldOf;
using testing::sequenceOf;
using testing::TestHost;

struct NestingCase {
    const char *name;
    std::string request;  // the exchange's request: %d stands for its sequence number
    std::string nestsOn;  // the driver's request that the exchange answers with the next one
};

void PrintTo(const NestingCase &c, std::ostream *os) { *os << c.name; }

std::string requestNumbered(const NestingCase &c, int32_t sequence) {
    if (c.request == "VIPGuestLocatorRequest")
        return exchangeMessage(c.request, sequence, {{"GuestNumber", std::to_string(sequence)}});
    if (c.request == "VIPGuestBillRequest")
        return exchangeMessage(c.request, sequence, {{"RoomNumber", "204"}, {"GuestNumber", "1733"}});
    return exchangeMessage(c.request, sequence);
}

// The scenario of one case: how deep the waits went and whether one message was refused at the bound.
struct Outcome {
    size_t deepest = 0;
    int refusals = 0;
    int32_t result = -1;
};

void playNesting(const NestingCase &c, Outcome &out) {
    sequenceCounter = 0;
    TestHost host;
    host.accounts["1733"] = 55;
    host.billItems[55] = {{"Minibar", 12.5}};
    testing::EventSpec entry;
    entry.commandCode = "76";
    entry.roomNumber = "101";
    host.guestList = {entry};
    testing::GuestSpec guest;
    guest.guestNumber = "1733";
    guest.firstName = "Ana";
    guest.lastName = "Horvat";
    host.guests["101"] = guest;
    std::vector<int32_t> held;
    int32_t next = 5000;
    host.onSend = [&](TestHost &h, const std::string &message) {
        const std::string command = commandOf(message);
        if (command == "VIPBind") return;
        if (command == c.nestsOn) {
            held.push_back(sequenceOf(message));
            out.deepest = std::max(out.deepest, held.size());
            h.queueFrame(requestNumbered(c, ++next));
            return;
        }
        if (command != "VIPAcknowledgement") {
            h.queueFrame(ackMessage(sequenceOf(message)));
            return;
        }
        if (fieldOf(message, "Success") != "FALSE") return;
        ++out.refusals;
        for (auto it = held.rbegin(); it != held.rend(); ++it) h.queueFrame(ackMessage(*it));
        held.clear();
    };
    host.answerLogIn();
    host.queueFrame(requestNumbered(c, next));
    out.result = host.run();
}

#if !defined(_WIN32) && !defined(ROOMLINK_TEST_ASAN)
struct ThreadRun {
    const NestingCase *c;
    Outcome outcome;
    size_t used = 0;  // bytes of the thread's stack below the frame that called the run
};

constexpr unsigned char kPaint = 0xA5;

[[gnu::noinline]] void paintBelow(const unsigned char *low, unsigned char *here) {
    // Everything between the stack's low end and a little below this frame, written through volatile so that
    // no byte is left out.
    volatile unsigned char *p = const_cast<unsigned char *>(low);
    for (; p < here - 512; ++p) *p = kPaint;
}

void *runOnThread(void *argument) {
    ThreadRun &run = *static_cast<ThreadRun *>(argument);
    pthread_attr_t attr;
    void *stackLow = nullptr;
    size_t stackSize = 0;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstack(&attr, &stackLow, &stackSize);
    pthread_attr_destroy(&attr);
    unsigned char mark = 0;
    unsigned char *here = &mark;
    const auto *low = static_cast<const unsigned char *>(stackLow) + 256;
    paintBelow(low, here);
    playNesting(*run.c, run.outcome);
    const unsigned char *touched = low;
    while (touched < here && *touched == kPaint) ++touched;
    run.used = static_cast<size_t>(here - touched);
    return nullptr;
}
#endif

class NestingStack : public ::testing::TestWithParam<NestingCase> {};

TEST_P(NestingStack, SixteenNestedWaitsFitTheStatedStack) {
#if defined(_WIN32) || defined(ROOMLINK_TEST_ASAN)
    // Windows: the thread's stack size is set through POSIX threads here. AddressSanitizer: its red zones and
    // its own frames make every frame several times larger, so the stack stated for a host's build does not
    // hold; release and i686 run this on the stated stack. The scenario itself is played on this thread.
    Outcome outcome;
    playNesting(GetParam(), outcome);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.deepest, static_cast<size_t>(kMaxWaitNesting));
    EXPECT_EQ(outcome.refusals, 1);
#else
    ThreadRun run{&GetParam(), {}, 0};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, ROOMLINK_RUN_STACK_BYTES), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, runOnThread, &run), 0);
    pthread_attr_destroy(&attr);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    EXPECT_EQ(run.outcome.result, 0);
    EXPECT_EQ(run.outcome.deepest, static_cast<size_t>(kMaxWaitNesting));
    EXPECT_EQ(run.outcome.refusals, 1);
    ::testing::Test::RecordProperty("stack_used_bytes", static_cast<int>(run.used));
    std::printf("%s: %zu bytes of stack used at %d nested waits, test host included (stated: %d)\n",
                GetParam().name, run.used, kMaxWaitNesting, ROOMLINK_RUN_STACK_BYTES);
    EXPECT_LT(run.used, static_cast<size_t>(ROOMLINK_RUN_STACK_BYTES));
#endif
}

INSTANTIATE_TEST_SUITE_P(Requests, NestingStack,
                         ::testing::Values(NestingCase{"Locator", "VIPGuestLocatorRequest", "VIPGuestLocatorReport"},
                                           NestingCase{"Bill", "VIPGuestBillRequest", "VIPGuestBillItem"},
                                           NestingCase{"GuestList", "VIPDatabaseResynRequest", "VIPDatabaseResyncStart"}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace roomlink
