// The exchange's request for the whole guest list, end to end through Run: the bracket in every case, one
// check-in per "76" entry, the break on the first unconfirmed check-in, records reused without clearing,
// and a resynchronisation nested inside another.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/test_host.h"

namespace roomlink {
namespace {

using testing::commandOf;
using testing::EventSpec;
using testing::exchangeMessage;
using testing::fieldOf;
using testing::sequenceOf;
using testing::TestHost;

const char kStart0[] = "Poslano je: Po\xE8" "etak sinhronizacije (broj gostiju: 0)";
const char kEnd[] = "Poslano je: Kraj sinhronizacije";

EventSpec entry(std::string code, std::string room, int32_t guestId = 0, bool share = false) {
    EventSpec e;
    e.commandCode = std::move(code);
    e.roomNumber = std::move(room);
    e.guestId = guestId;
    e.shareFlag = share;
    return e;
}

// The requests and log lines of the resynchronisation, without the log-in, its answer and the log-out.
std::vector<std::string> requests(const TestHost &host) {
    std::vector<std::string> out;
    for (const auto &message : host.sent) {
        const std::string command = commandOf(message);
        if (command != "VIPBind" && command != "VIPUnbind" && command != "VIPAcknowledgement") out.push_back(command);
    }
    return out;
}

std::vector<std::string> resyncLogs(const TestHost &host) {
    std::vector<std::string> out;
    for (const auto &text : host.logTexts())
        if (text.rfind("Poslano je: ", 0) == 0) out.push_back(text);
    return out;
}

class Resync : public ::testing::Test {
protected:
    void SetUp() override {
        host.guests["214"] = {"7", "John", "Smith", "", "", ""};
        host.guests["215"] = {"8", "Ana", "Horvat", "", "", ""};
        host.guests["216"] = {"9", "Ivo", "Ivi\xE6", "", "", ""};
    }
    void request() {
        host.queueAfterLogIn(exchangeMessage("VIPDatabaseResynRequest", 40));
        host.run();
    }
    TestHost host;
};

TEST_F(Resync, AnEmptyListIsStillBracketed) {
    request();
    EXPECT_EQ(resyncLogs(host), (std::vector<std::string>{kStart0, kEnd}));
    EXPECT_EQ(requests(host), (std::vector<std::string>{"VIPDatabaseResyncStart", "VIPDatabaseResyncEnd"}));
}

TEST_F(Resync, OnlyCheckInEntriesAreSentEachAsASwap) {
    host.guestList = {entry("76", "214", 1, true), entry("77", "215", 2), entry("76", "216", 3)};
    request();
    EXPECT_EQ(resyncLogs(host), (std::vector<std::string>{
                                    "Poslano je: Po\xE8" "etak sinhronizacije (broj gostiju: 3)",
                                    "Poslano je: Resync za  John Smith, za telefon 214",
                                    "Poslano je: Resync za  Ana Horvat, za telefon 215",
                                    "Poslano je: Resync za  Ivo Ivi\xE6, za telefon 216", kEnd}));
    EXPECT_EQ(requests(host), (std::vector<std::string>{"VIPDatabaseResyncStart", "VIPGuestCheckIn", "VIPGuestCheckIn",
                                                        "VIPDatabaseResyncEnd"}));
    std::vector<std::string> checkIns;
    for (const auto &m : host.sent)
        if (commandOf(m) == "VIPGuestCheckIn") checkIns.push_back(m);
    ASSERT_EQ(checkIns.size(), 2u);
    EXPECT_EQ(fieldOf(checkIns[0], "RoomNumber"), "214");
    EXPECT_EQ(fieldOf(checkIns[0], "SwapFlag"), "TRUE");
    EXPECT_EQ(fieldOf(checkIns[0], "ShareFlag"), "TRUE");
    EXPECT_EQ(fieldOf(checkIns[1], "GuestLastName"), "Ivic");
    EXPECT_EQ(fieldOf(checkIns[1], "SwapFlag"), "TRUE");
    EXPECT_EQ(fieldOf(checkIns[1], "ShareFlag"), "FALSE");
    EXPECT_EQ(host.traceOf("guest-record"),
              (std::vector<std::string>{"guest-record 214 id=1", "guest-record 215 id=2", "guest-record 216 id=3"}));
}

// Every line of one resynchronisation carries its one reading, however many readings its requests take.
TEST_F(Resync, EveryLineCarriesTheOneReading) {
    host.localStepSeconds = 1;
    host.guestList = {entry("76", "214"), entry("77", "215"), entry("76", "216")};
    request();
    std::vector<std::string> stamps;
    for (const auto &line : host.logs)
        if (line.text.rfind("Poslano je: ", 0) == 0) stamps.push_back(testing::describe(line.when));
    ASSERT_EQ(stamps.size(), 5u);
    EXPECT_EQ(stamps, std::vector<std::string>(5, stamps[0]));
}

TEST_F(Resync, CodesAreComparedWhole) {
    host.guestList = {entry(" 76", "214"), entry("076", "215"), entry("76 ", "216")};
    request();
    EXPECT_EQ(resyncLogs(host).size(), 5u);
    EXPECT_EQ(requests(host), (std::vector<std::string>{"VIPDatabaseResyncStart", "VIPDatabaseResyncEnd"}));
}

struct BreakCase {
    const char *name;
    int sendResult;         // hostSendMessage's answer to the second check-in (0: sent)
    const char *errorCode;  // its negative acknowledgement when sent
};

void PrintTo(const BreakCase &c, std::ostream *os) { *os << c.name; }

class ResyncBreak : public Resync, public ::testing::WithParamInterface<BreakCase> {};

TEST_P(ResyncBreak, TheFirstUnconfirmedCheckInEndsTheListAndTheEndFollows) {
    host.guestList = {entry("76", "214"), entry("76", "215"), entry("76", "216")};
    host.replyTo("VIPGuestCheckIn", {});
    if (GetParam().sendResult == 0) host.refuse("VIPGuestCheckIn", GetParam().errorCode, "No");
    // log-in, the request's answer, start, first check-in, second check-in
    else host.sendResults = {0, 0, 0, 0, GetParam().sendResult};
    request();
    EXPECT_TRUE(host.traceOf("guest-entry 2").empty());
    const auto logs = resyncLogs(host);
    ASSERT_EQ(logs.size(), 4u);
    EXPECT_EQ(logs[2], "Poslano je: Resync za  Ana Horvat, za telefon 215");
    EXPECT_EQ(logs[3], kEnd);
    EXPECT_EQ(requests(host), (std::vector<std::string>{"VIPDatabaseResyncStart", "VIPGuestCheckIn", "VIPGuestCheckIn",
                                                        "VIPDatabaseResyncEnd"}));
}

INSTANTIATE_TEST_SUITE_P(Failures, ResyncBreak,
                         ::testing::Values(BreakCase{"Refused", 0, "5"}, BreakCase{"SendFailed", 5, ""},
                                           BreakCase{"LinkLost", -99, ""}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Resync, ErrorCodeTwoCountsAsConfirmed) {
    host.guestList = {entry("76", "214"), entry("76", "215")};
    host.refuse("VIPGuestCheckIn", "2", "Known");
    request();
    EXPECT_EQ(requests(host).size(), 4u);
}

// Neither record is cleared between entries: what the host leaves unwritten keeps the previous entry's value.
TEST_F(Resync, RecordsKeepWhatTheHostDoesNotWriteAgain) {
    host.guestList = {entry("76", "214", 5, true)};
    host.mutableCallbacks().hostGetGuestCount = [](void *, int32_t *count) -> int32_t {
        *count = 2;  // one more than the host fills
        return 0;
    };
    host.mutableCallbacks().hostGetGuestRecord = [](void *c, HostText room, GuestRecord *guest) -> int32_t {
        // fills the guest only for the first entry
        auto &h = *static_cast<TestHost *>(c);
        h.trace.push_back("guest-record id=" + std::to_string(guest->guestId));
        if (guest->guestNumber.chars[0] == 0) rlTextAssign(&guest->firstName, "John", 4);
        if (guest->guestNumber.chars[0] == 0) rlTextAssign(&guest->guestNumber, " 07", 3);
        rlTextRelease(&room);
        return 0;
    };
    request();
    EXPECT_EQ(host.traceOf("guest-record"), (std::vector<std::string>{"guest-record id=5", "guest-record id=5"}));
    const auto logs = resyncLogs(host);
    ASSERT_EQ(logs.size(), 4u);
    EXPECT_EQ(logs[1], "Poslano je: Resync za  John , za telefon 214");
    EXPECT_EQ(logs[2], logs[1]);
    std::vector<std::string> checkIns;
    for (const auto &m : host.sent)
        if (commandOf(m) == "VIPGuestCheckIn") checkIns.push_back(m);
    ASSERT_EQ(checkIns.size(), 2u);
    // the first check-in rewrote the record's guest number; the second sends the rewritten value
    EXPECT_EQ(fieldOf(checkIns[0], "GuestNumber"), "7");
    EXPECT_EQ(fieldOf(checkIns[1], "GuestNumber"), "7");
    EXPECT_EQ(fieldOf(checkIns[1], "ShareFlag"), "TRUE");
}

// A second resynchronisation request arrives while the first check-in of the first list waits for its
// acknowledgement; the exchange confirms that check-in only after the nested list has ended.
TEST_F(Resync, ANestedResynchronisationRunsToItsEndBeforeTheOuterListGoesOn) {
    host.guestList = {entry("76", "214"), entry("76", "215")};
    int checkIns = 0;
    int32_t heldSequence = -1;
    host.onSend = [&](TestHost &h, const std::string &message) {
        const std::string command = commandOf(message);
        if (command == "VIPAcknowledgement" || command == "VIPBind") return;  // the log-in is answered by the script
        const int32_t sequence = sequenceOf(message);
        if (command == "VIPGuestCheckIn" && ++checkIns == 1) {
            heldSequence = sequence;
            h.queueFrame(exchangeMessage("VIPDatabaseResynRequest", 41));
            return;
        }
        h.queueFrame(testing::ackMessage(sequence));
        if (command == "VIPDatabaseResyncEnd" && heldSequence >= 0) {
            h.queueFrame(testing::ackMessage(heldSequence));
            heldSequence = -1;
        }
    };
    request();
    const char kStart2[] = "Poslano je: Po\xE8" "etak sinhronizacije (broj gostiju: 2)";
    const char kSmith[] = "Poslano je: Resync za  John Smith, za telefon 214";
    const char kHorvat[] = "Poslano je: Resync za  Ana Horvat, za telefon 215";
    EXPECT_EQ(resyncLogs(host),
              (std::vector<std::string>{kStart2, kSmith, kStart2, kSmith, kHorvat, kEnd, kHorvat, kEnd}));
    EXPECT_EQ(requests(host),
              (std::vector<std::string>{"VIPDatabaseResyncStart", "VIPGuestCheckIn", "VIPDatabaseResyncStart",
                                        "VIPGuestCheckIn", "VIPGuestCheckIn", "VIPDatabaseResyncEnd",
                                        "VIPGuestCheckIn", "VIPDatabaseResyncEnd"}));
    // both requests were acknowledged, the nested one inside the outer check-in's wait
    std::vector<int32_t> answered;
    for (const auto &m : host.sent)
        if (commandOf(m) == "VIPAcknowledgement") answered.push_back(sequenceOf(m));
    EXPECT_EQ(answered, (std::vector<int32_t>{40, 41}));
}

}  // namespace
}  // namespace roomlink
