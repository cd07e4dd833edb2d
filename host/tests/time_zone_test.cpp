// The hotel's zone from tzdata by name, without the process's TZ: local times that the change of summer time
// skips or repeats, in zones whose rules differ (the changes' dates, the hour, the southern hemisphere).
#include <gtest/gtest.h>

#include <cstdlib>

#include "zone.h"

namespace roomlink::host {
namespace {

TimeZone zone(const std::string &name) {
    std::string why;
    auto z = TimeZone::named(name, why);
    EXPECT_TRUE(z) << why;
    return *z;
}

TEST(TimeZone, SkippedRepeatedAndOrdinaryLocalTimesInThreeZones) {
    using Kind = TimeZone::Local::Kind;
    struct Case {
        const char *zone, *local;
        Kind kind;
        const char *utc;         // the moment it rings, as UTC
        const char *firstValid;  // skipped: where it moves to
        int secondAfter;         // repeated: the second occurrence, seconds after the first
    } cases[] = {
        {"Europe/Zagreb", "2027-03-28 02:30", Kind::kSkipped, "2027-03-28 01:00:00", "2027-03-28 03:00:00", 0},
        {"Europe/Zagreb", "2027-10-31 02:30", Kind::kRepeated, "2027-10-31 00:30:00", "", 3600},
        {"Europe/Zagreb", "2027-03-28 06:30", Kind::kUnique, "2027-03-28 04:30:00", "", 0},
        {"America/New_York", "2027-03-14 02:15", Kind::kSkipped, "2027-03-14 07:00:00", "2027-03-14 03:00:00", 0},
        {"America/New_York", "2027-11-07 01:30", Kind::kRepeated, "2027-11-07 05:30:00", "", 3600},
        {"America/New_York", "2027-03-28 02:30", Kind::kUnique, "2027-03-28 06:30:00", "", 0},  // Zagreb's day, not New York's
        {"Australia/Sydney", "2027-10-03 02:30", Kind::kSkipped, "2027-10-02 16:00:00", "2027-10-03 03:00:00", 0},
        {"Australia/Sydney", "2027-04-04 02:30", Kind::kRepeated, "2027-04-03 15:30:00", "", 3600},
    };
    TimeZone utc = zone("UTC");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.local);
        auto local = zone(c.zone).resolve(c.local);
        ASSERT_TRUE(local);
        EXPECT_EQ(local->kind, c.kind);
        EXPECT_EQ(utc.localText(local->at), c.utc);
        EXPECT_EQ(local->firstValid, c.firstValid);
        EXPECT_EQ(local->later - local->at, c.secondAfter);
    }
}

TEST(TimeZone, TheReasonForASkippedTimeNamesTheGapAndTheZone) {
    TimeZone z = zone("Europe/Zagreb");
    auto local = z.resolve("2027-03-28 02:30");
    ASSERT_TRUE(local);
    EXPECT_EQ(z.skippedReason("2027-03-28 02:30:00", *local),
              "2027-03-28 02:30 does not exist in Europe/Zagreb: that night the clocks go from 02:00 straight to 03:00");
}

TEST(TimeZone, AnUnknownNameOrANonsenseTimeIsRefusedAndTheProcessZoneIsLeftAlone) {
    const char *before = getenv("TZ");
    std::string kept = before != nullptr ? before : "(unset)";
    std::string why;
    EXPECT_FALSE(TimeZone::named("Europe/Atlantis", why));
    EXPECT_NE(why.find("Europe/Atlantis"), std::string::npos);
    TimeZone z = zone("Australia/Sydney");
    for (const char *bad : {"2027-02-30 06:30", "2027-01-01 25:00", "tomorrow", "2027-01-01"}) EXPECT_FALSE(z.resolve(bad)) << bad;
    const char *after = getenv("TZ");
    EXPECT_EQ(after != nullptr ? after : "(unset)", kept);
}

}  // namespace
}  // namespace roomlink::host
