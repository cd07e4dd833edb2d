#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#ifndef _WIN32
#include <thread>
#endif

#include "base/digits.h"
#include "base/time_seam.h"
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

// The date and time digits are printf's "%0*d", whether written directly or by printf itself.
TEST(PaddedDigits, AreWhatPrintfWrites) {
    const std::pair<int32_t, int> cases[] = {
        {0, 2},     {5, 2},     {99, 2},    {100, 2}, {123, 2}, {-5, 2},        {987, 4},
        {2026, 4},  {9999, 4},  {10000, 4}, {-1, 4},  {7, 1},   {INT32_MAX, 2}, {INT32_MIN, 4},
    };
    for (const auto &[value, width] : cases) {
        char expected[32];
        std::snprintf(expected, sizeof expected, "%0*d", width, static_cast<int>(value));
        char written[32];
        const size_t n = roomlink::formatPadded(written, sizeof written, value, width);
        EXPECT_EQ(std::string(written, n), expected) << value << " in " << width;
    }
}

TEST(TimeSpan, CountsSecondsWithHoursBeyondADayAndNegativeParts) {
    EXPECT_EQ(rlTimeSpanSeconds(rlTimeSpanFromParts(0, 1, 2, 5)), 3725);
    EXPECT_EQ(rlTimeSpanSeconds(rlTimeSpanFromParts(0, 25, 0, 0)), 90000);
    EXPECT_EQ(rlTimeSpanSeconds(rlTimeSpanFromParts(0, -1, -2, -5)), -3725);
    EXPECT_EQ(rlTimeSpanFromParts(0, 0, 0, 59).status, ROOMLINK_DT_VALID);
}

#ifndef _WIN32
// The real clock's local time is the C library's conversion of the same second, for every reading within that
// second and on every thread.
TEST(RealClock, LocalTimeIsTheConversionOfTheSameSecond) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const time_t before = time(nullptr);
        const roomlink::LocalTime first = roomlink::localNow();
        const roomlink::LocalTime again = roomlink::localNow();
        roomlink::LocalTime elsewhere;
        std::thread([&elsewhere] { elsewhere = roomlink::localNow(); }).join();
        if (time(nullptr) != before) continue;  // a second ended meanwhile: the readings may differ rightly
        tm expected{};
        localtime_r(&before, &expected);
        for (const roomlink::LocalTime &reading : {first, again, elsewhere}) {
            EXPECT_EQ(reading.year, expected.tm_year + 1900);
            EXPECT_EQ(reading.month, expected.tm_mon + 1);
            EXPECT_EQ(reading.day, expected.tm_mday);
            EXPECT_EQ(reading.hour, expected.tm_hour);
            EXPECT_EQ(reading.minute, expected.tm_min);
            EXPECT_EQ(reading.second, expected.tm_sec);
        }
        return;
    }
    FAIL() << "no three readings fell within one second";
}

// A zone for the length of a test, given by rule so that no zone database is needed.
class ZoneForTest {
public:
    explicit ZoneForTest(const char *zone) {
        if (const char *old = std::getenv("TZ")) saved_ = old, hadZone_ = true;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneForTest() {
        if (hadZone_) setenv("TZ", saved_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    void change(const char *zone) {
        setenv("TZ", zone, 1);
        tzset();
    }

private:
    std::string saved_;
    bool hadZone_ = false;
};

constexpr const char *kZagreb = "CET-1CEST,M3.5.0,M10.5.0/3";

std::string text(const roomlink::LocalTime &t) {
    char out[32];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return out;
}

// Readings in one second take the kept answer; any other second, later or earlier, converts afresh, across
// both changes of summer time.
TEST(RealClock, EachSecondIsConvertedOnceAndEveryOtherAfresh) {
    ZoneForTest zone(kZagreb);
    roomlink::LastLocalSecond last;
    const std::pair<int64_t, const char *> readings[] = {
        {1774745999, "2026-03-29 01:59:59"}, {1774745999, "2026-03-29 01:59:59"},
        {1774746000, "2026-03-29 03:00:00"}, {1774745999, "2026-03-29 01:59:59"},  // the clock stepped back
        {1792889999, "2026-10-25 02:59:59"}, {1792890000, "2026-10-25 02:00:00"},
    };
    for (const auto &[second, expected] : readings) EXPECT_EQ(text(roomlink::localTimeOf(second, last)), expected);
}

TEST(RealClock, AChangeOfZoneIsSeenFromTheNextSecond) {
    ZoneForTest zone(kZagreb);
    roomlink::LastLocalSecond last;
    EXPECT_EQ(text(roomlink::localTimeOf(1792890000, last)), "2026-10-25 02:00:00");
    zone.change("UTC0");
    EXPECT_EQ(text(roomlink::localTimeOf(1792890000, last)), "2026-10-25 02:00:00");
    EXPECT_EQ(text(roomlink::localTimeOf(1792890001, last)), "2026-10-25 01:00:01");
}
#endif

}  // namespace
