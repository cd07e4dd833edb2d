// Log-in, the acknowledgement wait and the driver's own acknowledgements, driven directly.
#include <gtest/gtest.h>

#include "link/session.h"

#include <cstring>
#include <functional>
#include "support/test_host.h"

namespace roomlink {
namespace {

using testing::ackMessage;
using testing::commandOf;
using testing::describe;
using testing::exchangeMessage;
using testing::fieldOf;
using testing::secondsBetween;
using testing::sentAt;
using testing::sequenceOf;
using testing::TestHost;

const char kNegativePrefix[] = "Primljen je odgovor gre\x9Ake ";

TEST(LogIn, SendsVipBindWithSequenceZeroAndRenumbersFromOne) {
    TestHost host;
    sequenceCounter = 77;
    EXPECT_EQ(logIn(*host.callbacks(), "recepcija", "tajna"), 0);
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent[0],
              "<VipMsg Command=\"VIPBind\" Sequence=\"0\">"
              "<VipData Field=\"Version\" Value=\"11\" Type=\"Numerical\"/>"
              "<VipData Field=\"UserName\" Value=\"recepcija\" Type=\"String\"/>"
              "<VipData Field=\"Password\" Value=\"tajna\" Type=\"String\"/>"
              "<VipData Field=\"Date\" Value=\"20210303\" Type=\"String\"/>"
              "<VipData Field=\"Time\" Value=\"140509\" Type=\"String\"/></VipMsg>");
    EXPECT_EQ(host.logTexts(), (std::vector<std::string>{"Poslan je VIPBind", "Primljen je ACK"}));
    EXPECT_EQ(nextSequenceNumber(), 1);
}

struct LogInAnswer {
    const char *name;
    std::string answer;
    int32_t result;
    std::string lastLog;
};

void PrintTo(const LogInAnswer &c, std::ostream *os) { *os << c.name; }

class LogInAnswers : public ::testing::TestWithParam<LogInAnswer> {};

TEST_P(LogInAnswers, DecideTheResult) {
    TestHost host;
    host.autoAcknowledge = false;
    host.queueFrame(GetParam().answer);
    EXPECT_EQ(logIn(*host.callbacks(), "u", "p"), GetParam().result);
    ASSERT_FALSE(host.logs.empty());
    EXPECT_EQ(host.logs.back().text, GetParam().lastLog);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogInAnswers,
    ::testing::Values(
        LogInAnswer{"true_in_small_letters",
                    exchangeMessage("VIPAcknowledgement", 0, {{"success", "true"}}), 0, "Primljen je ACK"},
        LogInAnswer{"refused", ackMessage(0, false, "5", "Bad user"), 2, std::string(kNegativePrefix) + "5:Bad user"},
        LogInAnswer{"code_two_counts_as_success", ackMessage(0, false, "2", "Already"), 0,
                    std::string(kNegativePrefix) + "2:Already"},
        LogInAnswer{"no_success_field_is_negative",
                    exchangeMessage("VIPAcknowledgement", 0, {{"ErrorCode", "0"}}), 2,
                    std::string(kNegativePrefix) + "0:"},
        LogInAnswer{"later_field_wins",
                    exchangeMessage("VIPAcknowledgement", 0, {{"Success", "FALSE"}, {"Success", "TRUE"}}), 0,
                    "Primljen je ACK"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(LogIn, IgnoresEverythingButItsOwnAcknowledgement) {
    TestHost host;
    host.autoAcknowledge = false;
    host.queueFrame(exchangeMessage("VIPRoomStatus", 9, {{"RoomNumber", "101"}, {"RoomStatus", "2"}}));
    host.queueFrame(ackMessage(3));
    host.queueFrame(ackMessage(0));
    EXPECT_EQ(logIn(*host.callbacks(), "u", "p"), 0);
    EXPECT_EQ(host.sent.size(), 1u);  // the room status was dropped unanswered
    EXPECT_TRUE(host.roomStatuses.empty());
    EXPECT_EQ(host.logTexts(), (std::vector<std::string>{"Poslan je VIPBind", "Primljen je ACK"}));
}

TEST(LogIn, StopRequestAndForeignRootEndTheWait) {
    TestHost stopped;
    stopped.stopAnswers = {1};
    EXPECT_EQ(logIn(*stopped.callbacks(), "u", "p"), 1);

    TestHost foreign;
    foreign.autoAcknowledge = false;
    foreign.queueFrame("<VipMsg/><Other/>");  // passes the frame check; the wait finds its VipMsg
    foreign.queueFrame(ackMessage(0));
    EXPECT_EQ(logIn(*foreign.callbacks(), "u", "p"), 0);
}

// The log-in does not look at its send result: whatever the host reports, the answer is awaited.
class LogInSendResults : public ::testing::TestWithParam<int32_t> {};

TEST_P(LogInSendResults, DoNotStopTheWaitForTheAnswer) {
    TestHost host;
    host.sendResults = {GetParam()};
    host.queueFrame(ackMessage(0));
    EXPECT_EQ(logIn(*host.callbacks(), "u", "p"), 0);
    EXPECT_EQ(host.logTexts(), (std::vector<std::string>{"Poslan je VIPBind", "Primljen je ACK"}));
    EXPECT_EQ(host.sent.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Failures, LogInSendResults, ::testing::Values(5, -99, -1),
                         [](const auto &info) {
                             return std::string(info.param == 5 ? "Failed" : info.param == -99 ? "LinkLost" : "Negative");
                         });

TEST(LogIn, MessagesThatKeepComingKeepTheWaitGoing) {
    TestHost host;
    host.stopWhenIdle = false;
    host.autoAcknowledge = false;
    // 24 s pass in the wait, 4 s between frames, but never a read without a byte.
    for (int i = 0; i < 5; ++i) {
        host.queueDelay(4000);
        host.queueFrame(exchangeMessage("VIPRoomStatus", 100 + i, {{"RoomNumber", "101"}, {"RoomStatus", "2"}}));
    }
    host.queueDelay(4000);
    host.queueFrame(ackMessage(0));
    EXPECT_EQ(logIn(*host.callbacks(), "u", "p"), 0);
    EXPECT_EQ(host.sent.size(), 1u);
}

// The lines of one log-in and of one acknowledgement wait carry the reading taken when it began. Here the
// local time moves on with every reading, so a line stamped with a later one would show.
struct StampCase {
    const char *name;
    bool positive;
};

void PrintTo(const StampCase &c, std::ostream *os) { *os << c.name; }

std::string answerTo(int32_t sequence, bool positive) {
    return positive ? ackMessage(sequence) : ackMessage(sequence, false, "5", "Bad");
}

class WaitStamps : public ::testing::TestWithParam<StampCase> {};

TEST_P(WaitStamps, TheLogInsLinesCarryItsOneReading) {
    TestHost host;
    host.localStepSeconds = 1;
    host.autoAcknowledge = false;
    host.queueFrame(answerTo(0, GetParam().positive));
    logIn(*host.callbacks(), "u", "p");
    ASSERT_EQ(host.logs.size(), 2u);
    EXPECT_EQ(describe(host.logs[1].when), describe(host.logs[0].when));
    // the request's trailer was composed after that reading
    EXPECT_GT(secondsBetween(host.logs[0].when, sentAt(host.sent[0])), 0);
}

TEST_P(WaitStamps, TheAnswerLineCarriesTheReadingTakenWhenTheWaitBegan) {
    TestHost host;
    host.localStepSeconds = 1;
    host.autoAcknowledge = false;
    sequenceCounter = 7;
    host.queueFrame(exchangeMessage("VIPRoomStatus", 42, {{"RoomNumber", "301"}, {"RoomStatus", "2"}}));
    host.queueFrame(answerTo(7, GetParam().positive));
    sendLinkStatus(*host.callbacks());
    ASSERT_EQ(host.logs.size(), 2u);
    const auto &reception = host.logs[0];  // the room status, received during the wait
    const auto &verdict = host.logs[1];
    ASSERT_EQ(reception.text, "Primljena je poruka VIPRoomStatus");
    // after the request was composed, before the message that came during the wait
    EXPECT_GT(secondsBetween(sentAt(host.sent[0]), verdict.when), 0);
    EXPECT_GT(secondsBetween(verdict.when, reception.when), 0);
}

INSTANTIATE_TEST_SUITE_P(Answers, WaitStamps,
                         ::testing::Values(StampCase{"Positive", true}, StampCase{"Negative", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// The time limit is noticed only when no frame comes: 10.9 s of silence go on, 11 s end the wait.
struct Limit {
    int64_t idleReadMs;
    int expectedReads;
};

void PrintTo(const Limit &c, std::ostream *os) { *os << c.idleReadMs << " ms a read"; }

class WaitLimit : public ::testing::TestWithParam<Limit> {};

TEST_P(WaitLimit, EndsAtElevenSeconds) {
    TestHost host;
    host.stopWhenIdle = false;
    host.idleReadMs = GetParam().idleReadMs;
    host.ignore("VIPLinkStatus");
    host.ignore("VIPBind");
    EXPECT_EQ(sendLinkStatus(*host.callbacks()), 1);
    EXPECT_EQ(host.reads, GetParam().expectedReads);

    TestHost login;
    login.stopWhenIdle = false;
    login.idleReadMs = GetParam().idleReadMs;
    login.ignore("VIPBind");
    EXPECT_EQ(logIn(*login.callbacks(), "u", "p"), 1);
    EXPECT_EQ(login.reads, GetParam().expectedReads);
}

INSTANTIATE_TEST_SUITE_P(Table, WaitLimit, ::testing::Values(Limit{10900, 2}, Limit{11000, 1}, Limit{1000, 11}));

TEST(AwaitAcknowledgement, LinkLostDoesNotEndTheWaitEarly) {
    TestHost host;
    host.stopWhenIdle = false;
    host.ignore("VIPLinkStatus");
    host.queueLinkLost(3);
    host.queueDelay(10900);
    host.queueLinkLost(1);  // still inside the limit
    host.queueDelay(100);
    host.queueLinkLost(1);  // the first empty read at 11 s decides
    host.queueFrame(ackMessage(0));
    EXPECT_EQ(sendLinkStatus(*host.callbacks()), -1);
    EXPECT_EQ(host.reads, 5);
}

TEST(AwaitAcknowledgement, MessagesThatKeepComingKeepTheWaitGoing) {
    TestHost host;
    host.stopWhenIdle = false;
    for (int i = 0; i < 5; ++i) host.queueFrame(exchangeMessage("VIPLinkStatus", 100 + i));
    // Answering each message takes 4 s: 20 s pass in the wait, but never without a frame.
    host.onSend = [](TestHost &h, const std::string &message) {
        if (commandOf(message) != "VIPAcknowledgement") return;
        h.advanceMs(4000);
        if (sequenceOf(message) == 104) h.queueFrame(ackMessage(0));
    };
    sequenceCounter = 0;
    EXPECT_EQ(sendLinkStatus(*host.callbacks()), 0);
    EXPECT_EQ(host.sent.size(), 6u);  // the poll and five answers
}

struct AckCase {
    const char *name;
    std::string answer;
    int32_t result;
    std::vector<std::string> logs;
};

void PrintTo(const AckCase &c, std::ostream *os) { *os << c.name; }

class AcknowledgementVerdicts : public ::testing::TestWithParam<AckCase> {};

TEST_P(AcknowledgementVerdicts, DecideTheSendersResult) {
    TestHost host;
    host.autoAcknowledge = false;
    sequenceCounter = 7;
    host.queueFrame(GetParam().answer);
    EXPECT_EQ(sendLinkStatus(*host.callbacks()), GetParam().result);
    EXPECT_EQ(host.logTexts(), GetParam().logs);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AcknowledgementVerdicts,
    ::testing::Values(
        AckCase{"positive", ackMessage(7), 0, {"Primljen je ACK"}},
        AckCase{"code_two", ackMessage(7, false, "2", "Dup"), 0, {std::string(kNegativePrefix) + "2:Dup"}},
        AckCase{"code_five", ackMessage(7, false, "5", "Room unknown"), 2,
                {std::string(kNegativePrefix) + "5:Room unknown"}},
        AckCase{"foreign_sequence", ackMessage(8), 1, {}},
        AckCase{"no_success_field", exchangeMessage("VIPAcknowledgement", 7, {}), 2, {std::string(kNegativePrefix) + ":"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(AwaitAcknowledgement, ErrorCodeOneLogsInAgainAtOnce) {
    TestHost host;
    std::strcpy(userNameBuffer, "kept user");
    std::strcpy(passwordBuffer, "kept password");
    host.refuse("VIPLinkStatus", "1", "Not logged in");
    EXPECT_EQ(sendLinkStatus(*host.callbacks()), 0);  // the log-in's result
    ASSERT_EQ(host.sentCommands(), (std::vector<std::string>{"VIPLinkStatus", "VIPBind"}));
    EXPECT_EQ(fieldOf(host.sent[1], "UserName"), "kept user");
    EXPECT_EQ(fieldOf(host.sent[1], "Password"), "kept password");
    EXPECT_TRUE(host.traceOf("user-name").empty());  // the buffers are used as they are
}

TEST(AwaitAcknowledgement, DispatchesOtherMessagesAndAnswersThem) {
    TestHost host;
    sequenceCounter = 5;
    TestHost::Reply reply;
    reply.before = {exchangeMessage("VIPRoomStatus", 42, {{"RoomNumber", "301"}, {"RoomStatus", "2"}})};
    host.replyTo("VIPLinkStatus", reply);
    EXPECT_EQ(sendLinkStatus(*host.callbacks()), 0);
    ASSERT_EQ(host.sent.size(), 2u);
    EXPECT_EQ(commandOf(host.sent[1]), "VIPAcknowledgement");
    EXPECT_EQ(sequenceOf(host.sent[1]), 42);
    EXPECT_EQ(host.logTexts(), (std::vector<std::string>{"Primljena je poruka VIPRoomStatus", "Primljen je ACK"}));
}

// Within a run the waits read into the run's documents: each level's is made once and read into again by the
// next wait on that level, and a wait nested in another has one of its own. Without a run open, a wait makes
// its own and leaves the run's alone.
TEST(WaitDocuments, EachLevelHasOneDocumentForTheRun) {
    TestHost host;
    sequenceCounter = 5;
    const XmlDocument *first = nullptr;
    {
        WaitDocuments run;
        EXPECT_EQ(sendLinkStatus(*host.callbacks()), 0);
        first = run.levels[0].get();
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(run.levels[1], nullptr);
        EXPECT_EQ(sendLinkStatus(*host.callbacks()), 0);
        EXPECT_EQ(run.levels[0].get(), first);

        // A locator request before the answer is handled inside the wait, and its report waits on the next
        // level; the outer wait then reads its own answer from its own document.
        TestHost::Reply reply;
        reply.before = {exchangeMessage("VIPGuestLocatorRequest", 42, {{"GuestNumber", "7"}})};
        host.replyTo("VIPLinkStatus", reply);
        sendLinkStatus(*host.callbacks());  // the answers cross (each wait meets the other's first): no matter here
        EXPECT_EQ(run.levels[0].get(), first);
        ASSERT_NE(run.levels[1], nullptr);
        EXPECT_NE(run.levels[1].get(), first);
        EXPECT_EQ(run.levels[2], nullptr);
        EXPECT_EQ(host.sentCommands(), (std::vector<std::string>{"VIPLinkStatus", "VIPLinkStatus", "VIPLinkStatus",
                                                                 "VIPAcknowledgement", "VIPGuestLocatorReport"}));
        {
            WaitDocuments inner;  // a run inside a run: its waits use its own documents
            EXPECT_EQ(sendLinkStatus(*host.callbacks()), 0);
            EXPECT_NE(inner.levels[0], nullptr);
        }
        EXPECT_EQ(sendUnbind(*host.callbacks()), 0);
        EXPECT_EQ(run.levels[0].get(), first);
    }
    EXPECT_EQ(sendUnbind(*host.callbacks()), 0);  // no run open: the wait's document is its own
    EXPECT_EQ(host.logTexts().back(), "Primljen je ACK");
}

// Waits that end without their acknowledgement close as surely as those that get it: after many more failed
// waits than the nesting bound, a message that arrives in a new wait is handled, not refused as too deep.
struct FailedWaitCase {
    const char *name;
    std::function<void(TestHost &)> script;  // makes the next wait for VIPLinkStatus end without success
    int32_t result;
};

void PrintTo(const FailedWaitCase &c, std::ostream *os) { *os << c.name; }

class FailedWaits : public ::testing::TestWithParam<FailedWaitCase> {};

TEST_P(FailedWaits, LeaveNoWaitOpen) {
    TestHost host;
    host.stopWhenIdle = false;  // the waits end by time-out, not by a stop request
    sequenceCounter = 1;
    constexpr int kWaits = 3 * kMaxWaitNesting;
    for (int i = 0; i < kWaits; ++i) {
        GetParam().script(host);
        ASSERT_EQ(sendLinkStatus(*host.callbacks()), GetParam().result) << "wait " << i;
    }
    TestHost::Reply reply;
    reply.before = {exchangeMessage("VIPRoomStatus", 42, {{"RoomNumber", "301"}, {"RoomStatus", "2"}})};
    host.replyTo("VIPLinkStatus", reply);
    host.logs.clear();
    EXPECT_EQ(sendLinkStatus(*host.callbacks()), 0);
    ASSERT_EQ(host.roomStatuses.size(), 1u);
    EXPECT_EQ(host.roomStatuses[0].room, "301");
    EXPECT_EQ(fieldOf(host.sent[host.sent.size() - 1], "Success"), "TRUE");
    EXPECT_EQ(sequenceOf(host.sent[host.sent.size() - 1]), 42);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, FailedWaits,
    ::testing::Values(
        FailedWaitCase{"TimeOut", [](TestHost &h) { h.ignore("VIPLinkStatus"); }, 1},
        FailedWaitCase{"TimeOutOnALostLink",
                       [](TestHost &h) {
                           h.ignore("VIPLinkStatus");
                           h.queueDelay(11000);
                           h.queueLinkLost();
                       },
                       -1},
        FailedWaitCase{"ForeignSequence",
                       [](TestHost &h) {
                           TestHost::Reply reply;
                           reply.kind = TestHost::Reply::kForeignSequence;
                           reply.sequenceOffset = 1;
                           h.replyTo("VIPLinkStatus", reply);
                       },
                       1},
        FailedWaitCase{"Refused", [](TestHost &h) { h.refuse("VIPLinkStatus", "5"); }, 2},
        FailedWaitCase{"RefusedAndTheLogInAgainUnanswered",
                       [](TestHost &h) {
                           h.refuse("VIPLinkStatus", "1");
                           h.ignore("VIPBind");
                       },
                       1},
        FailedWaitCase{"NoFrameAMessage",
                       [](TestHost &h) {
                           h.ignore("VIPLinkStatus");
                           h.queueFrame("<Other/>");
                       },
                       1}),
    [](const auto &info) { return std::string(info.param.name); });

// A received frame's text ends at its first zero byte, whichever loop reads it: what follows the zero is
// neither parsed nor handled nor logged. Cut there, a message's VipMsg element has no end tag, so its fields
// stand beside it and none is read: a posting without its fields, an answer without Success, code or text.
std::string cutAtZero(std::string_view before, std::string_view after) {
    std::string text(before);
    text.push_back('\0');
    text.append(after);
    return text;
}

// A room status whose RoomStatus lies behind the zero: a posting without its fields.
const std::string kRoomStatusCut =
    cutAtZero("<VipMsg Command=\"VIPRoomStatus\" Sequence=\"9\"><VipData Field=\"RoomNumber\" Value=\"301\"/>",
              "<VipData Field=\"RoomStatus\" Value=\"2\"/></VipMsg>");

void expectAnsweredAsAPostingWithoutFields(const TestHost &host) {
    EXPECT_TRUE(host.roomStatuses.empty());
    EXPECT_TRUE(host.traceOf("room-status").empty());
    bool answered = false;
    for (const auto &message : host.sent)
        if (commandOf(message) == "VIPAcknowledgement" && sequenceOf(message) == 9) {
            answered = true;
            EXPECT_EQ(fieldOf(message, "Success"), "TRUE");
        }
    EXPECT_TRUE(answered);
}

TEST(ZeroByteInAFrame, TheMainLoopReadsUpToIt) {
    TestHost host;
    sequenceCounter = 0;
    host.queueAfterLogIn(kRoomStatusCut);
    EXPECT_EQ(host.run(), 0);
    expectAnsweredAsAPostingWithoutFields(host);
    EXPECT_EQ(host.traceOf("log Primljena"), std::vector<std::string>{"log Primljena je poruka VIPRoomStatus"});
}

TEST(ZeroByteInAFrame, TheAcknowledgementWaitReadsUpToIt) {
    TestHost host;
    sequenceCounter = 7;
    host.autoAcknowledge = false;
    // a message the wait hands on, then the awaited answer: refused before the zero, accepted after it
    host.queueFrame(kRoomStatusCut);
    host.queueFrame(cutAtZero("<VipMsg Command=\"VIPAcknowledgement\" Sequence=\"7\">"
                              "<VipData Field=\"Success\" Value=\"FALSE\"/><VipData Field=\"ErrorCode\" Value=\"5\"/>"
                              "<VipData Field=\"ErrorMsg\" Value=\"Cut\"/>",
                              "<VipData Field=\"ErrorMsg\" Value=\"Hidden\"/><VipData Field=\"Success\" Value=\"TRUE\"/>"
                              "<VipData Field=\"ErrorCode\" Value=\"2\"/></VipMsg>"));
    EXPECT_EQ(sendLinkStatus(*host.callbacks()), 2);
    expectAnsweredAsAPostingWithoutFields(host);
    EXPECT_EQ(host.logTexts(), (std::vector<std::string>{"Primljena je poruka VIPRoomStatus",
                                                         std::string(kNegativePrefix) + ":"}));
}

TEST(ZeroByteInAFrame, TheLogInWaitReadsUpToIt) {
    TestHost host;
    host.ignore("VIPBind");
    host.queueFrame(cutAtZero("<VipMsg Command=\"VIPAcknowledgement\" Sequence=\"0\">"
                              "<VipData Field=\"Success\" Value=\"FALSE\"/><VipData Field=\"ErrorCode\" Value=\"7\"/>",
                              "<VipData Field=\"ErrorMsg\" Value=\"Hidden\"/><VipData Field=\"Success\" Value=\"TRUE\"/>"
                              "</VipMsg>"));
    EXPECT_EQ(logIn(*host.callbacks(), "hotel", "secret"), 2);
    EXPECT_EQ(host.logTexts(), (std::vector<std::string>{"Poslan je VIPBind", std::string(kNegativePrefix) + ":"}));
}

// A level's document that a large frame grew is not kept once its wait is over: the next wait on that level
// makes a new one, which an ordinary message leaves small and which is kept from then on.
TEST(WaitDocuments, ALargeFrameDoesNotStayHeldByItsLevel) {
    TestHost host;
    sequenceCounter = 5;
    WaitDocuments run;
    std::vector<std::pair<std::string, std::string>> fields;
    for (int i = 0; i < 2000; ++i) fields.emplace_back("F", "v");
    TestHost::Reply reply;
    reply.before = {exchangeMessage("VIPEmailChargePosting", 42, fields)};
    host.replyTo("VIPLinkStatus", reply);
    EXPECT_EQ(sendLinkStatus(*host.callbacks()), 0);
    EXPECT_EQ(run.levels[0], nullptr);

    EXPECT_EQ(sendLinkStatus(*host.callbacks()), 0);
    ASSERT_NE(run.levels[0], nullptr);
    const XmlDocument *kept = run.levels[0].get();
    EXPECT_LE(documentStorage(*kept), kKeptDocumentBytes);
    EXPECT_EQ(sendLinkStatus(*host.callbacks()), 0);
    EXPECT_EQ(run.levels[0].get(), kept);

    // what the measure counts: a document that read the large message holds far more than the bound
    XmlDocument large;
    setDocument(large, exchangeMessage("VIPEmailChargePosting", 42, fields));
    EXPECT_GT(documentStorage(large), kKeptDocumentBytes);
}

TEST(SendFailures, LinkLostIsSilentOtherFailuresAreLogged) {
    TestHost host;
    host.sendResults = {-99, 5};
    sequenceCounter = 1;
    EXPECT_EQ(sendLinkStatus(*host.callbacks()), -1);
    EXPECT_EQ(sendUnbind(*host.callbacks()), 3);
    EXPECT_EQ(host.logTexts(), (std::vector<std::string>{"Neuspjelo slanje paketa"}));
    EXPECT_EQ(sequenceOf(host.sent[1]), 2);  // every attempt used its number
    EXPECT_EQ(host.reads, 0);                // nothing was awaited
}

TEST(DriverAcknowledgements, EchoTheSequenceAndOnlyThePositiveRestartsThePoll) {
    TestHost host;
    lastSendClock = 5;
    EXPECT_EQ(sendPositiveAck(*host.callbacks(), 42), 0);
    EXPECT_EQ(lastSendClock, host.nowMs());
    host.advanceMs(700);
    EXPECT_EQ(sendNegativeAck(*host.callbacks(), 7, 255, "Unsupported command"), 0);
    EXPECT_EQ(lastSendClock, host.nowMs() - 700);
    ASSERT_EQ(host.sent.size(), 2u);
    EXPECT_EQ(host.sent[0],
              "<VipMsg Command=\"VIPAcknowledgement\" Sequence=\"42\">"
              "<VipData Field=\"Success\" Value=\"TRUE\" Type=\"Boolean\"/>"
              "<VipData Field=\"ErrorCode\" Value=\"0\" Type=\"Numerical\"/>"
              "<VipData Field=\"ErrorMsg\" Value=\"OK\" Type=\"String\"/>"
              "<VipData Field=\"Date\" Value=\"20210303\" Type=\"String\"/>"
              "<VipData Field=\"Time\" Value=\"140509\" Type=\"String\"/></VipMsg>");
    EXPECT_EQ(fieldOf(host.sent[1], "Success"), "FALSE");
    EXPECT_EQ(fieldOf(host.sent[1], "ErrorCode"), "255");
    EXPECT_EQ(fieldOf(host.sent[1], "ErrorMsg"), "Unsupported command");
    EXPECT_EQ(sequenceOf(host.sent[1]), 7);
    host.sendResults = {-99, 9};
    EXPECT_EQ(sendPositiveAck(*host.callbacks(), 1), -1);
    EXPECT_EQ(sendNegativeAck(*host.callbacks(), 1, 255, "x"), 3);
}

}  // namespace
}  // namespace roomlink
