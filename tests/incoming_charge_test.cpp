// Call charge postings end to end through Run: the log line under both kinds of numeric locale, the cost
// read the same under every locale, the duration span, and what an absent or broken value gives.
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <utility>
#include <vector>

#include "support/numeric_locale.h"
#include "support/test_host.h"

namespace roomlink {
namespace {

using testing::describe;
using testing::exchangeMessage;
using testing::TestHost;

using Fields = std::vector<std::pair<std::string, std::string>>;

using testing::NumericLocale;

// Posts call charges to the driver and compares what the host was given with what was logged.
// Tests start from this complete posting and change or drop single fields, so a difference in the
// result comes from that field alone. The message is queued to follow the log-in and the driver
// runs to its end before the recorded charges and log lines are read. The e-mail test sends the
// same fields under another command, to show that they are not used there.
const Fields kPosting = {{"RoomNumber", "118"},      {"DialedDigits", "0123456789"}, {"Duration", "3725"},
                         {"TotalCost", "14.70"},     {"PostingDate", "20240402"},    {"PostingTime", "101530"},
                         {"PostingCallType", "1"},   {"Pulse", "12"}};

// Works on its own copy, so the shared posting stays intact and calls can be nested. Only a field
// already in the list is replaced; an unknown name changes nothing and adds nothing.
Fields with(Fields fields, const std::string &name, const std::string &value) {
    for (auto &f : fields)
        if (f.first == name) f.second = value;
    return fields;
}

// Drops the field altogether, which is a different case from keeping it with an empty value.
Fields without(Fields fields, const std::string &name) {
    std::erase_if(fields, [&](const auto &f) { return f.first == name; });
    return fields;
}

// Returns pointers so that a test can read a line's time as well as its text. They point into
// host.logs, so the host must outlive them and must not log again in the meantime.
std::vector<const testing::LogLine *> chargeLines(const TestHost &host) {
    std::vector<const testing::LogLine *> out;
    for (const auto &line : host.logs)
        if (line.text.rfind("Razgovor ", 0) == 0) out.push_back(&line);
    return out;
}

// Runs the driver to its end, so the host must be set up before this call, and a numeric locale
// must be in force by then too.
void post(TestHost &host, const Fields &fields) {
    host.queueAfterLogIn(exchangeMessage("VIPPhoneChargePosting", 17, fields));
    host.run();
}

// The cost as received and the line as printed are kept apart because their decimal separators
// vary independently.
struct LocaleCase {
    const char *name;
    const char *locale;
    const char *cost;  // as the exchange writes it
    const char *line;
};

void PrintTo(const LocaleCase &c, std::ostream *os) { *os << c.name; }

class ChargeLocales : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(ChargeLocales, TheCostReadsTheSameAndIsPrintedInTheProcessLocale) {
    NumericLocale locale(GetParam().locale);
    if (!locale.ok()) GTEST_SKIP() << GetParam().locale << " is not installed";
    TestHost host;
    post(host, with(kPosting, "TotalCost", GetParam().cost));
    ASSERT_EQ(host.charges.size(), 1u);
    const auto &charge = host.charges[0];
    EXPECT_EQ(charge.command, 105);
    // The host is given the posting moment twice, and both copies must hold the same time.
    EXPECT_EQ(describe(charge.posted), "2024-04-02 10:15:30");
    EXPECT_EQ(describe(charge.postedAgain), "2024-04-02 10:15:30");
    // 3725 seconds are 1 hour, 2 minutes and 5 seconds; turning the span back into seconds checks
    // all its parts at once.
    EXPECT_EQ(rlTimeSpanSeconds(charge.duration), 3725);
    EXPECT_EQ(charge.room, "118");
    EXPECT_EQ(charge.zero, 0);
    EXPECT_DOUBLE_EQ(charge.cost, 14.7);
    EXPECT_EQ(charge.digits, "0123456789");
    const auto lines = chargeLines(host);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]->text, GetParam().line);
}

// Each locale is paired with both separators. Either one reads as 14.7, and the printed separator
// follows the locale alone, so 14,70 is logged as 14.70 under "C".
INSTANTIATE_TEST_SUITE_P(
    Locales, ChargeLocales,
    ::testing::Values(
        LocaleCase{"CommaLocaleFullStop", "hr_HR.UTF-8", "14.70", "Razgovor 118: 0123456789 02.04.2024 10:15:30      14,70\n"},
        LocaleCase{"CommaLocaleComma", "hr_HR.UTF-8", "14,70", "Razgovor 118: 0123456789 02.04.2024 10:15:30      14,70\n"},
        LocaleCase{"PointLocaleFullStop", "C", "14.70", "Razgovor 118: 0123456789 02.04.2024 10:15:30      14.70\n"},
        LocaleCase{"PointLocaleComma", "C", "14,70", "Razgovor 118: 0123456789 02.04.2024 10:15:30      14.70\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// The local time moves on with every reading here: a line stamped with a reading of its own would show.
TEST(Charge, TheLineCarriesTheReceptionTime) {
    TestHost host;
    host.localStepSeconds = 1;
    post(host, kPosting);
    const auto lines = chargeLines(host);
    ASSERT_EQ(lines.size(), 1u);
    // The comparison sits inside the loop and would pass unseen if no reception line were found;
    // the count makes sure it ran exactly once.
    int receptions = 0;
    for (const auto &line : host.logs) {
        if (line.text == "Primljena je poruka VIPPhoneChargePosting") {
            ++receptions;
            EXPECT_EQ(describe(lines[0]->when), describe(line.when));
        }
    }
    EXPECT_EQ(receptions, 1);
}

// PostingCallType and Pulse reach neither the host nor the log, whatever they hold.
struct IgnoredCase {
    const char *name;
    Fields fields;
};

void PrintTo(const IgnoredCase &c, std::ostream *os) { *os << c.name; }

class IgnoredFields : public ::testing::TestWithParam<IgnoredCase> {};

// Runs the unchanged posting on a second host as the reference and compares every recorded part of
// the charge, then all log texts of the run. The locale is fixed so that both runs print amounts
// alike.
TEST_P(IgnoredFields, ChangeNothing) {
    NumericLocale locale("C");
    TestHost reference;
    post(reference, kPosting);
    TestHost host;
    post(host, GetParam().fields);
    ASSERT_EQ(host.charges.size(), 1u);
    ASSERT_EQ(reference.charges.size(), 1u);
    const auto &a = reference.charges[0];
    const auto &b = host.charges[0];
    EXPECT_EQ(b.command, a.command);
    EXPECT_EQ(describe(b.posted), describe(a.posted));
    EXPECT_EQ(describe(b.postedAgain), describe(a.postedAgain));
    EXPECT_EQ(rlTimeSpanSeconds(b.duration), rlTimeSpanSeconds(a.duration));
    EXPECT_EQ(b.room, a.room);
    EXPECT_EQ(b.zero, a.zero);
    EXPECT_DOUBLE_EQ(b.cost, a.cost);
    EXPECT_EQ(b.digits, a.digits);
    EXPECT_EQ(host.logTexts(), reference.logTexts());
}

// The values go past what a number can hold: -1e999 is beyond a double, the twenty nines beyond 64
// bits, and 2147483648 is one more than a signed 32-bit integer takes.
INSTANTIATE_TEST_SUITE_P(
    Values, IgnoredFields,
    ::testing::Values(IgnoredCase{"Absent", without(without(kPosting, "PostingCallType"), "Pulse")},
                      IgnoredCase{"Empty", with(with(kPosting, "PostingCallType", ""), "Pulse", "")},
                      IgnoredCase{"Garbage", with(with(kPosting, "PostingCallType", "x&amp;y"), "Pulse", "-1e999")},
                      IgnoredCase{"Huge", with(with(kPosting, "PostingCallType", "99999999999999999999"), "Pulse",
                                               "2147483648")}),
    [](const auto &info) { return std::string(info.param.name); });

// An e-mail charge is answered and read no further, however many fields of a call charge it carries.
TEST(EmailCharge, WithFieldsIsAcknowledgedAndNothingElseReachesTheHost) {
    TestHost host;
    host.queueAfterLogIn(exchangeMessage("VIPEmailChargePosting", 23, kPosting));
    host.run();
    EXPECT_TRUE(host.charges.empty());
    EXPECT_TRUE(host.wakeUps.empty());
    EXPECT_TRUE(host.roomStatuses.empty());
    std::vector<std::string> afterLogIn;
    bool loggedIn = false;
    for (const auto &line : host.trace) {
        // The flag is updated only after this test, so the log-in's own ACK line is left out and
        // collecting starts with the line after it. Link status lines are skipped, so their number
        // does not matter.
        if (loggedIn && line.rfind("link-status", 0) != 0) afterLogIn.push_back(line);
        loggedIn = loggedIn || line == "log Primljen je ACK";
    }
    ASSERT_EQ(afterLogIn.size(), 3u);  // the reception line, the answer and the log-out
    EXPECT_EQ(afterLogIn[0], "log Primljena je poruka VIPEmailChargePosting");
    // Cutting five characters removes the "send " that the trace puts before a message.
    EXPECT_EQ(testing::commandOf(afterLogIn[1].substr(5)), "VIPAcknowledgement");
    EXPECT_EQ(testing::fieldOf(afterLogIn[1], "Success"), "TRUE");
    EXPECT_EQ(testing::sequenceOf(afterLogIn[1].substr(5)), 23);
    EXPECT_EQ(testing::commandOf(afterLogIn[2].substr(5)), "VIPUnbind");
}

struct DurationCase {
    const char *name;
    const char *text;  // nullptr: no Duration field
    int64_t seconds;
};

void PrintTo(const DurationCase &c, std::ostream *os) { *os << c.name; }

class Durations : public ::testing::TestWithParam<DurationCase> {};

// The sign carries over to the span, so -3725 stays negative, and 90000 seconds (25 hours) run
// past a day without being cut.
TEST_P(Durations, BecomeASpanOfHoursMinutesAndSeconds) {
    TestHost host;
    // A null text means the field is removed, not sent empty.
    post(host, GetParam().text != nullptr ? with(kPosting, "Duration", GetParam().text) : without(kPosting, "Duration"));
    ASSERT_EQ(host.charges.size(), 1u);
    EXPECT_EQ(rlTimeSpanSeconds(host.charges[0].duration), GetParam().seconds);
    // A missing or unreadable duration gives a span of zero that is still marked valid, so the
    // charge is posted all the same.
    EXPECT_EQ(host.charges[0].duration.status, ROOMLINK_DT_VALID);
}

INSTANTIATE_TEST_SUITE_P(Values, Durations,
                         ::testing::Values(DurationCase{"UnderAMinute", "59", 59}, DurationCase{"OverADay", "90000", 90000},
                                           DurationCase{"Negative", "-3725", -3725},
                                           DurationCase{"NotANumber", "abc", 0}, DurationCase{"Absent", nullptr, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// The shown text includes its leading blanks, since the width of the amount is part of what is
// checked.
struct CostCase {
    const char *name;
    const char *text;  // nullptr: no TotalCost field
    double cost;
    const char *shown;  // the amount as the log line ends, under "C"
};

void PrintTo(const CostCase &c, std::ostream *os) { *os << c.name; }

class Costs : public ::testing::TestWithParam<CostCase> {};

TEST_P(Costs, ReadAsADecimalNumberOrZero) {
    NumericLocale locale("C");
    TestHost host;
    post(host, GetParam().text != nullptr ? with(kPosting, "TotalCost", GetParam().text) : without(kPosting, "TotalCost"));
    ASSERT_EQ(host.charges.size(), 1u);
    EXPECT_DOUBLE_EQ(host.charges[0].cost, GetParam().cost);
    const auto lines = chargeLines(host);
    ASSERT_EQ(lines.size(), 1u);
    // One blank separates the amount from the time, and the amount fills ten columns, so -2.50 has
    // five blanks of padding and 100.00 has four.
    EXPECT_TRUE(lines[0]->text.ends_with(std::string(" ") + GetParam().shown + "\n")) << lines[0]->text;
}

// Leading blanks and a sign are accepted, and reading stops at the first character that does not
// belong to the number, so "7.25 EUR" gives 7.25. Text with no number at its start counts as zero,
// like a missing field.
INSTANTIATE_TEST_SUITE_P(Values, Costs,
                         ::testing::Values(CostCase{"Absent", nullptr, 0, "      0.00"},
                                           CostCase{"NotANumber", "abc", 0, "      0.00"},
                                           CostCase{"LeadingBlanksAndSign", "  -2.5", -2.5, "     -2.50"},
                                           CostCase{"PlusSign", "+3", 3, "      3.00"},
                                           CostCase{"TrailingText", "7.25 EUR", 7.25, "      7.25"},
                                           CostCase{"Whole", "100", 100, "    100.00"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The room is required: without it the whole posting is dropped, whereas a missing cost, duration
// or dialled number still lets the charge through.
TEST(Charge, WithoutARoomNothingIsLoggedOrPosted) {
    TestHost host;
    post(host, without(kPosting, "RoomNumber"));
    EXPECT_TRUE(host.charges.empty());
    EXPECT_TRUE(chargeLines(host).empty());
}

// A posting date and time that name no real moment are shown as the exchange sent them, and posted invalid.
TEST(Charge, AnImpossiblePostingTimeShowsTheTextsAsReceived) {
    NumericLocale locale("C");
    TestHost host;
    // February 2024 has 29 days, so the date is well formed but does not exist.
    post(host, with(kPosting, "PostingDate", "20240230"));
    ASSERT_EQ(host.charges.size(), 1u);
    EXPECT_EQ(describe(host.charges[0].posted), "invalid");
    const auto lines = chargeLines(host);
    ASSERT_EQ(lines.size(), 1u);
    // Date and time appear as raw digits in place of 02.04.2024 10:15:30, even though the time by
    // itself would be readable. The rest of the line keeps its usual form.
    EXPECT_EQ(lines[0]->text, "Razgovor 118: 0123456789 20240230 101530      14.70\n");
}

// The missing field reaches the host as an empty text, and the charge is still posted once.
TEST(Charge, AnEmptyDialledNumberIsPostedEmpty) {
    TestHost host;
    post(host, without(kPosting, "DialedDigits"));
    ASSERT_EQ(host.charges.size(), 1u);
    EXPECT_EQ(host.charges[0].digits, "");
}

}  // namespace
}  // namespace roomlink
