// The main loop through Run's body, scenario by scenario.
#include <gtest/gtest.h>

#include <algorithm>

#include "link/session.h"
#include "support/test_host.h"

namespace roomlink {
namespace {

using testing::ackMessage;
using testing::commandOf;
using testing::exchangeMessage;
using testing::fieldOf;
using testing::sequenceOf;
using testing::TestHost;

const char kNotAnswering[] = "Istek vremena za odgovor: Telefonska Centrala se ne odaziva";

class MainLoop : public ::testing::Test {
protected:
    void SetUp() override { sequenceCounter = 0; }
    TestHost host;
};

TEST_F(MainLoop, StopBeforeTheFirstPassStillLogsOut) {
    host.stopAnswers = {1};
    EXPECT_EQ(host.run(), 0);
    EXPECT_EQ(host.sentCommands(), std::vector<std::string>{"VIPUnbind"});
    EXPECT_TRUE(host.traceOf("user-name").empty());
    EXPECT_EQ(host.reads, 0);  // the log-out's wait ends at once while the stop request stands
}

TEST_F(MainLoop, LogsInReportsTheLinkAndLogsOutWithTheNextNumber) {
    EXPECT_EQ(host.run(), 0);
    EXPECT_EQ(host.sentCommands(), (std::vector<std::string>{"VIPBind", "VIPUnbind"}));
    EXPECT_EQ(sequenceOf(host.sent[1]), 1);
    EXPECT_EQ(fieldOf(host.sent[0], "UserName"), "hotel");
    EXPECT_EQ(fieldOf(host.sent[0], "Password"), "secret");
    EXPECT_EQ(host.linkStatuses, std::vector<int32_t>{0});
    EXPECT_EQ(host.traceOf("user-name"), std::vector<std::string>{"user-name 255"});
    EXPECT_EQ(host.traceOf("password"), std::vector<std::string>{"password 255"});
}

TEST_F(MainLoop, SixFailedLogInsAreSilentTheSeventhAndLaterAreReported) {
    for (int i = 0; i < 8; ++i) host.refuse("VIPBind", "5", "Locked");
    EXPECT_EQ(host.run(), 0);
    EXPECT_EQ(host.traceOf("user-name").size(), 9u);  // fetched afresh before every attempt
    EXPECT_EQ(host.timeouts, 2);
    EXPECT_EQ(host.linkStatuses, (std::vector<int32_t>{1, 1, 0}));
    std::vector<std::string> lines = host.traceOf("log Istek");
    EXPECT_EQ(lines.size(), 2u);
    // each report is the line, then status 1, then the time-out notice
    auto first = std::find(host.trace.begin(), host.trace.end(), std::string("log ") + kNotAnswering);
    ASSERT_NE(first, host.trace.end());
    EXPECT_EQ(*(first + 1), "link-status 1");
    EXPECT_EQ(*(first + 2), "timeout");
}

TEST_F(MainLoop, TheHostsCredentialBufferMayBeFullWithoutATerminatingZero) {
    host.fillWholeCredentialBuffer = true;
    host.run();
    EXPECT_EQ(fieldOf(host.sent[0], "UserName"), std::string(255, 'x'));
    EXPECT_EQ(fieldOf(host.sent[0], "Password"), std::string(255, 'x'));
}

struct PollCase {
    int64_t stopAfterMs;
    size_t polls;
};

void PrintTo(const PollCase &c, std::ostream *os) { *os << "stop after " << c.stopAfterMs << " ms"; }

class PollInterval : public ::testing::TestWithParam<PollCase> {};

// Each empty read takes 100 ms, so the pass that checks at 4.9 s sends nothing and the one at 5.0 s polls.
TEST_P(PollInterval, PollsAfterFiveSecondsWithoutASend) {
    sequenceCounter = 0;
    TestHost host;
    host.stopWhenIdle = false;
    const int64_t start = host.nowMs();
    const int64_t stopAt = start + GetParam().stopAfterMs;
    host.stopWhen = [stopAt](const TestHost &h) { return h.nowMs() >= stopAt; };
    host.run();
    size_t polls = 0;
    for (const auto &command : host.sentCommands()) polls += command == "VIPLinkStatus";
    EXPECT_EQ(polls, GetParam().polls);
    EXPECT_EQ(host.traceOf("log Poslana je provjera statusa komunikacije").size(), GetParam().polls);
}

INSTANTIATE_TEST_SUITE_P(Table, PollInterval,
                         ::testing::Values(PollCase{5000, 0}, PollCase{5100, 1}, PollCase{10100, 2}));

TEST_F(MainLoop, AnAnsweredMessageRestartsThePollInterval) {
    host.stopWhenIdle = false;
    const int64_t start = host.nowMs();
    host.answerLogIn();
    host.queueNoByte(30);  // 3 s
    host.queueFrame(exchangeMessage("VIPLinkStatus", 9));  // answered: the interval restarts
    host.stopWhen = [start](const TestHost &h) { return h.nowMs() >= start + 7100; };
    host.run();
    for (const auto &command : host.sentCommands()) EXPECT_NE(command, "VIPLinkStatus");
}

TEST_F(MainLoop, APollThatIsRefusedEndsRunAfterTheLogOut) {
    host.stopWhenIdle = false;
    host.refuse("VIPLinkStatus", "5", "Down");
    host.idleReadMs = 5000;
    EXPECT_EQ(host.run(), 0);
    EXPECT_EQ(host.sentCommands(), (std::vector<std::string>{"VIPBind", "VIPLinkStatus", "VIPUnbind"}));
    EXPECT_EQ(host.logs.back().text, "Primljen je ACK");  // the log-out was awaited and acknowledged
    EXPECT_EQ(host.timeouts, 1);
    EXPECT_EQ(host.linkStatuses, (std::vector<int32_t>{0, 1}));
}

TEST_F(MainLoop, APollRefusedWithCodeTwoCountsAsAnswered) {
    host.stopWhenIdle = false;
    host.refuse("VIPLinkStatus", "2", "Busy");
    host.idleReadMs = 5000;
    const int64_t start = host.nowMs();
    host.stopWhen = [start](const TestHost &h) { return h.nowMs() >= start + 15000; };
    host.run();
    EXPECT_EQ(host.timeouts, 0);
    EXPECT_EQ(host.sentCommands(), (std::vector<std::string>{"VIPBind", "VIPLinkStatus", "VIPLinkStatus", "VIPUnbind"}));
}

TEST_F(MainLoop, APollRefusedWithCodeOneLogsInAgain) {
    host.stopWhenIdle = false;
    host.refuse("VIPLinkStatus", "1", "Who are you");
    host.idleReadMs = 5000;
    const int64_t start = host.nowMs();
    host.stopWhen = [start](const TestHost &h) { return h.nowMs() >= start + 10000; };
    host.run();
    EXPECT_EQ(host.sentCommands(), (std::vector<std::string>{"VIPBind", "VIPLinkStatus", "VIPBind", "VIPUnbind"}));
    EXPECT_EQ(sequenceOf(host.sent[3]), 1);  // the renewed log-in renumbered
    EXPECT_EQ(host.timeouts, 0);
}

TEST_F(MainLoop, AnUnansweredPollEndsRun) {
    host.stopWhenIdle = false;
    host.ignore("VIPLinkStatus");
    host.idleReadMs = 1000;
    EXPECT_EQ(host.run(), 0);
    EXPECT_EQ(host.sentCommands(), (std::vector<std::string>{"VIPBind", "VIPLinkStatus", "VIPUnbind"}));
    EXPECT_EQ(host.timeouts, 1);
}

TEST_F(MainLoop, LinkDroppedAndBackForceANewLogIn) {
    host.linkStates = {0, -1, 1};
    EXPECT_EQ(host.run(), 0);
    EXPECT_EQ(host.sentCommands(), (std::vector<std::string>{"VIPBind", "VIPBind", "VIPUnbind"}));
    EXPECT_EQ(host.logTexts(), (std::vector<std::string>{
                                   "Poslan je VIPBind", "Primljen je ACK",
                                   "Prekinuta je veza sa telefonskom centralom",
                                   "Ponovo je uspostavljena veza sa telefonskom centralom",
                                   "Poslan je VIPBind", "Primljen je ACK"}));
    // the drop reports 1 without a time-out notice; the return is reported only by the log-in
    EXPECT_EQ(host.linkStatuses, (std::vector<int32_t>{0, 1, 0}));
    EXPECT_EQ(host.timeouts, 0);
}

TEST_F(MainLoop, AReceivedMessageReportsTheLinkTwiceAndResetsFailures) {
    host.queueAfterLogIn(exchangeMessage("VIPLinkStatus", 42));
    host.run();
    EXPECT_EQ(host.linkStatuses, (std::vector<int32_t>{0, 0, 0}));
    ASSERT_EQ(host.sent.size(), 3u);
    EXPECT_EQ(commandOf(host.sent[1]), "VIPAcknowledgement");
    EXPECT_EQ(sequenceOf(host.sent[1]), 42);
}

// The link dropped or back starts the count of failed log-ins afresh: six failures, the change, and one
// more failure stay silent.
class FailuresAfterALinkChange : public ::testing::TestWithParam<int32_t> {};

TEST_P(FailuresAfterALinkChange, StartFromNothing) {
    sequenceCounter = 0;
    TestHost host;
    for (int i = 0; i < 7; ++i) host.refuse("VIPBind", "5", "Locked");
    host.linkStates = {0, 0, 0, 0, 0, 0, GetParam()};
    host.run();
    EXPECT_EQ(host.traceOf("send <VipMsg Command=\"VIPBind\"").size(), 8u);
    EXPECT_EQ(host.timeouts, 0);
    EXPECT_TRUE(host.traceOf("log Istek").empty());
}

INSTANTIATE_TEST_SUITE_P(LinkStates, FailuresAfterALinkChange, ::testing::Values(-1, 1),
                         [](const auto &info) { return std::string(info.param < 0 ? "Dropped" : "Back"); });

// Status 0 is reported before the message is dispatched (before its reception line, its answer and its
// post), and once more after the dispatch.
TEST_F(MainLoop, AReceivedMessageIsReportedBeforeAndAfterItsDispatch) {
    host.queueAfterLogIn(exchangeMessage("VIPRoomStatus", 8, {{"RoomNumber", "301"}, {"RoomStatus", "2"}}));
    host.run();
    const auto at = [this](const std::string &line) {
        return std::find(host.trace.begin(), host.trace.end(), line) - host.trace.begin();
    };
    const auto reception = at("log Primljena je poruka VIPRoomStatus");
    const auto post = at("room-status 21 301 2");
    ASSERT_LT(post, static_cast<long>(host.trace.size()));
    ASSERT_GT(reception, 0);
    EXPECT_EQ(host.trace[static_cast<size_t>(reception - 1)], "link-status 0");
    // the log-in's report and the message's own, both before the dispatch
    EXPECT_EQ(std::count(host.trace.begin(), host.trace.begin() + reception, "link-status 0"), 2);
    EXPECT_EQ(host.trace[static_cast<size_t>(post + 2)], "link-status 0");  // after the post and the answer
    EXPECT_EQ(host.linkStatuses, (std::vector<int32_t>{0, 0, 0}));
}

// After a successful log-in the same pass goes on: the poll that has fallen due, the host event and the
// reception all come before the next pass asks for the link state.
TEST_F(MainLoop, ASuccessfulLogInGoesOnInTheSamePass) {
    host.linkStates = {0, 0};
    host.queueDelay(5000);  // the log-in's answer comes late enough for the poll to be due
    host.queueFrame(ackMessage(0));
    // Every request is acknowledged; the event's request is followed by a message for the reception step.
    host.onSend = [](TestHost &h, const std::string &message) {
        const std::string command = commandOf(message);
        if (command == "VIPBind" || command == "VIPAcknowledgement") return;
        h.queueFrame(ackMessage(sequenceOf(message)));
        if (command == "VIPSetLineStatus") h.queueFrame(exchangeMessage("VIPLinkStatus", 3));
    };
    testing::EventSpec event;
    event.commandCode = "63";
    event.roomNumber = "101";
    event.lineStatus = "2";
    host.events = {event};
    host.run();
    std::vector<std::string> steps;
    for (const auto &line : host.trace) {
        if (line.rfind("link-state", 0) == 0 || line.rfind("fetch", 0) == 0 || line == "link-status 0")
            steps.push_back(line);
        else if (line.rfind("send ", 0) == 0)
            steps.push_back(commandOf(line.substr(5)));
    }
    const std::vector<std::string> firstPass = {
        "link-state 0",                                 // the pass begins
        "VIPBind",          "link-status 0",            // the log-in
        "VIPLinkStatus",                                // the poll
        "fetch 63 101",     "VIPSetLineStatus",         // the host event
        "link-status 0",    "VIPAcknowledgement", "link-status 0",  // the reception
        "link-state 0"};                                // the next pass
    ASSERT_GE(steps.size(), firstPass.size());
    EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + 10), firstPass);
}

TEST_F(MainLoop, LinkLostWhileReadingForcesANewLogIn) {
    host.answerLogIn();
    host.queueLinkLost();
    host.run();
    EXPECT_EQ(host.sentCommands(), (std::vector<std::string>{"VIPBind", "VIPBind", "VIPUnbind"}));
    EXPECT_EQ(host.timeouts, 1);
    EXPECT_EQ(host.linkStatuses, (std::vector<int32_t>{0, 1, 0}));
}

TEST_F(MainLoop, ARoomStatusDuringTheLogInIsDroppedAndAfterItAnswered) {
    host.onSend = [](TestHost &h, const std::string &message) {
        if (commandOf(message) == "VIPBind") {
            h.queueFrame(exchangeMessage("VIPRoomStatus", 5, {{"RoomNumber", "301"}, {"RoomStatus", "2"}}));
            h.queueFrame(ackMessage(0));
            h.queueFrame(exchangeMessage("VIPRoomStatus", 6, {{"RoomNumber", "302"}, {"RoomStatus", "1"}}));
        } else if (commandOf(message) != "VIPAcknowledgement") {
            h.queueFrame(ackMessage(sequenceOf(message)));
        }
    };
    host.run();
    std::vector<int32_t> answered;
    for (const auto &message : host.sent)
        if (commandOf(message) == "VIPAcknowledgement") answered.push_back(sequenceOf(message));
    EXPECT_EQ(answered, std::vector<int32_t>{6});
}

// A peer that answers every request with another request before the acknowledgement: waits nest one level
// per message, up to a bound; past it, messages are refused (answered, not handled) and the waits unwind.
TEST_F(MainLoop, AFloodOfNestedRequestsIsBoundedAndEveryMessageAnswered) {
    // Each request is answered with a new request; the acknowledgements are held back until the driver
    // refuses one, then given innermost first, so that every open wait gets its own.
    int sentRequests = 0;
    std::vector<int32_t> held;
    host.onSend = [&sentRequests, &held](TestHost &h, const std::string &message) {
        const std::string command = commandOf(message);
        if (command == "VIPBind") {
            return;  // answered by the script
        } else if (command == "VIPGuestLocatorReport") {
            held.push_back(sequenceOf(message));
            if (++sentRequests <= 100) {
                h.queueFrame(exchangeMessage("VIPGuestLocatorRequest", 1000 + sentRequests, {{"GuestNumber", "7"}}));
                return;
            }
        } else if (command != "VIPAcknowledgement" || fieldOf(message, "Success") != "FALSE") {
            if (command != "VIPAcknowledgement") h.queueFrame(ackMessage(sequenceOf(message)));
            return;
        }
        for (auto it = held.rbegin(); it != held.rend(); ++it) h.queueFrame(ackMessage(*it));
        held.clear();
    };
    host.answerLogIn();
    host.queueFrame(exchangeMessage("VIPGuestLocatorRequest", 1000, {{"GuestNumber", "7"}}));
    EXPECT_EQ(host.run(), 0);
    int refused = 0, answeredPositively = 0, handled = 0;
    for (const auto &message : host.sent) {
        if (commandOf(message) != "VIPAcknowledgement") continue;
        if (fieldOf(message, "Success") == "FALSE") {
            ++refused;
            EXPECT_EQ(fieldOf(message, "ErrorCode"), "254");
        } else {
            ++answeredPositively;
        }
    }
    for (const auto &line : host.logTexts()) handled += line == "Primljena je poruka VIPGuestLocatorRequest";
    // the top-level request and one per open wait below the bound were handled; the one past it refused
    EXPECT_EQ(handled, kMaxWaitNesting);
    EXPECT_EQ(answeredPositively, kMaxWaitNesting);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(sentRequests, kMaxWaitNesting);
}

// The refusal at the bound answers the message it refuses, by that message's own Sequence, and nothing of
// that message reaches the host. The bound is the one docs/wire.md gives: a message that arrives while 16
// waits are open is refused, one that arrives while 15 are open is handled.
TEST_F(MainLoop, TheRefusalAtTheBoundCarriesTheRefusedMessagesSequenceAndReachesNoHost) {
    constexpr int kDocumentedBound = 16;
    std::vector<int32_t> held;  // the reports' sequences, acknowledged once a refusal came
    int32_t refusedSequence = -1;
    int refusals = 0;
    host.onSend = [&](TestHost &h, const std::string &message) {
        const std::string command = commandOf(message);
        if (command == "VIPBind") return;
        if (command == "VIPGuestLocatorReport") {
            // every report is answered only with a new request, numbered from 2000 and naming its own guest
            held.push_back(sequenceOf(message));
            const int32_t next = 2000 + static_cast<int32_t>(held.size());
            h.queueFrame(exchangeMessage("VIPGuestLocatorRequest", next, {{"GuestNumber", std::to_string(next)}}));
            return;
        }
        if (command != "VIPAcknowledgement") {
            h.queueFrame(ackMessage(sequenceOf(message)));
            return;
        }
        if (fieldOf(message, "Success") != "FALSE") return;
        ++refusals;
        refusedSequence = sequenceOf(message);
        EXPECT_EQ(fieldOf(message, "ErrorCode"), "254");
        EXPECT_EQ(fieldOf(message, "ErrorMsg"), "Busy: too many nested requests");
        for (auto it = held.rbegin(); it != held.rend(); ++it) h.queueFrame(ackMessage(*it));
        held.clear();
    };
    host.answerLogIn();
    host.queueFrame(exchangeMessage("VIPGuestLocatorRequest", 2000, {{"GuestNumber", "2000"}}));
    EXPECT_EQ(host.run(), 0);

    EXPECT_EQ(refusals, 1);
    // requests 2000 (main loop) to 2015 (in the 15th open wait) were handled; 2016 came in the 16th
    EXPECT_EQ(refusedSequence, 2000 + kDocumentedBound);
    std::vector<std::string> asked = host.traceOf("guest-locator ");
    ASSERT_EQ(asked.size(), static_cast<size_t>(kDocumentedBound));
    EXPECT_EQ(asked.back(), "guest-locator " + std::to_string(2000 + kDocumentedBound - 1));
    std::vector<std::string> received;
    for (const auto &line : host.logTexts())
        if (line.rfind("Primljena je poruka", 0) == 0) received.push_back(line);
    EXPECT_EQ(received.size(), static_cast<size_t>(kDocumentedBound));
    EXPECT_EQ(kMaxWaitNesting, kDocumentedBound);
}

}  // namespace
}  // namespace roomlink
