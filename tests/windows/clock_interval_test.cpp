// The real Windows clock under the DLL: a host that loads roomlink.dll and times every send on its own
// performance counter sees each unanswered log-in give up 11 s after it was sent and each link-status poll go
// out 5 s after the one before, within 2 ms, every time. A clock that moves in steps of 10 to 16 ms puts
// these gaps up to a step early or late.
//
// Early is read from the gap itself: nothing on the host's side can make a send come sooner. Late is read
// from the driver's turns: the driver may send only when the host's read hands it the thread, so on a busy
// machine the gap can grow by however long the host's thread waited for a processor. What the driver's clock
// decides is whether it let a turn pass that came more than 2 ms after the deadline; that is what is checked.
#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "support/test_host.h"

namespace roomlink {
namespace {

using testing::ackMessage;
using testing::commandOf;
using testing::frame;
using testing::sequenceOf;

constexpr int kUnansweredLogIns = 5;  // time-outs measured: the log-ins left unanswered
constexpr int kPolls = 16;            // polls answered: 15 gaps between them
constexpr double kTimeoutMs = 11000;
constexpr double kPollIntervalMs = 5000;
constexpr double kEarlyMs = 1;  // the driver counts whole milliseconds, so a gap may read up to 1 ms short
constexpr double kLateMs = 2;

double nowMs() {
    LARGE_INTEGER counter{};
    LARGE_INTEGER frequency{};
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(counter.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

struct Send {
    std::string command;
    double at = 0;
    double lastTurnLetPass = 0;  // the latest read that returned without the driver sending after it
    double ledTurn = 0;          // the read after which the driver sent this
    double firstCallAfter = 0;   // the driver's first call to the host after this send
};

struct TimedHost {
    std::deque<char> pending;
    std::vector<Send> sends;
    int bindsSeen = 0;
    int pollsSeen = 0;
    bool stop = false;
    double nextDeadline = 0;  // when the driver's next send is due; the host waits briefly only well before it
    double lastTurn = 0;      // the last read that returned with no byte: the driver's turn
    double turnBefore = 0;    // the one before it
    bool awaitingCall = false;  // a send happened and the driver has not called the host since
};

// The driver's first call after a send bounds when it read its clock for that send.
void noteCall(TimedHost &timed) {
    if (timed.awaitingCall) timed.sends.back().firstCallAfter = nowMs();
    timed.awaitingCall = false;
}

TimedHost *host = nullptr;

int32_t ROOMLINK_CALL credentials(void *, char *buffer, int32_t) {
    std::snprintf(buffer, 16, "hotel");
    return 0;
}

int32_t ROOMLINK_CALL readByte(void *, uint8_t *byte) {
    noteCall(*host);
    if (!host->pending.empty()) {
        *byte = static_cast<uint8_t>(host->pending.front());
        host->pending.pop_front();
        return 0;
    }
    // Sleep(1) well before the next send is due; near it, hand the driver its turn at once, so that the host's
    // own pace adds next to nothing to the gap measured.
    if (host->nextDeadline - nowMs() > 30) Sleep(1);
    host->turnBefore = host->lastTurn;
    host->lastTurn = nowMs();
    return 1;
}

int32_t ROOMLINK_CALL sendMessage(void *, const char *text, int32_t length) {
    const double at = nowMs();
    const std::string message(text, static_cast<size_t>(length));
    const std::string command = commandOf(message);
    // The last turn led to this send; the one before it was let pass.
    noteCall(*host);
    host->sends.push_back(Send{command, at, host->turnBefore, host->lastTurn, 0});
    host->awaitingCall = true;
    if (command == "VIPBind") {
        if (++host->bindsSeen > kUnansweredLogIns) {
            const std::string answer = frame(ackMessage(0), '0', '0');
            host->pending.insert(host->pending.end(), answer.begin(), answer.end());
            host->nextDeadline = at + kPollIntervalMs;
        } else {
            host->nextDeadline = at + kTimeoutMs;
        }
    } else if (command == "VIPLinkStatus") {
        if (++host->pollsSeen == kPolls) host->stop = true;
        const std::string answer = frame(ackMessage(sequenceOf(message)), '0', '0');
        host->pending.insert(host->pending.end(), answer.begin(), answer.end());
        host->nextDeadline = at + kPollIntervalMs;
    } else if (command == "VIPUnbind") {
        const std::string answer = frame(ackMessage(sequenceOf(message)), '0', '0');
        host->pending.insert(host->pending.end(), answer.begin(), answer.end());
    }
    return 0;
}

int32_t ROOMLINK_CALL isStopRequested(void *) {
    noteCall(*host);
    return host->stop ? 1 : 0;
}
int32_t ROOMLINK_CALL noEvent(void *, HostEvent *) { return 1; }
int32_t ROOMLINK_CALL ignoreLog(void *, const HostDateTime *, const char *) { return 0; }
int32_t ROOMLINK_CALL ignoreStatus(void *, int32_t) { return 0; }
int32_t ROOMLINK_CALL noChange(void *) { return 0; }
int32_t ROOMLINK_CALL ignoreTimeout(void *) { return 0; }

TEST(WindowsClock, TimeOutsAndPollIntervalsHoldToTheMillisecond) {
    HMODULE module = LoadLibraryA("roomlink.dll");
    ASSERT_NE(module, nullptr);
    const auto run = reinterpret_cast<RoomlinkRunFn>(reinterpret_cast<void (*)()>(GetProcAddress(module, "Run")));
    ASSERT_NE(run, nullptr);

    TimedHost timed;
    host = &timed;
    HostCallbacks callbacks{};
    callbacks.hostGetUserName = credentials;
    callbacks.hostGetPassword = credentials;
    callbacks.hostFetchEvent = noEvent;
    callbacks.hostReadByte = readByte;
    callbacks.hostSendMessage = sendMessage;
    callbacks.hostIsStopRequested = isStopRequested;
    callbacks.hostWriteLog = ignoreLog;
    callbacks.hostSetLinkStatus = ignoreStatus;
    callbacks.hostPollLinkState = noChange;
    callbacks.hostReportTimeout = ignoreTimeout;
    EXPECT_EQ(run(&callbacks), 0);
    host = nullptr;
    FreeLibrary(module);

    // Each gap between two sends of the same kind: a log-in after an unanswered one, a poll after a poll.
    // Each gap between two sends of the same kind (a log-in after an unanswered one, a poll after a poll), and
    // how long after the deadline the driver let its latest turn pass.
    std::vector<double> timeouts, intervals, timeoutPasses, intervalPasses;
    for (size_t i = 1; i < timed.sends.size(); ++i) {
        const Send &before = timed.sends[i - 1];
        const Send &after = timed.sends[i];
        if (after.command != before.command) continue;
        const bool logIn = after.command == "VIPBind";
        if (!logIn && after.command != "VIPLinkStatus") continue;
        const double expected = logIn ? kTimeoutMs : kPollIntervalMs;
        // When the driver read the clock its interval counts from: a log-in's wait starts after its send, before
        // the next call to the host; a poll's interval at the turn that led to the poll, before its send.
        const double startLow = logIn ? before.at : before.ledTurn;
        const double startHigh = logIn ? before.firstCallAfter : before.at;
        const double gap = after.at - before.at;
        const double passedAfterDeadline = after.lastTurnLetPass - (startHigh + expected);
        (logIn ? timeouts : intervals).push_back(gap);
        (logIn ? timeoutPasses : intervalPasses).push_back(passedAfterDeadline);
        EXPECT_GE(after.at - startLow, expected - kEarlyMs) << after.command << " " << i << " came early";
        EXPECT_LT(passedAfterDeadline, kLateMs) << after.command << " " << i << " came late: the driver let a turn pass "
                                                << passedAfterDeadline << " ms after its deadline";
    }
    ASSERT_EQ(timeouts.size(), static_cast<size_t>(kUnansweredLogIns));
    ASSERT_EQ(intervals.size(), static_cast<size_t>(kPolls - 1));
    auto range = [](const std::vector<double> &gaps) {
        double low = gaps.front(), high = gaps.front();
        for (double gap : gaps) low = gap < low ? gap : low, high = gap > high ? gap : high;
        char text[64];
        std::snprintf(text, sizeof text, "%.1f to %.1f ms", low, high);
        return std::string(text);
    };
    std::printf("time-outs %s; poll intervals %s; turns let pass after the deadline: %s, %s\n",
                range(timeouts).c_str(), range(intervals).c_str(), range(timeoutPasses).c_str(),
                range(intervalPasses).c_str());
}

}  // namespace
}  // namespace roomlink
