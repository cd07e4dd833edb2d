// The seventeen requests the driver originates: every one composed in full, the poll-interval rule, the
// integer rewrites of the caller's records, and what a failed send does.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <functional>
#include <string>

#include "base/records.h"
#include "link/compose.h"
#include "link/session.h"
#include "outgoing/senders.h"
#include "support/numeric_locale.h"
#include "support/test_host.h"

namespace roomlink {
namespace {

using testing::commandOf;
using testing::dateTime;
using testing::fieldOf;
using testing::sequenceOf;
using testing::TestHost;

// The Date and Time trailer of the test host's clock, 3 March 2021 14:05:09.
const std::string kTrailer =
    "<VipData Field=\"Date\" Value=\"20210303\" Type=\"String\"/>"
    "<VipData Field=\"Time\" Value=\"140509\" Type=\"String\"/></VipMsg>";

// A guest whose number needs the integer rewrite and whose last name the String normalisation.
struct Records {
    // The senders take this record by reference and some rewrite it in place, so a test that needs
    // the original text must start from a fresh Records.
    OwnedGuestRecord guest;
    OwnedTextMessage message;
    // Several values are deliberately not in canonical form, so a rewrite that was skipped, or
    // applied where it should not be, shows up in the composed message.
    Records() {
        // The leading blank and zeros vanish in the integer rewrite, so " 0042" is expected on the
        // wire as 42.
        assignText(guest.record.guestNumber, " 0042");
        assignText(guest.record.firstName, "Ana");
        // The byte E8 is expected to go out as a plain c, giving "Kovac" both in GuestLastName and
        // in the display name "Ana Kovac".
        assignText(guest.record.lastName, "Kova\xE8");
        assignText(guest.record.title, "Mrs");
        assignText(guest.record.language, "HR");
        assignText(guest.record.originate, "Zagreb");
        // sendTextMessage turns this into "7", while sendDeleteTextMessage sends it unchanged as "
        // 07"; the leading blank and zero tell the two apart.
        assignText(message.record.messageId, " 07");
        assignText(message.record.roomNumber, "101");
        // The guest lookup made for a text message carries this id, which the host traces as
        // "guest-record 101 id=9".
        message.record.guestId = 9;
        assignText(message.record.messageText, "Call home");
    }
};

// One row of the catalogue: a call to a sender and everything that should follow from it. The
// command and fields are joined with the expected sequence number and the trailer into one
// complete message, so a row fixes the order of the fields as well as their values.
struct SenderCase {
    const char *name;
    // Every call goes through this one signature; rows that need no record ignore the second
    // argument. The Records reference is not const because senders may rewrite the guest or
    // message they are given.
    std::function<int32_t(const HostCallbacks &, Records &)> send;
    const char *command;
    const char *fields;  // the VipData elements before the trailer
    // True when the sender must set lastSendClock to the host's clock; false when it must leave
    // the previous value alone, as for ClearWakeUp, VoiceMail and DeleteTextMessage.
    bool storesClock;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SenderCase; without it a failing case would be printed as raw bytes.
void PrintTo(const SenderCase &c, std::ostream *os) { *os << c.name; }

const SenderCase kSenders[] = {
    {"ResyncStart", [](const HostCallbacks &h, Records &) { return sendDatabaseResyncStart(h); },
     "VIPDatabaseResyncStart", "", true},
    {"ResyncEnd", [](const HostCallbacks &h, Records &) { return sendDatabaseResyncEnd(h); },
     "VIPDatabaseResyncEnd", "", true},
    {"BillItem", [](const HostCallbacks &h, Records &) { return sendGuestBillItem(h, "101", " 0042", "Minibar", 12.5); },
     "VIPGuestBillItem",
     "<VipData Field=\"RoomNumber\" Value=\"101\" Type=\"String\"/>"
     "<VipData Field=\"GuestNumber\" Value=\"42\" Type=\"Numerical\"/>"
     "<VipData Field=\"ItemAmount\" Value=\"12.50\" Type=\"Numerical\"/>"
     "<VipData Field=\"ItemDescription\" Value=\"Minibar\" Type=\"String\"/>",
     true},
    {"BillBalance", [](const HostCallbacks &h, Records &) { return sendGuestBillBalance(h, "101", "1733x", -3); },
     "VIPGuestBillBalance",
     "<VipData Field=\"RoomNumber\" Value=\"101\" Type=\"String\"/>"
     "<VipData Field=\"GuestNumber\" Value=\"1733\" Type=\"Numerical\"/>"
     "<VipData Field=\"BalanceAmount\" Value=\"-3.00\" Type=\"Numerical\"/>",
     true},
    {"LocatorFound", [](const HostCallbacks &h, Records &) { return sendGuestLocatorReport(h, "abc", "205"); },
     "VIPGuestLocatorReport",
     "<VipData Field=\"RoomNumber\" Value=\"205\" Type=\"String\"/>"
     "<VipData Field=\"GuestNumber\" Value=\"0\" Type=\"Numerical\"/>"
     "<VipData Field=\"AnswerStatus\" Value=\"TRUE\" Type=\"Boolean\"/>"
     "<VipData Field=\"LocatorText\" Value=\"Checked in\" Type=\"String\"/>"
     "<VipData Field=\"LocatorTime\" Value=\"20210303\" Type=\"String\"/>",
     true},
    {"LocatorNotFound", [](const HostCallbacks &h, Records &) { return sendGuestLocatorReport(h, "1733", ""); },
     "VIPGuestLocatorReport",
     "<VipData Field=\"RoomNumber\" Value=\"\" Type=\"String\"/>"
     "<VipData Field=\"GuestNumber\" Value=\"1733\" Type=\"Numerical\"/>"
     "<VipData Field=\"AnswerStatus\" Value=\"FALSE\" Type=\"Boolean\"/>"
     "<VipData Field=\"LocatorText\" Value=\"\" Type=\"String\"/>"
     "<VipData Field=\"LocatorTime\" Value=\"20210303\" Type=\"String\"/>",
     true},
    {"CheckIn",
     [](const HostCallbacks &h, Records &r) { return sendGuestCheckIn(h, "101", r.guest.record, true, false); },
     "VIPGuestCheckIn",
     "<VipData Field=\"RoomNumber\" Value=\"101\" Type=\"String\"/>"
     "<VipData Field=\"GuestNumber\" Value=\"42\" Type=\"Numerical\"/>"
     "<VipData Field=\"GuestFirstName\" Value=\"Ana\" Type=\"String\"/>"
     "<VipData Field=\"GuestLastName\" Value=\"Kovac\" Type=\"String\"/>"
     "<VipData Field=\"GuestTitle\" Value=\"Mrs\" Type=\"String\"/>"
     "<VipData Field=\"GuestLanguage\" Value=\"HR\" Type=\"String\"/>"
     "<VipData Field=\"GuestOriginate\" Value=\"Zagreb\" Type=\"String\"/>"
     "<VipData Field=\"GuestDisplayName\" Value=\"Ana Kovac\" Type=\"String\"/>"
     "<VipData Field=\"SwapFlag\" Value=\"FALSE\" Type=\"Boolean\"/>"
     "<VipData Field=\"ShareFlag\" Value=\"TRUE\" Type=\"Boolean\"/>"
     "<VipData Field=\"GuestGroupNumber\" Value=\"0\" Type=\"Numerical\"/>"
     "<VipData Field=\"GuestStatus\" Value=\"0\" Type=\"Numerical\"/>",
     true},
    {"CheckOut",
     [](const HostCallbacks &h, Records &r) { return sendGuestCheckOut(h, "101", r.guest.record, false, true); },
     "VIPGuestCheckOut",
     "<VipData Field=\"RoomNumber\" Value=\"101\" Type=\"String\"/>"
     "<VipData Field=\"GuestNumber\" Value=\"42\" Type=\"Numerical\"/>"
     "<VipData Field=\"SwapFlag\" Value=\"TRUE\" Type=\"Boolean\"/>"
     "<VipData Field=\"ShareFlag\" Value=\"FALSE\" Type=\"Boolean\"/>"
     "<VipData Field=\"GuestGroupNumber\" Value=\"0\" Type=\"Numerical\"/>",
     true},
    {"RoomChange",
     [](const HostCallbacks &h, Records &r) {
         // The new room comes before the old one, and the two flags follow the same order: true
         // ends up in NewShareFlag and false in OldShareFlag.
         return sendGuestRoomChange(h, "205", "101", r.guest.record, true, false);
     },
     "VIPGuestRoomChange",
     "<VipData Field=\"NewRoomNumber\" Value=\"205\" Type=\"String\"/>"
     "<VipData Field=\"OldRoomNumber\" Value=\"101\" Type=\"String\"/>"
     "<VipData Field=\"GuestNumber\" Value=\"42\" Type=\"Numerical\"/>"
     "<VipData Field=\"NewShareFlag\" Value=\"TRUE\" Type=\"Boolean\"/>"
     "<VipData Field=\"OldShareFlag\" Value=\"FALSE\" Type=\"Boolean\"/>"
     "<VipData Field=\"GuestGroupNumber\" Value=\"0\" Type=\"Numerical\"/>",
     true},
    {"InfoChange", [](const HostCallbacks &h, Records &r) { return sendGuestInfoChange(h, "101", r.guest.record); },
     "VIPGuestInfoChange",
     "<VipData Field=\"RoomNumber\" Value=\"101\" Type=\"String\"/>"
     "<VipData Field=\"GuestNumber\" Value=\"42\" Type=\"Numerical\"/>"
     "<VipData Field=\"GuestFirstName\" Value=\"Ana\" Type=\"String\"/>"
     "<VipData Field=\"GuestLastName\" Value=\"Kovac\" Type=\"String\"/>"
     "<VipData Field=\"GuestTitle\" Value=\"Mrs\" Type=\"String\"/>"
     "<VipData Field=\"GuestLanguage\" Value=\"HR\" Type=\"String\"/>"
     "<VipData Field=\"GuestOriginate\" Value=\"Zagreb\" Type=\"String\"/>"
     "<VipData Field=\"GuestDisplayName\" Value=\"Ana Kovac\" Type=\"String\"/>"
     "<VipData Field=\"GuestGroupNumber\" Value=\"0\" Type=\"Numerical\"/>"
     "<VipData Field=\"GuestStatus\" Value=\"0\" Type=\"Numerical\"/>"
     "<VipData Field=\"GuestGroupNumber\" Value=\"0\" Type=\"Numerical\"/>",
     true},
    {"SetWakeUp",
     [](const HostCallbacks &h, Records &) { return sendSetWakeUp(h, "101", dateTime(2021, 3, 3, 6, 30, 0)); },
     "VIPSetWakeUp",
     "<VipData Field=\"RoomNumber\" Value=\"101\" Type=\"String\"/>"
     "<VipData Field=\"WakeUpDate\" Value=\"20210303\" Type=\"String\"/>"
     "<VipData Field=\"WakeUpTime\" Value=\"063000\" Type=\"String\"/>",
     true},
    {"ClearWakeUp", [](const HostCallbacks &h, Records &) { return sendClearWakeUp(h, "101"); }, "VIPSetWakeUp",
     "<VipData Field=\"RoomNumber\" Value=\"101\" Type=\"String\"/>"
     "<VipData Field=\"WakeUpDate\" Value=\"NULL\" Type=\"String\"/>"
     "<VipData Field=\"WakeUpTime\" Value=\"NULL\" Type=\"String\"/>",
     false},
    {"LineStatus", [](const HostCallbacks &h, Records &) { return sendSetLineStatus(h, "101", "1,5"); },
     "VIPSetLineStatus",
     "<VipData Field=\"RoomNumber\" Value=\"101\" Type=\"String\"/>"
     "<VipData Field=\"LineStatus\" Value=\"1.5\" Type=\"Numerical\"/>",
     true},
    {"LineStatusNotRewritten", [](const HostCallbacks &h, Records &) { return sendSetLineStatus(h, "101", " 2"); },
     "VIPSetLineStatus",
     "<VipData Field=\"RoomNumber\" Value=\"101\" Type=\"String\"/>"
     "<VipData Field=\"LineStatus\" Value=\" 2\" Type=\"Numerical\"/>",
     true},
    {"DoNotDisturb", [](const HostCallbacks &h, Records &r) { return sendDoNotDisturb(h, "101", r.guest.record, true); },
     "VIPDoNotDisturb",
     "<VipData Field=\"RoomNumber\" Value=\"101\" Type=\"String\"/>"
     "<VipData Field=\"GuestNumber\" Value=\"42\" Type=\"Numerical\"/>"
     "<VipData Field=\"DoNotDisturbFlag\" Value=\"TRUE\" Type=\"Boolean\"/>",
     true},
    {"MWILamp", [](const HostCallbacks &h, Records &r) { return sendMWILampStatus(h, "101", r.guest.record, false); },
     "VIPMWILampStatus",
     "<VipData Field=\"RoomNumber\" Value=\"101\" Type=\"String\"/>"
     "<VipData Field=\"GuestNumber\" Value=\"42\" Type=\"Numerical\"/>"
     "<VipData Field=\"MWILampStatusFlag\" Value=\"FALSE\" Type=\"Boolean\"/>",
     true},
    {"VoiceMail",
     [](const HostCallbacks &h, Records &r) { return sendVoiceMailNotification(h, "101", r.guest.record, true); },
     "VIPVoiceMailNotification",
     "<VipData Field=\"RoomNumber\" Value=\"101\" Type=\"String\"/>"
     "<VipData Field=\"GuestNumber\" Value=\"42\" Type=\"Numerical\"/>"
     "<VipData Field=\"VoiceMailFlag\" Value=\"TRUE\" Type=\"Boolean\"/>",
     false},
    // The host holds guest number "0055" for room 101 (see the fixture).
    {"TextMessage", [](const HostCallbacks &h, Records &r) { return sendTextMessage(h, r.message.record); },
     "VIPSendTextMessage",
     "<VipData Field=\"RoomNumber\" Value=\"101\" Type=\"String\"/>"
     "<VipData Field=\"GuestNumber\" Value=\"55\" Type=\"Numerical\"/>"
     "<VipData Field=\"TextMessage\" Value=\"Call home\" Type=\"String\"/>"
     "<VipData Field=\"TextMessageId\" Value=\"7\" Type=\"Numerical\"/>",
     true},
    {"DeleteTextMessage", [](const HostCallbacks &h, Records &r) { return sendDeleteTextMessage(h, r.message.record); },
     "VIPDeleteTextMessage",
     "<VipData Field=\"RoomNumber\" Value=\"101\" Type=\"String\"/>"
     "<VipData Field=\"GuestNumber\" Value=\"0055\" Type=\"Numerical\"/>"
     "<VipData Field=\"TextMessageId\" Value=\" 07\" Type=\"Numerical\"/>",
     false},
};

// GoogleTest builds a new fixture for every row, so a record rewritten by one sender never reaches
// the next case.
class Senders : public ::testing::TestWithParam<SenderCase> {
protected:
    // sequenceCounter and lastSendClock outlive a single test, so both are set here; otherwise the
    // expected numbers would depend on which tests ran earlier.
    void SetUp() override {
        // Only the text message senders look this guest up. "0055" goes out as 55 in
        // VIPSendTextMessage but unchanged in VIPDeleteTextMessage, which does not rewrite it.
        host.guests["101"] = {"0055", "Ivo", "Ivi\xE6", "", "", ""};
        sequenceCounter = 7;
        // A marker value the test can recognise later: if it is still there after the call, the
        // sender did not store the clock.
        lastSendClock = -12345;
    }
    TestHost host;
    Records records;
};

// Runs one row against a host that acknowledges the request, then checks the verdict, the message,
// both shared counters and the log.
TEST_P(Senders, ComposeTheWholeRequestTakeOneNumberAndKeepThePollRule) {
    const SenderCase &c = GetParam();
    // Moves the clock off its starting value, so a stored start time could not pass for the time
    // of the call.
    host.advanceMs(777);
    const int64_t clockAtCall = host.nowMs();
    // The result is that of the wait for the answer, so kAcknowledged means the request was sent
    // and its acknowledgement was matched.
    EXPECT_EQ(c.send(*host.callbacks(), records), kAcknowledged);
    ASSERT_EQ(host.sent.size(), 1u);
    // The whole text is compared rather than single fields, so an extra, missing or reordered
    // element fails too. InfoChange relies on this, since it carries GuestGroupNumber twice.
    EXPECT_EQ(host.sent[0], std::string("<VipMsg Command=\"") + c.command + "\" Sequence=\"7\">" + c.fields + kTrailer);
    // One number is used per request: the message carries 7 and the counter moves on to 8.
    EXPECT_EQ(sequenceCounter, 8);
    EXPECT_EQ(lastSendClock, c.storesClock ? clockAtCall : -12345);
    // The acknowledgement is the only line logged; unlike the log-in, these senders write no line
    // of their own for the send.
    EXPECT_EQ(host.logTexts(), std::vector<std::string>{"Primljen je ACK"});
}

// The row name becomes the end of the test name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Catalogue, Senders, ::testing::ValuesIn(kSenders),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- amounts ----

struct AmountCase {
    // Passed to the sender as a double, so the expected text depends on the binary value actually
    // stored, not on the decimal literal in the table.
    double amount;
    const char *text;
};

void PrintTo(const AmountCase &c, std::ostream *os) { *os << c.text; }

class Amounts : public ::testing::TestWithParam<AmountCase> {};

// sequenceCounter is left as earlier tests had it, because only the amount field is examined.
TEST_P(Amounts, TwoDecimalsWithAFullStopAndNoPadding) {
    TestHost host;
    sendGuestBillBalance(*host.callbacks(), "1", "1", GetParam().amount);
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(fieldOf(host.sent[0], "BalanceAmount"), GetParam().text);
}

// 0.125 is exact in binary, so it is a true tie and goes to the even digit, 0.12. -15.255 has no
// exact binary form, and the stored value rounds away from zero to -15.26. The last amount needs
// 17 characters, more than the 15 of the pattern's width, and must not be cut.
INSTANTIATE_TEST_SUITE_P(Conversion, Amounts,
                         ::testing::Values(AmountCase{0, "0.00"}, AmountCase{12.5, "12.50"}, AmountCase{-3, "-3.00"},
                                           AmountCase{-15.255, "-15.26"}, AmountCase{0.125, "0.12"},
                                           AmountCase{12345678901234.5, "12345678901234.50"}));

// Without a decimal-comma locale the wire form is exactly what "%15.2f" gives with its blanks trimmed.
TEST(AmountsAgainstThePattern, MatchTheTrimmedPrintfFormOverManyHalfCentValues) {
    TestHost host;
    // Odd values of i land on half cents, where rounding is most delicate, and the step of 7
    // alternates odd and even.
    for (int i = -3000; i <= 3000; i += 7) {
        // The remainder takes the sign of i, so the added offset runs from minus to plus two
        // million. For i = -2993 the remainder is -2 and the amount is -2000014.965.
        const double amount = i * 0.005 + (i % 3) * 1e6;
        char printed[64];
        std::snprintf(printed, sizeof printed, "%15.2f", amount);
        std::string expected = printed;
        // The pattern pads on the left only, and a digit or minus sign is always present, so the
        // search cannot come back empty.
        expected.erase(0, expected.find_first_not_of(' '));
        // The host keeps every message it was sent; without this the size check below would fail
        // on the second round.
        host.sent.clear();
        sendGuestBillBalance(*host.callbacks(), "1", "1", amount);
        ASSERT_EQ(host.sent.size(), 1u);
        // An assertion rather than an expectation: the loop stops at the first mismatch and prints
        // the amount that caused it.
        ASSERT_EQ(fieldOf(host.sent[0], "BalanceAmount"), expected) << amount;
    }
}

using testing::NumericLocale;

TEST(AmountsUnderALocale, ADecimalCommaLocaleStillSendsAFullStop) {
    NumericLocale locale("hr_HR.UTF-8");
    // The locale may be missing on a build machine, and the test would then prove nothing, so it
    // is skipped instead of passing.
    if (!locale.ok()) GTEST_SKIP() << "hr_HR.UTF-8 is not installed";
    TestHost host;
    // Under this locale printf would write 1234567,50, so the sender has to produce the full stop
    // whatever the process locale says.
    sendGuestBillItem(*host.callbacks(), "101", "42", "Minibar", 1234567.5);
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(fieldOf(host.sent[0], "ItemAmount"), "1234567.50");
}

// ---- the caller's records ----

TEST(SenderRecords, RewritesReachTheCallersRecordsWhereTheyApply) {
    TestHost host;
    host.guests["101"] = {" 0055", "", "", "", "", ""};
    Records r;
    sendGuestCheckIn(*host.callbacks(), "101", r.guest.record, false, false);
    // The record itself has changed from " 0042" to "42", so the caller sees the rewritten number
    // after the call returns.
    EXPECT_EQ(toString(r.guest.record.guestNumber), "42");

    sendTextMessage(*host.callbacks(), r.message.record);
    EXPECT_EQ(toString(r.message.record.messageId), "7");
    // the sender looked the guest up itself, under the message's room and guest id
    EXPECT_EQ(host.traceOf("guest-record"), std::vector<std::string>{"guest-record 101 id=9"});

    // A second set is needed because the message id in r has already become "7", which would hide
    // whether the delete request rewrites it.
    Records untouched;
    sendDeleteTextMessage(*host.callbacks(), untouched.message.record);
    EXPECT_EQ(toString(untouched.message.record.messageId), " 07");
    // The guest number found by the lookup is copied as it stands, leading blank and zeros
    // included.
    EXPECT_EQ(fieldOf(host.sent.back(), "GuestNumber"), " 0055");
}

TEST(SenderRecords, AHostThatFillsNoGuestGivesZeroOrEmptyAndAnEmptyFirstNameKeepsItsBlank) {
    TestHost host;  // no guest for room 101
    Records r;
    sendTextMessage(*host.callbacks(), r.message.record);
    sendDeleteTextMessage(*host.callbacks(), r.message.record);
    ASSERT_EQ(host.sent.size(), 2u);
    // The lookup leaves the guest number empty, and the integer rewrite turns empty text into 0.
    EXPECT_EQ(fieldOf(host.sent[0], "GuestNumber"), "0");
    // The delete request has no such rewrite, so the same empty number stays empty.
    EXPECT_EQ(fieldOf(host.sent[1], "GuestNumber"), "");

    assignText(r.guest.record.firstName, "");
    assignText(r.guest.record.lastName, "Horvat");
    sendGuestInfoChange(*host.callbacks(), "101", r.guest.record);
    // The display name is first name, blank, last name; the blank is not dropped when the first
    // name is empty.
    EXPECT_EQ(fieldOf(host.sent.back(), "GuestDisplayName"), " Horvat");
}

TEST(SenderWakeUp, AnInvalidWakeUpMomentGoesOutAsEmptyDateAndTime) {
    TestHost host;
    // The status marks the moment as invalid, whatever the value 0.0 would mean as a date. The
    // fields go out empty, which differs from the text NULL that sendClearWakeUp sends.
    sendSetWakeUp(*host.callbacks(), "101", HostDateTime{0.0, ROOMLINK_DT_INVALID});
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(fieldOf(host.sent[0], "WakeUpDate"), "");
    EXPECT_EQ(fieldOf(host.sent[0], "WakeUpTime"), "");
}

// ---- failed sends ----

TEST(SenderFailures, LinkLostAndFailedSendsAreNotAwaitedAndUseTheirNumber) {
    TestHost host;
    sequenceCounter = 20;
    Records r;
    // One result is used per send, in order: -99 is reported as kLinkLost and 5 as kSendFailed.
    // The third send finds the list used up and succeeds.
    host.sendResults = {-99, 5};
    EXPECT_EQ(sendGuestCheckIn(*host.callbacks(), "101", r.guest.record, false, false), kLinkLost);
    // A lost link leaves no log line at all, neither for the send nor for an answer.
    EXPECT_TRUE(host.logs.empty());
    EXPECT_EQ(sendGuestCheckOut(*host.callbacks(), "101", r.guest.record, false, false), kSendFailed);
    // Only the failure is logged. With no acknowledgement line beside it, this shows that no wait
    // followed the failed send.
    EXPECT_EQ(host.logTexts(), std::vector<std::string>{"Neuspjelo slanje paketa"});
    EXPECT_EQ(sendClearWakeUp(*host.callbacks(), "101"), kAcknowledged);
    ASSERT_EQ(host.sent.size(), 3u);
    // The number is taken before the outcome of the send is known and is not given back, so two
    // failures use up 20 and 21 and the next request carries 22.
    EXPECT_EQ(sequenceOf(host.sent[0]), 20);
    EXPECT_EQ(sequenceOf(host.sent[1]), 21);
    EXPECT_EQ(sequenceOf(host.sent[2]), 22);
    EXPECT_EQ(host.logTexts().back(), "Primljen je ACK");
}

TEST(SenderFailures, AWaitVerdictIsTheResult) {
    // The refusals for one command are used in the order given. Error code 5 comes back as
    // kRefused, while code 2 counts as an acknowledgement, the same rule the main loop's status
    // poll follows.
    TestHost host;
    host.refuse("VIPGuestBillItem", "5", "No such guest");
    host.refuse("VIPGuestBillItem", "2", "Already there");
    EXPECT_EQ(sendGuestBillItem(*host.callbacks(), "1", "1", "x", 1), kRefused);
    EXPECT_EQ(sendGuestBillItem(*host.callbacks(), "1", "1", "x", 1), kAcknowledged);
}

}  // namespace
}  // namespace roomlink
