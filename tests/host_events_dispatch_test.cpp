// Host events end to end through Run: each of the twelve codes is logged, sent as its one request and
// completed; an unconfirmed wake-up and an unknown code are failed towards the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "outgoing/host_events.h"
#include "support/test_host.h"

namespace roomlink {
namespace {

using testing::commandOf;
using testing::dateTime;
using testing::describe;
using testing::EventSpec;
using testing::fieldOf;
using testing::TestHost;

// Position of the first trace line that starts with prefix, or -1.
int traceIndex(const TestHost &host, const std::string &prefix) {
    // Compares the start of each line; a line shorter than the prefix simply does not match.
    for (size_t i = 0; i < host.trace.size(); ++i)
        if (host.trace[i].compare(0, prefix.size(), prefix) == 0) return static_cast<int>(i);
    // A missing line sorts before everything else. Tests that compare positions therefore first
    // assert that the earliest one is not -1, or a missing line would pass as an early one.
    return -1;
}

// Position of the trace line that is exactly this log line, or -1.
int logIndex(const TestHost &host, const std::string &text) {
    // The whole line must match, unlike in traceIndex, so a log text with something added at its
    // end is not found.
    for (size_t i = 0; i < host.trace.size(); ++i)
        if (host.trace[i] == "log " + text) return static_cast<int>(i);
    return -1;
}

// The requests the driver sent besides the log-in and the log-out.
std::vector<std::string> requests(const TestHost &host) {
    // Keeps the order of sending. Bind and unbind frame each run and would otherwise hide whether
    // an event caused one request or none.
    std::vector<std::string> out;
    for (const auto &message : host.sent) {
        std::string command = commandOf(message);
        if (command != "VIPBind" && command != "VIPUnbind") out.push_back(message);
    }
    return out;
}

// The defaults fit the test data: room 101 has a guest in most setups, and guest id 31 turns up
// again as id=31 in the trace of a guest lookup.
EventSpec event(std::string code, std::string room = "101") {
    EventSpec e;
    e.commandCode = std::move(code);
    e.roomNumber = std::move(room);
    e.guestId = 31;
    return e;
}

// One event code with what it must cause: the log line, compared whole, the command of the request
// and some of its fields.
struct CodeCase {
    const char *name;
    EventSpec event;
    const char *log;
    const char *command;
    std::vector<std::pair<std::string, std::string>> fields;  // a few fields that show the event's values
    // False for the wake-up and line status events, which must not ask the host for a guest record
    // at all.
    bool looksUpGuest;
};

void PrintTo(const CodeCase &c, std::ostream *os) { *os << c.name; }

// Works on its own copy and returns it, so that a table row can be written as one expression. The
// change is a plain function pointer, hence the lambdas passed in cannot capture anything.
EventSpec with(EventSpec e, void (*change)(EventSpec &)) {
    change(e);
    return e;
}

// Built on the first call and shared afterwards, so the references handed out stay valid. The
// texts hold single-byte characters as hex escapes, and the literal is split after them because a
// following e, as in "\xF0" "enje", would be read as a further hex digit.
const std::vector<CodeCase> &codeCases() {
    // Rows that show where a value comes from: SetWakeUp has a different day and time in each of
    // its two moments, and 20210303 with 063015 proves that the date is taken from eventDate and
    // the time from eventTime. ClearWakeUp sends the same command with NULL in both fields.
    // RoomChange looks the guest up under the new room 205, not the old 101. Message id " 07" goes
    // out as 7 when a text is sent but unchanged when it is deleted.
    static const std::vector<CodeCase> cases = {
        {"CheckIn", with(event("76"), [](EventSpec &e) { e.shareFlag = true; }),
         "Poslano je: Prijava za  Ana Horvat, za telefon 101", "VIPGuestCheckIn",
         {{"ShareFlag", "TRUE"}, {"SwapFlag", "FALSE"}, {"GuestNumber", "42"}}, true},
        {"CheckOut", with(event("77"), [](EventSpec &e) { e.shareFlag = true; }),
         "Poslano je: Odjava Ana Horvat, za telefon 101", "VIPGuestCheckOut",
         {{"ShareFlag", "TRUE"}, {"SwapFlag", "FALSE"}}, true},
        {"RoomChange",
         with(event("51", "205"), [](EventSpec &e) { e.oldRoomNumber = "101", e.oldShareFlag = true; }),
         "Poslano je: Promjena sobe za  Mia Babi\xE6, za telefon 205", "VIPGuestRoomChange",
         {{"NewRoomNumber", "205"}, {"OldRoomNumber", "101"}, {"NewShareFlag", "FALSE"}, {"OldShareFlag", "TRUE"}},
         true},
        {"GuestData", event("52"), "Poslano je: Promjena podataka za  Ana Horvat, za telefon 101",
         "VIPGuestInfoChange", {{"GuestFirstName", "Ana"}}, true},
        {"SetWakeUp",
         with(event("64"),
              [](EventSpec &e) { e.eventDate = dateTime(2021, 3, 3, 17, 45, 0), e.eventTime = dateTime(1999, 1, 1, 6, 30, 15); }),
         "Poslano je: Bu\xF0" "enje za 101 u 06:30", "VIPSetWakeUp",
         {{"WakeUpDate", "20210303"}, {"WakeUpTime", "063015"}}, false},
        {"ClearWakeUp", event("65"), "Poslano je: Poni\x9A" "tavanje bu\xF0" "enja za 101", "VIPSetWakeUp",
         {{"WakeUpDate", "NULL"}, {"WakeUpTime", "NULL"}}, false},
        {"LineStatus", with(event("63"), [](EventSpec &e) { e.lineStatus = "2"; }),
         "Poslano je: Promjena klase 2, za telefon 101", "VIPSetLineStatus", {{"LineStatus", "2"}}, false},
        {"DoNotDisturb", with(event("53"), [](EventSpec &e) { e.switchFlag = true; }),
         "Poslano je: Do not disturb za Ana Horvat, za telefon 101", "VIPDoNotDisturb",
         {{"DoNotDisturbFlag", "TRUE"}}, true},
        {"MessageLamp", event("54"), "Poslano je: Postavi MWILamp za Ana Horvat, za telefon 101", "VIPMWILampStatus",
         {{"MWILampStatusFlag", "FALSE"}}, true},
        {"VoiceMail", with(event("57"), [](EventSpec &e) { e.switchFlag = true; }),
         "Poslano je: VoiceMail upozorenje za Ana Horvat, za telefon 101", "VIPVoiceMailNotification",
         {{"VoiceMailFlag", "TRUE"}}, true},
        {"TextMessage", with(event("55"), [](EventSpec &e) { e.messageId = " 07"; }),
         "Poslano je: Poruka gostu Ana Horvat, na telefon 101", "VIPSendTextMessage",
         {{"TextMessage", "Call home"}, {"TextMessageId", "7"}}, true},
        {"DeleteTextMessage", with(event("56"), [](EventSpec &e) { e.messageId = " 07"; }),
         "Poslano je: Poruka gostu Ana Horvat, na telefon 101", "VIPDeleteTextMessage",
         {{"TextMessageId", " 07"}, {"TextMessage", "<absent>"}}, true},
    };
    return cases;
}

// GoogleTest builds a new fixture for each row, so the host starts with an empty trace and no
// events from another code.
class HostEventCodes : public ::testing::TestWithParam<CodeCase> {
protected:
    void SetUp() override {
        // The blank and zeros are deliberate test data: the check-in row expects GuestNumber 42
        // from " 0042".
        host.guests["101"] = {" 0042", "Ana", "Horvat", "", "", ""};
        host.guests["205"] = {"43", "Mia", "Babi\xE6", "", "", ""};
        // Stored under the id with its blank, the same text the events carry.
        host.textMessages[" 07"] = "Call home";
    }
    TestHost host;
};

// Runs one event through the whole main loop and reads the order of the steps from the trace: log
// line, request, completion.
TEST_P(HostEventCodes, LogThenRequestThenCompletion) {
    const CodeCase &c = GetParam();
    host.events.push_back(c.event);
    EXPECT_EQ(host.run(), 0);

    const auto sent = requests(host);
    ASSERT_EQ(sent.size(), 1u) << "one event, one request";
    EXPECT_EQ(commandOf(sent[0]), c.command);
    for (const auto &[field, value] : c.fields) EXPECT_EQ(fieldOf(sent[0], field), value) << field;

    const int logAt = logIndex(host, c.log);
    // The send lines hold the full message, so the prefix reaches into it as far as the command.
    // That passes over the log-in, which is a send as well.
    const int sendAt = traceIndex(host, std::string("send <VipMsg Command=\"") + c.command);
    const int completeAt = traceIndex(host, "complete " + c.event.commandCode + " " + c.event.roomNumber);
    // With this one known to exist, the two comparisons below also prove the others: a missing
    // request or completion would be -1 and could not be greater.
    ASSERT_GE(logAt, 0) << "log line missing: " << c.log;
    EXPECT_LT(logAt, sendAt);
    EXPECT_LT(sendAt, completeAt);
    EXPECT_TRUE(host.failed.empty());
    ASSERT_EQ(host.completed.size(), 1u);
    EXPECT_EQ(describe(host.fetchTimes[0]), "2021-03-03 14:05:09");

    // the guest is looked up under the event's room with the event's guest id (the text senders once more)
    const auto lookups = host.traceOf("guest-record");
    if (c.looksUpGuest) {
        ASSERT_FALSE(lookups.empty());
        // Only the first lookup is compared; the text message senders make a second one.
        EXPECT_EQ(lookups[0], "guest-record " + c.event.roomNumber + " id=31");
    } else {
        EXPECT_TRUE(lookups.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(TwelveCodes, HostEventCodes, ::testing::ValuesIn(codeCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The host gets room and guest id along with the request for the message text, and both must
// already hold the event's values at that point.
TEST(HostEventTextMessage, TheMessageIsFetchedBeforeTheGuestAndPresetFromTheEvent) {
    TestHost host;
    host.guests["101"] = {"42", "Ana", "Horvat", "", "", ""};
    host.textMessages[" 07"] = "Call home";
    EventSpec e = event("55");
    e.messageId = " 07";
    host.events.push_back(e);
    host.run();
    // Two blanks in a row: one separates the words, the other belongs to the id " 07".
    const int messageAt = traceIndex(host, "text-message  07 room=101 id=31");
    const int guestAt = traceIndex(host, "guest-record 101 id=31");
    ASSERT_GE(messageAt, 0);
    EXPECT_LT(messageAt, guestAt);
    // the sender looks the guest up once more for its GuestNumber field
    EXPECT_EQ(host.traceOf("guest-record").size(), 2u);
}

// The room handed to the host's guest lookup "by value" is the host's own to change and release: whatever it
// does with it, the event's room number that the request and the log line carry stays as the host gave it.
TEST(HostEventGuestLookup, TheHostsByValueRoomIsItsOwn) {
    for (const char *code : {"76", "55"}) {
        TestHost host;
        host.textMessages["12"] = "Call home";
        EventSpec e = event(code);
        e.messageId = "12";
        host.events.push_back(e);
        host.mutableCallbacks().hostGetGuestRecord = [](void *, HostText room, GuestRecord *guest) -> int32_t {
            rlTextAssign(&room, "999", 3);
            rlTextAssign(&guest->firstName, "Ana", 3);
            rlTextRelease(&room);
            return 0;
        };
        host.run();
        std::string request;
        for (const std::string &m : host.sent)
            if (commandOf(m) == (std::string(code) == "76" ? "VIPGuestCheckIn" : "VIPSendTextMessage")) request = m;
        ASSERT_FALSE(request.empty()) << code;
        EXPECT_EQ(fieldOf(request, "RoomNumber"), "101") << code;
        EXPECT_GE(logIndex(host, std::string(code) == "76" ? "Poslano je: Prijava za  Ana , za telefon 101"
                                                           : "Poslano je: Poruka gostu Ana , na telefon 101"),
                  0)
            << code;
    }
}

// ---- failures ----

struct WakeUpFailure {
    const char *name;
    bool silent;  // no answer at all, else a negative acknowledgement
};

void PrintTo(const WakeUpFailure &c, std::ostream *os) { *os << c.name; }

class UnconfirmedWakeUp : public ::testing::TestWithParam<WakeUpFailure> {};

// The event is completed although the exchange did not confirm it; the log line and the failure
// with code 0001 come afterwards. Unknown codes take the opposite order.
TEST_P(UnconfirmedWakeUp, IsCompletedFirstThenFailedWith0001) {
    TestHost host;
    // Both ways of not being confirmed must end alike: no answer until the wait runs out, or a
    // negative acknowledgement.
    if (GetParam().silent) host.ignore("VIPSetWakeUp");
    else host.refuse("VIPSetWakeUp", "5", "Busy");
    EventSpec e = event("64");
    e.eventDate = dateTime(2021, 3, 4);
    e.eventTime = dateTime(2021, 3, 3, 6, 30);
    host.events.push_back(e);
    host.run();
    const int completeAt = traceIndex(host, "complete 64 101");
    const int lineAt = logIndex(host, "Nije primljena potvrda postavljanja bu\xF0" "enja za 101");
    const int failAt = traceIndex(host, "fail 0001 64 101");
    ASSERT_GE(completeAt, 0);
    EXPECT_LT(completeAt, lineAt);
    EXPECT_LT(lineAt, failAt);
    // the failure line carries the time at which the event was taken up, not the end of the wait
    for (const auto &line : host.logs) {
        // The position check above has already shown that such a line exists, so this loop does
        // not pass merely by finding nothing.
        if (line.text.rfind("Nije primljena", 0) == 0) {
            EXPECT_EQ(describe(line.when), "2021-03-03 14:05:09");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, UnconfirmedWakeUp,
                         ::testing::Values(WakeUpFailure{"Refused", false}, WakeUpFailure{"NoAnswer", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Event 65 sends the same VIPSetWakeUp command as event 64 and is refused too, yet it is not
// failed. What decides is the event code, not the command of the request.
TEST(HostEventFailures, OnlyTheWakeUpReportsAFailure) {
    TestHost host;
    host.refuse("VIPSetWakeUp", "5", "Busy");
    host.refuse("VIPGuestCheckIn", "5", "Busy");
    host.events = {event("65"), event("76")};
    host.run();
    EXPECT_EQ(host.completed.size(), 2u);
    EXPECT_TRUE(host.failed.empty());
}

// A code outside the twelve and the log line it must give.
struct UnknownCase {
    const char *name;
    const char *code;
    const char *log;
};

void PrintTo(const UnknownCase &c, std::ostream *os) { *os << c.name; }

class UnknownCodes : public ::testing::TestWithParam<UnknownCase> {};

// Here the failure goes to the host before the completion, and nothing but the log-in and log-out
// may reach the exchange.
TEST_P(UnknownCodes, AreFailedWith0003BeforeCompletionAndSendNothing) {
    TestHost host;
    host.events.push_back(event(GetParam().code));
    host.run();
    EXPECT_TRUE(requests(host).empty());
    const int lineAt = logIndex(host, GetParam().log);
    const int failAt = traceIndex(host, std::string("fail 0003 ") + GetParam().code + " 101");
    const int completeAt = traceIndex(host, std::string("complete ") + GetParam().code + " 101");
    ASSERT_GE(lineAt, 0);
    EXPECT_LT(lineAt, failAt);
    EXPECT_LT(failAt, completeAt);
}

// Codes are compared as whole texts: "076" and "76 " are not taken for the check-in code 76. The
// log line shows just the first character, so "99" appears as 9, "076" as 0 and "76 " as 7.
INSTANTIATE_TEST_SUITE_P(
    Codes, UnknownCodes,
    ::testing::Values(UnknownCase{"TwoDigits", "99", "Nije poslano: Nepoznata komanda 9 za 101"},
                      UnknownCase{"LeadingZero", "076", "Nije poslano: Nepoznata komanda 0 za 101"},
                      UnknownCase{"TrailingBlank", "76 ", "Nije poslano: Nepoznata komanda 7 za 101"},
                      // no character to show: the line still names the room
                      UnknownCase{"Empty", "", "Nije poslano: Nepoznata komanda  za 101"}),
    [](const auto &info) { return std::string(info.param.name); });

// After an unknown code has been reported, the dispatcher asks whether to stop, and says so to the loop.
TEST(HostEventFailures, AnUnknownCodeIsFollowedByTheStopQuestion) {
    // Calls the dispatcher directly, because its result is what the loop sees: -1 when the second
    // answer asks to stop, 0 when it does not.
    for (const int32_t stop : {0, 1}) {
        TestHost host;
        host.events.push_back(event("99"));
        host.stopAnswers = {0, stop};  // after the fetch, after the report
        EXPECT_EQ(dispatchHostEvent(*host.callbacks()), stop != 0 ? -1 : 0);
        // One question after the fetch and one after the report. With either missing, the second
        // answer would belong to another place.
        EXPECT_EQ(host.stopQuestions, 2);
        // The stop comes too late to hold back this event: it is failed and completed whatever the
        // answer.
        EXPECT_EQ(host.failed.size(), 1u);
        EXPECT_EQ(host.completed.size(), 1u);
    }
}

// Between fetch and processing the event can still be dropped. It is then neither completed nor
// failed towards the host, nor sent, nor logged as sent.
TEST(HostEventFailures, AStopRightAfterTheFetchDropsTheEvent) {
    TestHost host;
    host.events.push_back(event("76"));
    // Says no during the log-in and turns to yes as soon as one fetch has been counted.
    host.stopWhen = [](const TestHost &h) { return h.fetches > 0; };
    host.run();
    EXPECT_TRUE(host.completed.empty());
    EXPECT_TRUE(host.failed.empty());
    EXPECT_TRUE(requests(host).empty());
    for (const auto &line : host.logTexts()) EXPECT_EQ(line.find("Poslano je"), std::string::npos) << line;
}

// Separates a lost link from other trouble with sending: the check-in is still logged and
// completed, but the pass ends without reading from the exchange.
TEST(HostEventFailures, ALinkLostCheckInIsLoggedCompletedAndSkipsReception) {
    TestHost host;
    host.guests["101"] = {"42", "Ana", "Horvat", "", "", ""};
    host.sendResults = {0, -99};  // the log-in goes out; the check-in finds the link lost
    host.events.push_back(event("76"));
    // Waits behind the log-in's answer, so it is there to be read during the check-in's pass if
    // that pass did go on to reception.
    host.queueAfterLogIn(testing::exchangeMessage("VIPRoomStatus", 5, {{"RoomNumber", "301"}, {"RoomStatus", "2"}}));
    host.run();
    EXPECT_GE(logIndex(host, "Poslano je: Prijava za  Ana Horvat, za telefon 101"), 0);
    EXPECT_EQ(host.completed.size(), 1u);
    const auto texts = host.logTexts();
    // The line for a packet that could not be sent must be absent, since a lost link is not
    // reported that way.
    EXPECT_EQ(std::find(texts.begin(), texts.end(), "Neuspjelo slanje paketa"), texts.end());
    // the room status was read only in a later pass, after the check-in's completion
    EXPECT_LT(traceIndex(host, "complete 76"), traceIndex(host, "room-status 21 301"));
}

// ---- wake-up moments the host gives wrongly ----

struct WakeUpMoment {
    const char *name;
    // Date and time are separate moments, and either can be invalid by itself.
    HostDateTime date, time;
    const char *log;
    const char *wakeUpDate, *wakeUpTime;
};

void PrintTo(const WakeUpMoment &c, std::ostream *os) { *os << c.name; }

class WakeUpMoments : public ::testing::TestWithParam<WakeUpMoment> {};

// One bad part empties both fields of the request, as a date without its time would be of no use
// in the table's expectations either: an invalid date with 06:30 still gives an empty WakeUpTime.
// The log line looks at the time alone.
TEST_P(WakeUpMoments, AnInvalidPartLeavesEmptyTextsAndTheRequestStillGoesOut) {
    TestHost host;
    EventSpec e = event("64");
    e.eventDate = GetParam().date;
    e.eventTime = GetParam().time;
    host.events.push_back(e);
    host.run();
    const auto sent = requests(host);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(fieldOf(sent[0], "WakeUpDate"), GetParam().wakeUpDate);
    EXPECT_EQ(fieldOf(sent[0], "WakeUpTime"), GetParam().wakeUpTime);
    EXPECT_GE(logIndex(host, GetParam().log), 0);
}

// The status marks the moment as invalid, not the value: the same 0.0 with status 0 is a real date
// in the ZeroValues row.
const HostDateTime kInvalid{0.0, ROOMLINK_DT_INVALID};

// With an invalid date the log still shows 06:30; with an invalid time it ends in the blank after
// "u". The zero moment is sent like any other, as 18991230 and 000000.
INSTANTIATE_TEST_SUITE_P(
    Moments, WakeUpMoments,
    ::testing::Values(
        WakeUpMoment{"InvalidDate", kInvalid, dateTime(2021, 3, 3, 6, 30), "Poslano je: Bu\xF0" "enje za 101 u 06:30",
                     "", ""},
        WakeUpMoment{"InvalidTime", dateTime(2021, 3, 3), kInvalid, "Poslano je: Bu\xF0" "enje za 101 u ", "", ""},
        // the host's zero date-time is a real moment: 30 December 1899, midnight
        WakeUpMoment{"ZeroValues", HostDateTime{0.0, 0}, HostDateTime{0.0, 0},
                     "Poslano je: Bu\xF0" "enje za 101 u 00:00", "18991230", "000000"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace roomlink
