// The exchange's clock held against the host's: an alert only for a difference that is steady over the messages
// in a row, its text in whole minutes, cleared once as many messages show the clock right again.
#include <gtest/gtest.h>

#include <vector>

#include "wakeups/exchange_clock.h"

namespace roomlink::host {
namespace {

using Change = ExchangeClock::Verdict::Change;

TEST(ExchangeClock, ASteadyDifferenceRaisesOnceAndClearsAfterAsManyRightMessages) {
    struct Step {
        int64_t offset;
        Change change;
        const char *text;
    } steps[] = {
        {-600, Change::kNone, ""},  // one message is no clock
        {-601, Change::kNone, ""},
        {-598, Change::kRaise, "the exchange's clock is 10 minutes slow"},
        {-602, Change::kNone, ""},   // the same minutes: nothing to write
        {-720, Change::kNone, ""},  // a jump: not steady until the last messages agree
        {-719, Change::kRaise, "the exchange's clock is 12 minutes slow"},  // the open alert's new text
        {3, Change::kNone, ""},      // right again, not yet in a row
        {-1, Change::kNone, ""},
        {10, Change::kClear, ""},
        {20, Change::kNone, ""},
    };
    ExchangeClock clock({120, 3});
    for (const Step &s : steps) {
        SCOPED_TRACE(s.offset);
        auto v = clock.observe(s.offset);
        EXPECT_EQ(v.change, s.change);
        EXPECT_EQ(v.text, s.text);
    }
    EXPECT_FALSE(clock.off());
    EXPECT_EQ(clock.lastOffset(), 20);
}

TEST(ExchangeClock, ALateBurstOrAClockOnBothSidesIsNoSteadyDifference) {
    // Charges held back by an outage arrive with times spread over an hour: late, not a slow clock.
    for (std::vector<int64_t> offsets : {std::vector<int64_t>{-3600, -2400, -1200, -300}, {-600, 600, -600, 600}, {-600, -100, -600}}) {
        ExchangeClock clock({120, 3});
        for (int64_t o : offsets) EXPECT_EQ(clock.observe(o).change, Change::kNone) << o;
    }
    ExchangeClock fast({120, 2});
    fast.observe(185);
    EXPECT_EQ(fast.observe(175).text, "the exchange's clock is 3 minutes fast");
}

TEST(ExchangeClock, TheMessagesDateAndTimeAreTakenOnlyAsDigits) {
    EXPECT_EQ(exchangeStamp("20270328", "063005"), "2027-03-28 06:30:05");
    for (auto [d, t] : {std::pair{"2027032", "063005"}, {"20270328", "0630"}, {"2027-03-28", "063005"}, {"", ""}, {"20270328", "06300x"}})
        EXPECT_EQ(exchangeStamp(d, t), "") << d << " " << t;
}

}  // namespace
}  // namespace roomlink::host
