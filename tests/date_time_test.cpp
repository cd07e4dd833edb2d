#include <gtest/gtest.h>

#include "roomlink/host_abi.h"

namespace {

struct DateCase {
    int32_t year, month, day, hour, minute, second;
    bool valid;
    double days;  // expected day count when valid
};

void PrintTo(const DateCase &c, std::ostream *os) { *os << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":" << c.minute << ":" << c.second; }

class DateTimeFromParts : public ::testing::TestWithParam<DateCase> {};

TEST_P(DateTimeFromParts, GivesTheDayCountOrInvalid) {
    const DateCase &c = GetParam();
    HostDateTime value = rlDateTimeFromParts(c.year, c.month, c.day, c.hour, c.minute, c.second);
    ASSERT_EQ(value.status, c.valid ? ROOMLINK_DT_VALID : ROOMLINK_DT_INVALID);
    if (!c.valid) return;
    EXPECT_NEAR(value.days, c.days, 1e-9);
    RoomlinkDateParts back;
    ASSERT_EQ(rlDateTimeToParts(value, &back), 0);
    EXPECT_EQ(back.year, c.year);
    EXPECT_EQ(back.month, c.month);
    EXPECT_EQ(back.day, c.day);
    EXPECT_EQ(back.hour, c.hour);
    EXPECT_EQ(back.minute, c.minute);
    EXPECT_EQ(back.second, c.second);
}

INSTANTIATE_TEST_SUITE_P(
    KnownValues, DateTimeFromParts,
    ::testing::Values(DateCase{1899, 12, 30, 0, 0, 0, true, 0.0},
                      DateCase{1900, 1, 1, 0, 0, 0, true, 2.0},
                      DateCase{1899, 12, 29, 6, 0, 0, true, -1.25},  // before the epoch the time counts forward
                      DateCase{2024, 4, 2, 10, 15, 30, true, 45384 + (10 * 3600 + 15 * 60 + 30) / 86400.0},
                      DateCase{2024, 2, 29, 0, 0, 0, true, 45351.0},
                      DateCase{2000, 2, 29, 23, 59, 59, true, 36585 + 86399 / 86400.0},
                      DateCase{9999, 12, 31, 0, 0, 0, true, 2958465.0},
                      DateCase{2024, 2, 30, 0, 0, 0, false, 0},
                      DateCase{2023, 2, 29, 0, 0, 0, false, 0},
                      DateCase{1900, 2, 29, 0, 0, 0, false, 0},
                      DateCase{2024, 13, 1, 0, 0, 0, false, 0},
                      DateCase{2024, 0, 1, 0, 0, 0, false, 0},
                      DateCase{2024, 1, 0, 0, 0, 0, false, 0},
                      DateCase{2024, 1, 1, 24, 0, 0, false, 0},
                      DateCase{2024, 1, 1, 0, 60, 0, false, 0},
                      DateCase{2024, 1, 1, 0, 0, 60, false, 0},
                      DateCase{0, 0, 0, 0, 0, 0, false, 0},
                      DateCase{99, 1, 1, 0, 0, 0, false, 0}));

TEST(DateTimeToParts, RoundsToTheNearestSecondAndRefusesInvalid) {
    HostDateTime almostMidnight{45384.0 + 86399.6 / 86400.0, ROOMLINK_DT_VALID};
    RoomlinkDateParts p;
    ASSERT_EQ(rlDateTimeToParts(almostMidnight, &p), 0);
    EXPECT_EQ(p.day, 3);
    EXPECT_EQ(p.hour, 0);
    HostDateTime invalid{45384.0, ROOMLINK_DT_INVALID};
    EXPECT_EQ(rlDateTimeToParts(invalid, &p), -1);
    EXPECT_EQ(p.year, 0);
    HostDateTime outOfRange{1e300, ROOMLINK_DT_VALID};
    EXPECT_EQ(rlDateTimeToParts(outOfRange, &p), -1);
}

TEST(TimeSpan, CountsSecondsWithHoursBeyondADayAndNegativeParts) {
    EXPECT_EQ(rlTimeSpanSeconds(rlTimeSpanFromParts(0, 1, 2, 5)), 3725);
    EXPECT_EQ(rlTimeSpanSeconds(rlTimeSpanFromParts(0, 25, 0, 0)), 90000);
    EXPECT_EQ(rlTimeSpanSeconds(rlTimeSpanFromParts(0, -1, -2, -5)), -3725);
    EXPECT_EQ(rlTimeSpanFromParts(0, 0, 0, 59).status, ROOMLINK_DT_VALID);
}

}  // namespace
