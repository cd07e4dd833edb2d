// The simulator's calendar on the night of a change of summer time: with --summer-time it is the zone's local
// time and jumps, and a wake-up order is due when the jumped clock reaches it; without, it runs on evenly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "clock.h"

namespace roomlink::exchange {
namespace {

// The simulator reads its zone from TZ like any program; this test, one thread, sets it for itself and restores it.
class ZagrebTime : public ::testing::Test {
protected:
    void SetUp() override {
        const char *tz = getenv("TZ");
        had_ = tz != nullptr;
        if (had_) old_ = tz;
        setenv("TZ", "Europe/Zagreb", 1);
        tzset();
    }
    void TearDown() override {
        if (had_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    bool had_ = false;
    std::string old_;
};

TEST_F(ZagrebTime, TheCalendarJumpsAtTheChangesOfSummerTimeOnlyWhenAsked) {
    struct Case {
        const char *start;
        bool summerTime;
        const char *afterTwoMinutes;
    } cases[] = {
        {"2027-03-28 01:59:00", true, "2027-03-28 03:01:00"},   // spring: 02:00 to 02:59 never comes
        {"2027-10-31 02:59:00", true, "2027-10-31 02:01:00"},   // autumn: the hour again
        {"2027-03-28 01:59:00", false, "2027-03-28 02:01:00"},  // evenly, as before
        {"2027-01-15 06:29:00", true, "2027-01-15 06:31:00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.start);
        ManualClock clock;
        SimulatedCalendar calendar(clock, *parseCivil(c.start), 1, c.summerTime);
        EXPECT_EQ(formatCivil(calendar.now()), c.start);
        clock.advanceMs(120000);
        EXPECT_EQ(formatCivil(calendar.now()), c.afterTwoMinutes);
    }
    // An order at 03:00 on the spring night is a minute away at 01:59, not an hour and a minute.
    ManualClock clock;
    SimulatedCalendar spring(clock, *parseCivil("2027-03-28 01:59:00"), 1, true);
    EXPECT_EQ(spring.realMsUntil(civilToSeconds(*parseCivil("2027-03-28 03:00:00"))), 60000);
}

}  // namespace
}  // namespace roomlink::exchange
