// The simulator over loopback with a scripted driver: log-in, acknowledgement rules, state from requests,
// scenario timing on an injected clock, and the fault modes.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <sstream>

#include "journal_reader.h"
#include "scripted_client.h"
#include "server.h"

namespace roomlink::exchange {
namespace {

using testing::ScriptedClient;

constexpr const char *kUser = "hotel";
constexpr const char *kPassword = "s3cret!";

class ExchangeServer : public ::testing::Test {
protected:
    ServerConfig baseConfig() {
        ServerConfig c;
        c.port = 0;
        c.user = kUser;
        c.password = kPassword;
        c.calendarStart = CivilTime{2024, 4, 2, 10, 15, 20};
        return c;
    }
    void start(ServerConfig c, const std::string &scenario = {}) {
        if (!scenario.empty()) {
            std::string error;
            ASSERT_TRUE(parseScenario(scenario, c.scenario, error)) << error;
        }
        server_ = std::make_unique<Server>(std::move(c), clock_, &journal_, &console_);
        std::string error;
        ASSERT_TRUE(server_->start(error)) << error;
        ASSERT_NE(server_->port(), 0);
        client_ = std::make_unique<ScriptedClient>(*server_);
        ASSERT_TRUE(client_->connect());
    }
    void logIn() {
        auto ack = client_->bind(kUser, kPassword);
        ASSERT_TRUE(ack);
        ASSERT_EQ(ack->value("Success"), "TRUE");
    }
    // A request and the one message that answers it.
    std::optional<Message> ask(const std::string &command, int32_t sequence, std::vector<Field> fields = {}) {
        client_->request(command, sequence, std::move(fields));
        return client_->next();
    }
    bool runsToTheEnd(int limitMs = 3000) {
        for (int i = 0; i < limitMs / 2 && !server_->finished(); ++i) client_->pumpOnce(2);
        return server_->finished();
    }

    ManualClock clock_;
    std::ostringstream journal_, console_;
    std::unique_ptr<Server> server_;
    std::unique_ptr<ScriptedClient> client_;
};

void expectAck(const std::optional<Message> &m, int32_t sequence, const char *success, const char *code,
               const char *text) {
    ASSERT_TRUE(m) << "no answer";
    EXPECT_EQ(m->command, "VIPAcknowledgement");
    EXPECT_EQ(m->sequence, sequence);
    EXPECT_EQ(m->value("Success"), success);
    EXPECT_EQ(m->value("ErrorCode"), code);
    EXPECT_EQ(m->value("ErrorMsg"), text);
}

TEST_F(ExchangeServer, LogInIsCheckedAgainstUserAndPassword) {
    struct Case {
        const char *user, *password;
        bool accepted;
    } cases[] = {{kUser, kPassword, true},   {kUser, "s3cret", false}, {kUser, "s3cret!!", false},
                 {kUser, "", false},         {"Hotel", kPassword, false}, {"", "", false}};
    start(baseConfig());
    for (const Case &c : cases) {
        ASSERT_TRUE(client_->connect());
        auto ack = client_->bind(c.user, c.password);
        if (c.accepted) {
            expectAck(ack, 0, "TRUE", "0", "OK");
        } else {
            expectAck(ack, 0, "FALSE", "3", "Login refused");
        }
        EXPECT_EQ(server_->loggedIn(), c.accepted) << c.user << "/" << c.password;
        client_->close();
        client_->pumpFor(10);
    }
    EXPECT_EQ(server_->counters().refusedLogins, 5);
    EXPECT_EQ(journal_.str().find(kPassword), std::string::npos);
    EXPECT_EQ(console_.str().find(kPassword), std::string::npos);
    EXPECT_NE(journal_.str().find("\"Password\":\"***\""), std::string::npos);
}

TEST_F(ExchangeServer, RequestsBeforeLogInAreRefusedWithTheCodeThatMakesTheDriverLogIn) {
    start(baseConfig());
    expectAck(ask("VIPLinkStatus", 4), 4, "FALSE", "1", "Not logged in");
    expectAck(ask("VIPGuestCheckIn", 5, {{"RoomNumber", "101", "String"}}), 5, "FALSE", "1", "Not logged in");
    EXPECT_TRUE(server_->rooms().rooms().empty());
    ASSERT_TRUE(client_->bind(kUser, "wrong"));
    expectAck(ask("VIPLinkStatus", 6), 6, "FALSE", "1", "Not logged in");
}

TEST_F(ExchangeServer, EveryRequestIsAnsweredWithItsOwnSequenceNumber) {
    start(baseConfig());
    logIn();
    struct Case {
        const char *command;
        int32_t sequence;
        std::vector<Field> fields;
        const char *success, *code, *text;
    } cases[] = {
        {"VIPLinkStatus", 1, {}, "TRUE", "0", "OK"},
        {"VIPGuestCheckIn", 2, {{"RoomNumber", "101", "String"}, {"GuestNumber", "42", "Numerical"}}, "TRUE", "0", "OK"},
        {"VIPDoNotDisturb", 16380, {{"RoomNumber", "101", "String"}, {"DoNotDisturbFlag", "TRUE", "Boolean"}}, "TRUE", "0", "OK"},
        {"VIPLinkStatus", 0, {}, "TRUE", "0", "OK"},
        {"viplinkstatus", 77, {}, "TRUE", "0", "OK"},
        {"VIPTeleport", 8, {{"RoomNumber", "101", "String"}}, "FALSE", "255", "Unsupported command"},
        {"VIPGuestCheckOut", 9, {{"GuestNumber", "42", "Numerical"}}, "FALSE", "4", "Missing RoomNumber"},
        {"VIPUnbind", 10, {}, "TRUE", "0", "OK"},
        {"VIPLinkStatus", 11, {}, "FALSE", "1", "Not logged in"},  // logged out by the one before
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command + std::string(" #") + std::to_string(c.sequence));
        auto ack = ask(c.command, c.sequence, c.fields);
        expectAck(ack, c.sequence, c.success, c.code, c.text);
        if (ack) {
            EXPECT_EQ(ack->value("Date").size(), 8u);
            EXPECT_EQ(ack->value("Time").size(), 6u);
        }
    }
    const Room *room = server_->rooms().room("101");
    ASSERT_NE(room, nullptr);
    ASSERT_EQ(room->guests.size(), 1u);
    EXPECT_EQ(room->guests[0].number, "42");
    EXPECT_TRUE(room->doNotDisturb);
}

TEST_F(ExchangeServer, ScenarioRunsOnTheInjectedClockFromTheFirstLogIn) {
    start(baseConfig(), "@10s charge 118 0123456789 3725 14.7\n+5s room-status 301 2\n");
    client_->pumpFor(20);
    clock_.advanceMs(60000);  // time before the log-in does not count
    logIn();
    EXPECT_FALSE(client_->next(50));
    clock_.advanceMs(9999);
    EXPECT_FALSE(client_->next(50));
    clock_.advanceMs(1);
    auto charge = client_->next();
    ASSERT_TRUE(charge);
    EXPECT_EQ(charge->command, "VIPPhoneChargePosting");
    EXPECT_EQ(charge->sequence, 1);
    std::vector<std::pair<std::string, std::string>> expected = {
        {"RoomNumber", "118"},       {"DialedDigits", "0123456789"}, {"Duration", "3725"},
        {"TotalCost", "14.70"},      {"PostingDate", "20240402"},    {"PostingTime", "101630"},
        {"PostingCallType", "2"},    {"Pulse", "63"}};
    ASSERT_GE(charge->fields.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(charge->fields[i].name, expected[i].first);
        EXPECT_EQ(charge->fields[i].value, expected[i].second) << expected[i].first;
    }
    client_->ackPositive(1);
    client_->pumpFor(20);
    EXPECT_EQ(server_->counters().acknowledged, 1);
    clock_.advanceMs(5000);
    auto status = client_->next();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->command, "VIPRoomStatus");
    EXPECT_EQ(status->sequence, 2);
    EXPECT_EQ(status->value("RoomNumber"), "301");
    EXPECT_EQ(status->value("RoomStatus"), "2");
    EXPECT_EQ(server_->rooms().room("118")->chargedCents, 1470);
}

TEST_F(ExchangeServer, EachScenarioActionSendsItsMessageWithItsFields) {
    start(baseConfig(),  // the calendar starts 2024-04-02 10:15:20
          "@0s wakeup-set 204 20240402 120000\n"
          "+0s wakeup-report 204 BUSY\n"
          "+0s wakeup-report 205 ANSWERED\n"
          "+0s wakeup-set 206 +1h\n"
          "+0s wakeup-clear 206\n"
          "+0s wakeup-clear 207\n"
          "+0s email-charge 101\n"
          "+0s unknown VIPFaxCharge\n"
          "+0s locate 1802\n"
          "+0s resync\n"
          "+0s charge 101 4711 59 0.4 7\n"
          "+0s charge 101 +38591 61 1.00\n"
          "+0s say \"all sent\"\n"
          "+0s quit\n");
    struct Expected {
        const char *command;
        std::vector<std::pair<std::string, std::string>> fields;  // in order, before the trailer
    } expected[] = {
        {"VIPSetWakeUp", {{"RoomNumber", "204"}, {"WakeUpDate", "20240402"}, {"WakeUpTime", "120000"}}},
        {"VIPWakeUpReport", {{"RoomNumber", "204"}, {"WakeUpDate", "20240402"}, {"WakeUpTime", "120000"}, {"AnswerStatus", "BUSY"}}},
        {"VIPWakeUpReport", {{"RoomNumber", "205"}, {"WakeUpDate", "20240402"}, {"WakeUpTime", "101520"}, {"AnswerStatus", "ANSWERED"}}},
        {"VIPSetWakeUp", {{"RoomNumber", "206"}, {"WakeUpDate", "20240402"}, {"WakeUpTime", "111520"}}},
        {"VIPClearWakeUp", {{"RoomNumber", "206"}, {"WakeUpDate", "20240402"}, {"WakeUpTime", "111520"}}},
        {"VIPClearWakeUp", {{"RoomNumber", "207"}, {"WakeUpDate", ""}, {"WakeUpTime", ""}}},
        {"VIPEmailChargePosting", {{"RoomNumber", "101"}, {"PostingDate", "20240402"}, {"PostingTime", "101520"}}},
        {"VIPFaxCharge", {{"RoomNumber", "101"}}},
        {"VIPGuestLocatorRequest", {{"GuestNumber", "1802"}}},
        {"VIPDatabaseResynRequest", {}},
        {"VIPPhoneChargePosting", {{"RoomNumber", "101"}, {"DialedDigits", "4711"}, {"Duration", "59"}, {"TotalCost", "0.40"},
                                   {"PostingDate", "20240402"}, {"PostingTime", "101520"}, {"PostingCallType", "7"}, {"Pulse", "1"}}},
        {"VIPPhoneChargePosting", {{"RoomNumber", "101"}, {"DialedDigits", "+38591"}, {"Duration", "61"}, {"TotalCost", "1.00"},
                                   {"PostingDate", "20240402"}, {"PostingTime", "101520"}, {"PostingCallType", "3"}, {"Pulse", "2"}}},
    };
    logIn();
    int32_t sequence = 0;
    for (const Expected &e : expected) {
        SCOPED_TRACE(e.command);
        auto m = client_->next();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->command, e.command);
        EXPECT_EQ(m->sequence, ++sequence);
        ASSERT_EQ(m->fields.size(), e.fields.size() + 2);
        for (size_t i = 0; i < e.fields.size(); ++i) {
            EXPECT_EQ(m->fields[i].name, e.fields[i].first);
            EXPECT_EQ(m->fields[i].value, e.fields[i].second) << e.fields[i].first;
        }
        EXPECT_EQ(m->fields[e.fields.size()].name, "Date");
        EXPECT_EQ(m->fields[e.fields.size() + 1].name, "Time");
    }
    EXPECT_TRUE(runsToTheEnd());
    EXPECT_NE(console_.str().find("scenario: all sent"), std::string::npos);
    EXPECT_NE(console_.str().find("the scenario says quit (line 14)"), std::string::npos);
    EXPECT_EQ(server_->rooms().room("204")->wakeUpReports, (std::vector<std::string>{"BUSY"}));
    EXPECT_EQ(server_->rooms().room("101")->chargedCents, 140);
}

TEST_F(ExchangeServer, ScenarioDropsTheLinkAndGoesOnOnceTheDriverIsBack) {
    start(baseConfig(), "@0s drop\n+0s poll\n");
    logIn();
    EXPECT_TRUE(client_->waitClosed());
    client_->pumpFor(20);
    ASSERT_TRUE(client_->connect());
    client_->pumpFor(20);
    EXPECT_FALSE(client_->next(20));  // not before the log-in
    logIn();
    auto poll = client_->next();
    ASSERT_TRUE(poll);
    EXPECT_EQ(poll->command, "VIPLinkStatus");
    EXPECT_EQ(poll->sequence, 1);  // numbered afresh on the new connection
}

TEST_F(ExchangeServer, OrderedWakeUpIsCalledWhenTheFastClockReachesIt) {
    ServerConfig c = baseConfig();
    c.calendarStart = CivilTime{2024, 3, 15, 6, 0, 0};
    c.clockSpeed = 60;
    c.wakeUpAnswer = "NOANSWER";
    start(c);
    logIn();
    expectAck(ask("VIPSetWakeUp", 1, {{"RoomNumber", "105", "String"}, {"WakeUpDate", "20240315", "String"},
                                      {"WakeUpTime", "063000", "String"}}),
              1, "TRUE", "0", "OK");
    clock_.advanceMs(29000);  // 29 minutes on the simulated clock
    EXPECT_FALSE(client_->next(50));
    clock_.advanceMs(1000);
    auto report = client_->next();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->command, "VIPWakeUpReport");
    EXPECT_EQ(report->value("RoomNumber"), "105");
    EXPECT_EQ(report->value("WakeUpDate"), "20240315");
    EXPECT_EQ(report->value("WakeUpTime"), "063000");
    EXPECT_EQ(report->value("AnswerStatus"), "NOANSWER");
    EXPECT_FALSE(server_->rooms().room("105")->wakeUp);
    // An order already past when given, and a cleared one, are not called.
    ask("VIPSetWakeUp", 4, {{"RoomNumber", "107", "String"}, {"WakeUpDate", "20240315", "String"}, {"WakeUpTime", "060000", "String"}});
    EXPECT_NE(console_.str().find("it will not ring"), std::string::npos);
    ask("VIPSetWakeUp", 2, {{"RoomNumber", "106", "String"}, {"WakeUpDate", "20240315", "String"}, {"WakeUpTime", "064000", "String"}});
    ask("VIPSetWakeUp", 3, {{"RoomNumber", "106", "String"}, {"WakeUpDate", "NULL", "String"}, {"WakeUpTime", "NULL", "String"}});
    clock_.advanceMs(60000);
    EXPECT_FALSE(client_->next(50));
}

TEST_F(ExchangeServer, WakeUpSetAtTheTelephoneRingsOnTheSimulatedClockToo) {
    ServerConfig c = baseConfig();
    c.calendarStart = CivilTime{2024, 3, 15, 23, 50, 0};
    c.clockSpeed = 600;
    start(c, "@0s wakeup-set 204 +20m\n");
    logIn();
    auto set = client_->next();
    ASSERT_TRUE(set);
    EXPECT_EQ(set->command, "VIPSetWakeUp");
    EXPECT_EQ(set->value("WakeUpDate"), "20240316");  // across midnight
    EXPECT_EQ(set->value("WakeUpTime"), "001000");
    client_->ackPositive(set->sequence);
    clock_.advanceMs(2000);  // 20 minutes at 600 times
    auto report = client_->next();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->command, "VIPWakeUpReport");
    EXPECT_EQ(report->value("AnswerStatus"), "ANSWERED");
    EXPECT_EQ(report->value("WakeUpTime"), "001000");
}

TEST_F(ExchangeServer, WaitIdleHoldsTheScenarioUntilTheDriverHasAnsweredTheBillRequest) {
    start(baseConfig(), "@0s bill 204 1733\n+0s wait-idle\n+0s poll\n");
    logIn();
    auto bill = client_->next();
    ASSERT_TRUE(bill);
    EXPECT_EQ(bill->command, "VIPGuestBillRequest");
    EXPECT_EQ(bill->value("RoomNumber"), "204");
    EXPECT_EQ(bill->value("GuestNumber"), "1733");
    client_->ackPositive(bill->sequence);
    EXPECT_FALSE(client_->next(100));  // the bill itself is still owed
    expectAck(ask("VIPGuestBillItem", 1, {{"RoomNumber", "204", "String"}, {"GuestNumber", "1733", "Numerical"},
                                          {"ItemAmount", "12.50", "Numerical"}, {"ItemDescription", "Minibar", "String"}}),
              1, "TRUE", "0", "OK");
    EXPECT_FALSE(client_->next(100));
    expectAck(ask("VIPGuestBillBalance", 2, {{"RoomNumber", "204", "String"}, {"GuestNumber", "1733", "Numerical"},
                                             {"BalanceAmount", "12.50", "Numerical"}}),
              2, "TRUE", "0", "OK");
    auto poll = client_->next();
    ASSERT_TRUE(poll);
    EXPECT_EQ(poll->command, "VIPLinkStatus");
    EXPECT_EQ(server_->rooms().room("204")->balance, "12.50");
}

TEST_F(ExchangeServer, ExitAfterScenarioEndsOnceTheResynchronisationIsIn) {
    ServerConfig c = baseConfig();
    c.exitAfterScenario = true;
    start(c, "@0s resync\n");
    logIn();
    auto resync = client_->next();
    ASSERT_TRUE(resync);
    EXPECT_EQ(resync->command, "VIPDatabaseResynRequest");
    client_->ackPositive(resync->sequence);
    ask("VIPDatabaseResyncStart", 1);
    ask("VIPGuestCheckIn", 2, {{"RoomNumber", "214", "String"}, {"GuestNumber", "5", "Numerical"}, {"SwapFlag", "TRUE", "Boolean"}});
    EXPECT_FALSE(server_->finished());
    client_->request("VIPDatabaseResyncEnd", 3);
    EXPECT_TRUE(runsToTheEnd());
    EXPECT_EQ(server_->rooms().room("214")->guests.size(), 1u);
    EXPECT_NE(console_.str().find("the driver has answered"), std::string::npos);
    EXPECT_NE(server_->report().find("  room 214: guest 5 \"\""), std::string::npos) << server_->report();
    EXPECT_NE(server_->report().find("our messages: 1 acknowledged, 0 refused, 0 unanswered"), std::string::npos)
        << server_->report();
}

TEST_F(ExchangeServer, ExitAfterScenarioGivesUpAfterTheGracePeriod) {
    ServerConfig c = baseConfig();
    c.exitAfterScenario = true;
    c.graceMs = 5000;
    c.ackTimeoutMs = 60000;
    start(c, "@0s charge 101 123 60 1.00\n");
    logIn();
    ASSERT_TRUE(client_->next());  // never acknowledged
    client_->pumpFor(20);
    EXPECT_FALSE(server_->finished());
    clock_.advanceMs(5000);
    EXPECT_TRUE(runsToTheEnd());
    EXPECT_NE(console_.str().find("grace period"), std::string::npos);
}

TEST_F(ExchangeServer, LoadKeepsItsRateForItsDurationAndReportsTheRoundTrips) {
    struct Case {
        LoadKind kind;
        const char *command;
    } cases[] = {{LoadKind::kCharge, "VIPPhoneChargePosting"}, {LoadKind::kBill, "VIPGuestBillRequest"},
                 {LoadKind::kLocate, "VIPGuestLocatorRequest"}, {LoadKind::kPoll, "VIPLinkStatus"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.command);
        ServerConfig c = baseConfig();
        c.load = LoadPlan{20, 0.5, k.kind};  // 10 messages, one each 50 ms
        c.exitAfterScenario = true;
        start(c);
        logIn();
        int received = 0;
        for (int tick = 0; tick < 12; ++tick) {
            while (auto m = client_->next(20)) {
                EXPECT_EQ(m->command, k.command);
                client_->ackPositive(m->sequence);
                ++received;
            }
            EXPECT_EQ(received, std::min(tick + 1, 10)) << "after " << tick * 50 << " ms";
            clock_.advanceMs(50);
        }
        EXPECT_EQ(received, 10);
        if (k.kind == LoadKind::kPoll) {
            EXPECT_TRUE(runsToTheEnd());  // the other kinds still await the driver's answering requests
        }
        EXPECT_NE(server_->report().find("load: 10 of 10 "), std::string::npos) << server_->report();
        EXPECT_NE(server_->report().find("10 acknowledged, 0 refused, 0 unanswered; acknowledgement round trip ms"),
                  std::string::npos) << server_->report();
    }
}

TEST_F(ExchangeServer, OneConnectionAtATimeAndANewOneAfterADrop) {
    start(baseConfig());
    logIn();
    ScriptedClient second(*server_);
    ASSERT_TRUE(second.connect());
    EXPECT_TRUE(second.waitClosed());
    expectAck(ask("VIPLinkStatus", 1), 1, "TRUE", "0", "OK");
    client_->close();
    client_->pumpFor(20);
    EXPECT_FALSE(server_->connected());
    ASSERT_TRUE(client_->connect());
    logIn();
    EXPECT_EQ(server_->counters().connections, 2);
}

// A driver that closes with our bytes unread resets the link; after its log-out that is its clean end, not a fault.
TEST_F(ExchangeServer, AResetAfterTheLogOutIsACleanCloseAndBeforeItAFault) {
    struct Case {
        bool logOut;
        const char *expected, *absent;
    };
    const Case cases[] = {{true, "connection closed: the driver closed the link after its log-out", "reset"},
                          {false, "connection closed: receive failed: Connection reset by peer", "after its log-out"}};
    for (const Case &c : cases) {
        console_.str({});
        start(baseConfig());
        logIn();
        if (c.logOut) expectAck(ask("VIPUnbind", 2), 2, "TRUE", "0", "OK");
        // What a close with unread input does: the peer's kernel answers with a reset.
        linger reset{1, 0};
        ASSERT_EQ(setsockopt(client_->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
        client_->close();
        for (int i = 0; i < 50 && server_->connected(); ++i) client_->pumpOnce(2);
        EXPECT_FALSE(server_->connected());
        EXPECT_NE(console_.str().find(c.expected), std::string::npos) << console_.str();
        EXPECT_EQ(console_.str().find(c.absent), std::string::npos) << console_.str();
    }
}

TEST_F(ExchangeServer, UnreadableAndOversizedFramesAreSkipped) {
    start(baseConfig());
    logIn();
    client_->sendRaw("\x02" "00<NotAMessage/>\x03");
    client_->sendRaw("\x02" "01" + std::string(kMaxFrameText + 1, 'x') + "\x03");
    expectAck(ask("VIPLinkStatus", 1), 1, "TRUE", "0", "OK");
    EXPECT_EQ(server_->counters().unreadableFrames, 2);
}

// ---- fault modes ----

TEST_F(ExchangeServer, NakWithCodeForOneCommandRefusesOnlyThatOne) {
    ServerConfig c = baseConfig();
    c.faults.nakCode = 5;
    c.faults.nakCommand = "VIPGuestCheckIn";
    start(c);
    logIn();
    expectAck(ask("VIPGuestCheckIn", 1, {{"RoomNumber", "101", "String"}}), 1, "FALSE", "5", "Refused on purpose");
    EXPECT_EQ(server_->rooms().room("101"), nullptr);  // a refused request changes nothing
    expectAck(ask("VIPDoNotDisturb", 2, {{"RoomNumber", "101", "String"}}), 2, "TRUE", "0", "OK");
}

TEST_F(ExchangeServer, NakWithCodeForAllStillLetsTheDriverIn) {
    ServerConfig c = baseConfig();
    c.faults.nakCode = 1;
    start(c);
    logIn();
    expectAck(ask("VIPLinkStatus", 1), 1, "FALSE", "1", "Refused on purpose");
}

TEST_F(ExchangeServer, ForeignSequenceAnswersWithAnotherNumberButNotTheLogIn) {
    ServerConfig c = baseConfig();
    c.faults.foreignSequence = true;
    start(c);
    logIn();
    for (int32_t sequence : {7, 16380}) {
        auto ack = ask("VIPLinkStatus", sequence);
        ASSERT_TRUE(ack);
        EXPECT_NE(ack->sequence, sequence);
        EXPECT_EQ(ack->value("Success"), "TRUE");
    }
}

TEST_F(ExchangeServer, NoAnswerForAllOrForOneCommand) {
    struct Case {
        const char *target;
        bool linkStatusAnswered, checkInAnswered;
    } cases[] = {{"", false, false}, {"VIPLinkStatus", false, true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.target);
        ServerConfig c = baseConfig();
        c.faults.noAnswer = true;
        c.faults.noAnswerCommand = k.target;
        start(c);
        logIn();
        client_->request("VIPLinkStatus", 1);
        EXPECT_EQ(client_->next(k.linkStatusAnswered ? 2000 : 200).has_value(), k.linkStatusAnswered);
        client_->request("VIPGuestCheckIn", 2, {{"RoomNumber", "101", "String"}});
        auto ack = client_->next(k.checkInAnswered ? 2000 : 200);
        EXPECT_EQ(ack.has_value(), k.checkInAnswered);
        // Unanswered is not unprocessed: the check-in counts.
        ASSERT_NE(server_->rooms().room("101"), nullptr);
    }
}

TEST_F(ExchangeServer, AnswerLateHoldsTheAcknowledgementOnTheInjectedClock) {
    ServerConfig c = baseConfig();
    c.faults.answerLateMs = 5000;
    start(c, "@0s poll\n");
    client_->request("VIPBind", 0, {{"UserName", kUser, "String"}, {"Password", kPassword, "String"}});
    EXPECT_FALSE(client_->next(50));
    clock_.advanceMs(5000);
    // The scenario waits for the log-in's answer: the driver would drop anything before it.
    expectAck(client_->next(), 0, "TRUE", "0", "OK");
    auto poll = client_->next();
    ASSERT_TRUE(poll);
    EXPECT_EQ(poll->command, "VIPLinkStatus");
    client_->request("VIPLinkStatus", 1);
    client_->pumpFor(20);  // the clock starts when the request is in
    clock_.advanceMs(4999);
    EXPECT_FALSE(client_->next(50));
    clock_.advanceMs(1);
    expectAck(client_->next(), 1, "TRUE", "0", "OK");
}

TEST_F(ExchangeServer, DropAfterClosesTheLinkOnTheNthMessageAndTakesTheNextConnection) {
    ServerConfig c = baseConfig();
    c.faults.dropAfter = 3;
    start(c);
    logIn();                                                 // 1
    expectAck(ask("VIPLinkStatus", 1), 1, "TRUE", "0", "OK");  // 2
    client_->request("VIPLinkStatus", 2);                    // 3: dropped unanswered
    EXPECT_TRUE(client_->waitClosed());
    EXPECT_FALSE(client_->next(20));
    ASSERT_TRUE(client_->connect());
    logIn();
    expectAck(ask("VIPLinkStatus", 1), 1, "TRUE", "0", "OK");
}

TEST_F(ExchangeServer, SplitBytesWritesEveryByteOnItsOwn) {
    ServerConfig c = baseConfig();
    c.faults.splitBytes = true;
    start(c);
    client_->request("VIPBind", 0, {{"UserName", kUser, "String"}, {"Password", kPassword, "String"}});
    auto ack = client_->next(5000);
    expectAck(ack, 0, "TRUE", "0", "OK");
    EXPECT_EQ(client_->largestRead(), 1u);
    EXPECT_GT(client_->rawReceived().size(), 100u);
}

TEST_F(ExchangeServer, NoiseGoesBetweenFramesAndNeverStartsOne) {
    ServerConfig c = baseConfig();
    c.faults.noise = true;
    start(c, "@0s poll\n+0s room-status 101 3\n");
    logIn();
    ASSERT_TRUE(client_->next());
    ASSERT_TRUE(client_->next());
    const std::string &raw = client_->rawReceived();
    size_t frames = 0, outside = 0;
    bool inFrame = false;
    for (char ch : raw) {
        if (ch == kStx) {
            ++frames;
            inFrame = true;
        } else if (!inFrame) {
            ++outside;
        } else if (ch == kEtx) {
            inFrame = false;
        }
    }
    EXPECT_EQ(frames, 3u);     // the acknowledgement and the two scenario messages
    EXPECT_GE(outside, 3u);    // at least one noise byte before each
    EXPECT_EQ(raw.front() == kStx, false);
}

TEST_F(ExchangeServer, FloodSendsUnsolicitedMessagesWhileTheDriverWaits) {
    ServerConfig c = baseConfig();
    c.faults.flood = 3;
    start(c);
    logIn();  // the log-in answer comes alone
    client_->request("VIPGuestCheckIn", 5, {{"RoomNumber", "101", "String"}});
    for (int i = 0; i < 3; ++i) {
        auto status = client_->next();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->command, "VIPRoomStatus");
        EXPECT_EQ(status->sequence, i + 1);
    }
    expectAck(client_->next(), 5, "TRUE", "0", "OK");
}

TEST_F(ExchangeServer, MoreMessagesOfferedThanThereAreSequenceNumbersWaitForAFreeNumberAndAreEachMatchedToTheirOwn) {
    // 20,000 charges offered at once: 16,381 numbers (0 to 16,380) go out, and the rest wait until answers free
    // numbers, so that no number is in flight twice.
    ServerConfig c = baseConfig();
    c.load = LoadPlan{20000, 1.0, LoadKind::kCharge};
    start(c);
    logIn();
    std::vector<int32_t> sequences;
    clock_.advanceMs(1000);
    int64_t charges = 0;  // (a message of the exchange's own may come between them)
    while (sequences.size() < 16381) {
        auto m = client_->next();
        ASSERT_TRUE(m) << "after " << sequences.size();
        sequences.push_back(m->sequence);
        charges += m->command == "VIPPhoneChargePosting";
    }
    EXPECT_EQ(sequences[16380], 0);  // 1 to 16,380, then 0
    EXPECT_FALSE(client_->next(200)) << "a number went out again while its message waited";
    clock_.advanceMs(250);
    for (int32_t s : sequences) client_->ackPositive(s);
    while (charges < 20000) {
        auto m = client_->next();
        ASSERT_TRUE(m) << "after " << charges;
        charges += m->command == "VIPPhoneChargePosting";
        client_->ackPositive(m->sequence);
    }
    // The last answers may still be on their way in on a loaded machine: up to 20 s, left as soon as all are in.
    for (int i = 0; i < 400 && !server_->idle(); ++i) client_->pumpFor(50);
    EXPECT_TRUE(server_->idle());
    EXPECT_GE(server_->counters().acknowledged, 20000);
    EXPECT_EQ(server_->counters().strayAcks, 0);
    EXPECT_EQ(server_->counters().unanswered, 0);
    EXPECT_NE(server_->report().find("load: 20000 of 20000 charge messages sent at 20000.0/s: 20000 acknowledged, 0 refused, 0 unanswered"),
              std::string::npos) << server_->report();
}

TEST_F(ExchangeServer, APostingTheDriverRefusedIsSentAgainWhateverTheCodeAndNothingElseIs) {
    struct Case {
        const char *scenario, *command;
        int32_t code;
        bool again;
    } cases[] = {
        {"@0s charge 101 0123456 60 1.50\n", "VIPPhoneChargePosting", 253, true},
        {"@0s wakeup-report 101 ANSWERED\n", "VIPWakeUpReport", 253, true},
        {"@0s wakeup-set 101 20240402 120000\n", "VIPSetWakeUp", 253, true},
        {"@0s wakeup-clear 101\n", "VIPClearWakeUp", 253, true},
        {"@0s room-status 101 3\n", "VIPRoomStatus", 253, true},
        // Refused for another reason: the posting is no less lost if it is not sent again.
        {"@0s charge 101 0123456 60 1.50\n", "VIPPhoneChargePosting", 254, true},
        {"@0s charge 101 0123456 60 1.50\n", "VIPPhoneChargePosting", 255, true},
        {"@0s room-status 101 3\n", "VIPRoomStatus", 4, true},
        {"@0s poll\n", "VIPLinkStatus", 253, false},  // no posting
        {"@0s poll\n", "VIPLinkStatus", 254, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.scenario) + " refused with " + std::to_string(k.code));
        journal_.str("");
        start(baseConfig(), k.scenario);
        logIn();
        auto first = client_->next();
        ASSERT_TRUE(first);
        ASSERT_EQ(first->command, k.command);
        client_->send(negativeAck(first->sequence, k.code, "Posting not stored"));
        client_->pumpFor(20);
        clock_.advanceMs(999);
        EXPECT_FALSE(client_->next(50)) << "not before its pause";
        clock_.advanceMs(1);
        auto again = client_->next(k.again ? 2000 : 100);
        ASSERT_EQ(static_cast<bool>(again), k.again);
        if (!again) continue;
        EXPECT_EQ(again->command, k.command);
        EXPECT_EQ(again->sequence, first->sequence + 1);
        ASSERT_EQ(again->fields.size(), first->fields.size());
        for (size_t i = 0; i + 2 < first->fields.size(); ++i) EXPECT_EQ(again->fields[i].value, first->fields[i].value);
        client_->ackPositive(again->sequence);
        client_->pumpFor(20);
        EXPECT_EQ(server_->counters().resent, 1);
        EXPECT_EQ(server_->counters().acknowledged, 1);
        EXPECT_NE(server_->report().find("1 unacknowledged postings sent again"), std::string::npos);
        // The journal's line of the copy says which refusal it answers; the first copy's line says nothing.
        std::vector<std::string> agains;
        for (const auto &entry : testing::readJournal(journal_.str()))
            if (entry.dir == "out" && entry.command == k.command) agains.push_back(entry.again);
        ASSERT_EQ(agains.size(), 2u);
        EXPECT_EQ(agains[0], "");
        EXPECT_EQ(agains[1], "refused with " + std::to_string(k.code) + " Posting not stored as sequence " + std::to_string(first->sequence));
    }
}


// A posting the driver never answered is as much the exchange's as a refused one: neither a time-out nor a closed link
// loses it, and a message that is no posting is not sent again.
TEST_F(ExchangeServer, AnUnansweredPostingIsSentAgainAfterATimeOutOrOnTheNextLink) {
    struct Case {
        const char *name;
        bool closeLink;
        const char *scenario, *command, *why;
    } cases[] = {
        {"time-out", false, "@0s charge 101 0123456 60 1.50\n", "VIPPhoneChargePosting", "unanswered as sequence 1 within 11 s"},
        {"link closed", true, "@0s charge 101 0123456 60 1.50\n", "VIPPhoneChargePosting", "unanswered as sequence 1 when the link closed"},
        {"link closed", true, "@0s room-status 101 3\n", "VIPRoomStatus", "unanswered as sequence 1 when the link closed"},
        {"time-out, no posting", false, "@0s poll\n", "VIPLinkStatus", nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.name) + ": " + k.command);
        journal_.str("");
        start(baseConfig(), k.scenario);
        logIn();
        auto first = client_->next();
        ASSERT_TRUE(first);
        ASSERT_EQ(first->command, k.command);
        if (k.closeLink) {
            client_->close();
            client_->pumpFor(20);
            ASSERT_TRUE(client_->connect());
            logIn();
        } else {
            clock_.advanceMs(11000);
            client_->pumpFor(20);
        }
        clock_.advanceMs(1000);
        auto again = client_->next(k.why != nullptr ? 2000 : 100);
        ASSERT_EQ(static_cast<bool>(again), k.why != nullptr);
        if (!again) continue;
        EXPECT_EQ(again->command, k.command);
        ASSERT_EQ(again->fields.size(), first->fields.size());
        for (size_t i = 0; i + 2 < first->fields.size(); ++i) EXPECT_EQ(again->fields[i].value, first->fields[i].value);
        client_->ackPositive(again->sequence);
        client_->pumpFor(20);
        EXPECT_EQ(server_->counters().resent, 1);
        std::vector<std::string> agains;
        for (const auto &entry : testing::readJournal(journal_.str()))
            if (entry.dir == "out" && entry.command == k.command) agains.push_back(entry.again);
        ASSERT_EQ(agains.size(), 2u);
        EXPECT_EQ(agains[1], k.why);
    }
}

}  // namespace
}  // namespace roomlink::exchange
