// The exchange's bill and locator requests, end to end through Run: the 3 s pause, the item log lines
// under both kinds of numeric locale, the balance as a sum of doubles, the bounds of the item count, and the
// locator report's result reaching the main loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <string>
#include <vector>

#include "support/numeric_locale.h"
#include "support/test_host.h"

namespace roomlink {
namespace {

using testing::BillItemSpec;
using testing::commandOf;
using testing::exchangeMessage;
using testing::fieldOf;
using testing::TestHost;

using testing::NumericLocale;

// Keeps the order of sending and returns whole messages, so callers can count them, index them as
// first or second item, and read their fields.
std::vector<std::string> requestsOf(const TestHost &host, const std::string &command) {
    std::vector<std::string> out;
    for (const auto &message : host.sent)
        if (commandOf(message) == command) out.push_back(message);
    return out;
}

// Selects by prefix: rfind with position 0 can match only at the very start of the text. The
// literal is split after \x8A because the letter a that follows is a hex digit and would otherwise
// be taken into the escape.
std::vector<std::string> billLines(const TestHost &host) {
    std::vector<std::string> out;
    for (const auto &text : host.logTexts())
        if (text.rfind("\x8A" "aljem", 0) == 0) out.push_back(text);
    return out;
}

// Shared setup for the bill tests: guest number 1733 maps to account 55, which holds two items
// worth 15.75 together. googletest builds a new fixture for each test, so a test may overwrite
// these entries freely, provided it does so before calling request().
class BillRequest : public ::testing::Test {
protected:
    void SetUp() override {
        host.accounts["1733"] = 55;
        host.billItems[55] = {{"Minibar", 12.5}, {"Telefon", 3.25}};
    }
    // Queues the bill request first and then runs the driver to its end, so everything a test
    // asserts afterwards reads a finished record. Passing a field list replaces both default
    // fields, which is how a request lacking one of them is made.
    void request(std::vector<std::pair<std::string, std::string>> fields = {{"RoomNumber", "204"},
                                                                            {"GuestNumber", "1733"}}) {
        host.queueAfterLogIn(exchangeMessage("VIPGuestBillRequest", 12, fields));
        host.run();
    }
    TestHost host;
};

// One numeric locale with the two complete log lines expected under it, in item order.
struct LocaleCase {
    const char *name;
    const char *locale;
    const char *first, *second;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing case would be shown as raw bytes instead of its name.
void PrintTo(const LocaleCase &c, std::ostream *os) { *os << c.name; }

// BillRequest derives from plain Test, so the parameter comes in through WithParamInterface;
// deriving from TestWithParam as well would bring in a second Test base.
class BillLocales : public BillRequest, public ::testing::WithParamInterface<LocaleCase> {};

TEST_P(BillLocales, ItemsAreLoggedInTheProcessLocaleAndSentWithAFullStop) {
    // Has to be in place before request(), since the log lines are formatted during the run.
    NumericLocale locale(GetParam().locale);
    // The comma locale depends on what the machine has installed; without it the case is skipped
    // rather than failed, and GTEST_SKIP leaves the test body here.
    if (!locale.ok()) GTEST_SKIP() << GetParam().locale << " is not installed";
    request();
    EXPECT_EQ(billLines(host), (std::vector<std::string>{GetParam().first, GetParam().second}));
    const auto items = requestsOf(host, "VIPGuestBillItem");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(fieldOf(items[0], "ItemDescription"), "Minibar");
    // The wire amount is the same text in both cases, although under the comma locale the log line
    // for this item shows 12,50.
    EXPECT_EQ(fieldOf(items[0], "ItemAmount"), "12.50");
    EXPECT_EQ(fieldOf(items[1], "ItemAmount"), "3.25");
    const auto balance = requestsOf(host, "VIPGuestBillBalance");
    ASSERT_EQ(balance.size(), 1u);
    // 12.5 + 3.25. The room and guest number checked below are those of the request; the account
    // number 55 does not stand in for either.
    EXPECT_EQ(fieldOf(balance[0], "BalanceAmount"), "15.75");
    EXPECT_EQ(fieldOf(balance[0], "RoomNumber"), "204");
    EXPECT_EQ(fieldOf(balance[0], "GuestNumber"), "1733");
}

// The amount is right-aligned over ten characters after the colon: five spaces before 12.50, six
// before 3.25. The decimal comma changes the separator but not the width.
INSTANTIATE_TEST_SUITE_P(
    Locales, BillLocales,
    ::testing::Values(LocaleCase{"DecimalPoint", "C", "\x8A" "aljem ra\xE8" "un za gosta: 1733 - Minibar:     12.50\n",
                                 "\x8A" "aljem ra\xE8" "un za gosta: 1733 - Telefon:      3.25\n"},
                      LocaleCase{"DecimalComma", "hr_HR.UTF-8",
                                 "\x8A" "aljem ra\xE8" "un za gosta: 1733 - Minibar:     12,50\n",
                                 "\x8A" "aljem ra\xE8" "un za gosta: 1733 - Telefon:      3,25\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(BillRequest, NothingIsSentBeforeTheThreeSecondPauseAndTheHostGetsTheWholeBuffer) {
    request();
    const auto sleepAt = std::find(host.trace.begin(), host.trace.end(), "sleep 3000");
    ASSERT_NE(sleepAt, host.trace.end());
    // The command name is left open, without its closing quote, so the one search catches both
    // VIPGuestBillItem and VIPGuestBillBalance.
    for (auto it = host.trace.begin(); it != sleepAt; ++it)
        EXPECT_EQ(it->find("send <VipMsg Command=\"VIPGuestBill"), std::string::npos) << *it;
    // The count goes in as the capacity of the record buffer, 256, and not as zero; the host is
    // asked for the items of account 55, the value it gave for guest 1733.
    EXPECT_EQ(host.lastBillCountOnEntry, 256);
    EXPECT_EQ(host.lastAccountAsked, 55);
}

// The item lines carry the reading taken once the required fields have passed: after the reception's own
// reading, and before the 3 s pause. The local time moves on with every reading here.
TEST_F(BillRequest, TheLinesCarryTheReadingTakenBeforeThePause) {
    // With a clock that moves on at every reading, two equal stamps can only come from one shared
    // reading, which is what the comparison of the two lines relies on.
    host.localStepSeconds = 1;
    request();
    // These point into host.logs, which no longer grows once request() has returned.
    std::vector<const testing::LogLine *> lines;
    const testing::LogLine *reception = nullptr;
    for (const auto &line : host.logs) {
        if (line.text.rfind("\x8A" "aljem", 0) == 0) lines.push_back(&line);
        if (line.text == "Primljena je poruka VIPGuestBillRequest") reception = &line;
    }
    ASSERT_EQ(lines.size(), 2u);
    ASSERT_NE(reception, nullptr);
    EXPECT_EQ(testing::describe(lines[1]->when), testing::describe(lines[0]->when));
    EXPECT_GT(testing::secondsBetween(reception->when, lines[0]->when), 0);
    // the first item was composed after the pause, more than 3 s after the lines' reading
    const auto items = requestsOf(host, "VIPGuestBillItem");
    ASSERT_FALSE(items.empty());
    EXPECT_GT(testing::secondsBetween(lines[0]->when, testing::sentAt(items[0])), 3);
}

TEST_F(BillRequest, TheBalanceSumsTheAmountsUnrounded) {
    // The three amounts add up to a double just under 0.015, which is written as 0.01. Adding the
    // rounded item amounts instead would give 0.03.
    host.billItems[55] = {{"a", 0.005}, {"b", 0.005}, {"c", 0.005}};  // each shows as 0.01
    request();
    ASSERT_EQ(requestsOf(host, "VIPGuestBillItem").size(), 3u);
    EXPECT_EQ(fieldOf(requestsOf(host, "VIPGuestBillBalance")[0], "BalanceAmount"), "0.01");
}

TEST_F(BillRequest, NoItemsStillSendsAZeroBalance) {
    // Replaces the two items from SetUp; the account itself is still known, so the request is
    // served in full and only the item loop has nothing to do.
    host.billItems[55] = {};
    request();
    EXPECT_TRUE(billLines(host).empty());
    EXPECT_TRUE(requestsOf(host, "VIPGuestBillItem").empty());
    ASSERT_EQ(requestsOf(host, "VIPGuestBillBalance").size(), 1u);
    EXPECT_EQ(fieldOf(requestsOf(host, "VIPGuestBillBalance")[0], "BalanceAmount"), "0.00");
}

TEST_F(BillRequest, FailedItemsDoNotStopTheBill) {
    host.refuse("VIPGuestBillItem", "5", "No");
    // Results are used up in the order of sending, so the 7 falls on the first item. The second
    // item is sent and then refused with code 5, so one bill covers both ways an item can fail.
    // The failed attempt is still in host.sent, hence two items below.
    host.sendResults = {0, 0, 7};  // log-in answer, request's answer, first item fails to send
    request();
    EXPECT_EQ(requestsOf(host, "VIPGuestBillItem").size(), 2u);
    EXPECT_EQ(requestsOf(host, "VIPGuestBillBalance").size(), 1u);
}

TEST_F(BillRequest, AnAccountTheHostDoesNotWriteIsZero) {
    host.accounts.clear();
    // Items are placed under account 0 to show that the driver goes on with the zero: it asks for
    // that account's items and sends them instead of dropping the request.
    host.billItems[0] = {{"Zero account", 1}};
    request();
    EXPECT_EQ(host.lastAccountAsked, 0);
    EXPECT_EQ(requestsOf(host, "VIPGuestBillItem").size(), 1u);
}

// The count reported by the host is set apart from the number of items it really holds, so that
// the two can disagree.
struct CountCase {
    const char *name;
    int32_t count;  // what the host writes
    size_t items;   // bill items sent
};

void PrintTo(const CountCase &c, std::ostream *os) { *os << c.name; }

class BillCounts : public BillRequest, public ::testing::WithParamInterface<CountCase> {};

// A host that writes a count beyond its buffer must not make the driver read past the 256 records.
TEST_P(BillCounts, StayWithinTheBuffer) {
    std::vector<BillItemSpec> many;
    // Every item costs 1, so the balance also tells how many records were summed: 256.00 for a
    // reported 256 or 300, and 0.00 for -5.
    for (int i = 0; i < 300; ++i) many.push_back({"item", 1});
    host.billItems[55] = many;
    host.billCountOverride = GetParam().count;
    request();
    EXPECT_EQ(requestsOf(host, "VIPGuestBillItem").size(), GetParam().items);
    EXPECT_EQ(requestsOf(host, "VIPGuestBillBalance").size(), 1u);
    EXPECT_EQ(fieldOf(requestsOf(host, "VIPGuestBillBalance")[0], "BalanceAmount"),
              std::to_string(GetParam().items) + ".00");
}

INSTANTIATE_TEST_SUITE_P(Counts, BillCounts,
                         ::testing::Values(CountCase{"Full", 256, 256}, CountCase{"BeyondTheBuffer", 300, 256},
                                           CountCase{"Negative", -5, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// A bill that fills the buffer to its last record: every one of the 256 items is logged and sent, in order,
// and the balance sums them all.
TEST_F(BillRequest, ABillOfExactly256ItemsDeliversEveryLine) {
    std::vector<BillItemSpec> items;
    // Each item has its own description and an amount equal to its position, so a lost, repeated
    // or misplaced record shows up in the lines, in the messages or in the sum.
    for (int i = 1; i <= 256; ++i) items.push_back({"Stavka " + std::to_string(i), static_cast<double>(i)});
    host.billItems[55] = items;
    request();
    EXPECT_EQ(host.lastBillCountOnEntry, 256);
    const auto lines = billLines(host);
    const auto sent = requestsOf(host, "VIPGuestBillItem");
    ASSERT_EQ(lines.size(), 256u);
    ASSERT_EQ(sent.size(), 256u);
    for (size_t i = 0; i < 256; ++i) {
        const std::string description = "Stavka " + std::to_string(i + 1);
        // The colon after the description matters: without it "Stavka 1" would also be found in
        // the line of "Stavka 12".
        EXPECT_NE(lines[i].find(": 1733 - " + description + ":"), std::string::npos) << lines[i];
        EXPECT_EQ(fieldOf(sent[i], "ItemDescription"), description);
    }
    EXPECT_EQ(lines.back(), "\x8A" "aljem ra\xE8" "un za gosta: 1733 - Stavka 256:    256.00\n");
    EXPECT_EQ(fieldOf(requestsOf(host, "VIPGuestBillBalance")[0], "BalanceAmount"), "32896.00");  // 256 * 257 / 2
}

struct MissingCase {
    const char *name;
    std::vector<std::pair<std::string, std::string>> fields;
};

void PrintTo(const MissingCase &c, std::ostream *os) { *os << c.name; }

class BillMissing : public BillRequest, public ::testing::WithParamInterface<MissingCase> {};

// Either missing field ends the handling before the account is looked up, so there is no 3 s pause
// and not even a zero balance, unlike a bill without items.
TEST_P(BillMissing, AskTheHostNothingAndSendNothing) {
    request(GetParam().fields);
    EXPECT_TRUE(host.traceOf("guest-account").empty());
    EXPECT_TRUE(host.traceOf("bill-items").empty());
    EXPECT_TRUE(host.traceOf("sleep").empty());
    EXPECT_TRUE(requestsOf(host, "VIPGuestBillBalance").empty());
}

INSTANTIATE_TEST_SUITE_P(Fields, BillMissing,
                         ::testing::Values(MissingCase{"NoGuestNumber", {{"RoomNumber", "204"}}},
                                           MissingCase{"NoRoom", {{"GuestNumber", "1733"}}}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- nesting ----

// A bill request arrives while the driver waits for a check-in's acknowledgement; the exchange answers the
// check-in only after the bill's balance.
TEST(BillNesting, ABillRequestDuringACheckInWaitIsServedBeforeTheCheckInCompletes) {
    TestHost host;
    host.accounts["1733"] = 55;
    host.billItems[55] = {{"Minibar", 12.5}};
    host.guests["101"] = {"42", "Ana", "Horvat", "", "", ""};
    testing::EventSpec checkIn;
    checkIn.commandCode = "76";
    checkIn.roomNumber = "101";
    host.events.push_back(checkIn);
    // Captured by reference and filled in when the check-in goes out, so that its acknowledgement
    // can be queued later with the right number.
    int32_t checkInSequence = -1;
    host.onSend = [&checkInSequence](TestHost &h, const std::string &message) {
        const std::string command = commandOf(message);
        if (command == "VIPAcknowledgement") return;
        const int32_t sequence = testing::sequenceOf(message);
        if (command == "VIPGuestCheckIn") {
            checkInSequence = sequence;
            // The check-in gets no answer at this point. The bill request is queued in its place
            // and is therefore what the driver reads while it waits.
            h.queueFrame(exchangeMessage("VIPGuestBillRequest", 900, {{"RoomNumber", "204"}, {"GuestNumber", "1733"}}));
            return;
        }
        // Order matters: the balance's own acknowledgement is queued ahead of the held one, so the
        // nested bill finishes before the check-in's wait is satisfied.
        h.queueFrame(testing::ackMessage(sequence));
        if (command == "VIPGuestBillBalance") h.queueFrame(testing::ackMessage(checkInSequence));
    };
    host.run();
    EXPECT_EQ(host.sentCommands(),
              (std::vector<std::string>{"VIPBind", "VIPGuestCheckIn", "VIPAcknowledgement", "VIPGuestBillItem",
                                        "VIPGuestBillBalance", "VIPUnbind"}));
    // The answer carries the number of the exchange's request, 900, while the driver's own
    // requests count on from 1 without a gap.
    EXPECT_EQ(testing::sequenceOf(host.sent[2]), 900);
    // every request took its own number; the check-in was confirmed after the nested ones
    EXPECT_EQ(testing::sequenceOf(host.sent[1]), 1);
    EXPECT_EQ(testing::sequenceOf(host.sent[3]), 2);
    EXPECT_EQ(testing::sequenceOf(host.sent[4]), 3);
    int acks = 0;
    for (const auto &text : host.logTexts()) acks += text == "Primljen je ACK";
    EXPECT_EQ(acks, 4);  // log-in, item, balance, check-in (the log-out is not awaited once a stop stands)
    EXPECT_EQ(host.completed.size(), 1u);
    // Compares positions in the trace: the host is told that the check-in is complete only after
    // the pause of the nested bill.
    EXPECT_GT(std::find(host.trace.begin(), host.trace.end(), "complete 76 101") - host.trace.begin(),
              std::find(host.trace.begin(), host.trace.end(), "sleep 3000") - host.trace.begin());
}

// ---- locator ----

struct LocatorCase {
    const char *name;
    const char *room;  // nullptr: the host does not place the guest
    const char *answerStatus;
    const char *locatorText;
};

void PrintTo(const LocatorCase &c, std::ostream *os) { *os << c.name; }

class Locator : public ::testing::TestWithParam<LocatorCase> {};

TEST_P(Locator, AnswersWithOneReport) {
    TestHost host;
    // Without a room no entry is made at all, so the host has no place for the guest, as opposed
    // to an empty one.
    if (GetParam().room != nullptr) host.locator["1733"] = GetParam().room;
    host.queueAfterLogIn(exchangeMessage("VIPGuestLocatorRequest", 3, {{"GuestNumber", "1733"}}));
    host.run();
    const auto reports = requestsOf(host, "VIPGuestLocatorReport");
    ASSERT_EQ(reports.size(), 1u);
    // The null room is turned into an empty text first, because comparing a std::string with a
    // null pointer is undefined. An unplaced guest still gets a report, with an empty room and
    // FALSE.
    EXPECT_EQ(fieldOf(reports[0], "RoomNumber"), GetParam().room != nullptr ? GetParam().room : "");
    EXPECT_EQ(fieldOf(reports[0], "GuestNumber"), "1733");
    EXPECT_EQ(fieldOf(reports[0], "AnswerStatus"), GetParam().answerStatus);
    EXPECT_EQ(fieldOf(reports[0], "LocatorText"), GetParam().locatorText);
    EXPECT_EQ(host.traceOf("guest-locator"), std::vector<std::string>{"guest-locator 1733"});
    EXPECT_EQ(host.timeouts, 0);
}

INSTANTIATE_TEST_SUITE_P(Guests, Locator,
                         ::testing::Values(LocatorCase{"InTheHouse", "205", "TRUE", "Checked in"},
                                           LocatorCase{"NotPlaced", nullptr, "FALSE", ""}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LocatorFailures, WithoutAGuestNumberTheHostIsNotAsked) {
    TestHost host;
    host.queueAfterLogIn(exchangeMessage("VIPGuestLocatorRequest", 3, {}));
    host.run();
    EXPECT_TRUE(host.traceOf("guest-locator").empty());
    EXPECT_TRUE(requestsOf(host, "VIPGuestLocatorReport").empty());
}

// The report is left unanswered, so its wait has to run out. Stopping on idle is switched off and
// the run ends at the first counted timeout instead, which shows that the failure got from the
// nested request handling to the main loop.
TEST(LocatorFailures, AReportNotAnsweredInTimeTellsTheMainLoopTheExchangeIsSilent) {
    TestHost host;
    host.ignore("VIPGuestLocatorReport");
    host.stopWhenIdle = false;
    host.stopWhen = [](const TestHost &h) { return h.timeouts > 0; };
    host.queueAfterLogIn(exchangeMessage("VIPGuestLocatorRequest", 3, {{"GuestNumber", "1733"}}));
    // Taken from the host's own clock before the run, so the 11000 ms below are measured in the
    // same time the driver sees.
    const int64_t start = host.nowMs();
    host.run();
    EXPECT_GE(host.nowMs() - start, 11000);
    EXPECT_EQ(host.timeouts, 1);
    const auto texts = host.logTexts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Istek vremena za odgovor: Telefonska Centrala se ne odaziva"),
              texts.end());
}

}  // namespace
}  // namespace roomlink
