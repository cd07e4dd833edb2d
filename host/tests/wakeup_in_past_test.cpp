// A wake-up already past is refused unless the caller asks for it to ring at once; a few minutes of clock skew pass.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "hotel_events.h"
#include "store/database.h"
#include "support/processes.h"

namespace roomlink::host::testing {
namespace {

// The host's wall clock at a fixed local moment, so the cases do not depend on today's date.
time_t localMoment(int year, int month, int day, int hour, int minute, int second) {
    struct tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    parts.tm_isdst = -1;
    return mktime(&parts);
}

TEST(WakeUpInPast, IsRefusedWithTheFieldUnlessRingNowAndSkewPasses) {
    TempDir dir;
    Store store(dir / "hotel.db");
    SteadyTime clock;
    const time_t now = localMoment(2026, 12, 23, 6, 30, 0);
    clock.wall = [now] { return now; };
    store.setTime(clock);
    struct Case {
        const char *what;
        nlohmann::ordered_json request;
        FieldNaming naming;
        const char *refusedField;  // nullptr: queued
    };
    using J = nlohmann::ordered_json;
    const Case cases[] = {
        {"ten days back", J{{"kind", "wakeup-set"}, {"room", "101"}, {"at", "2026-12-13 06:30"}}, FieldNaming::kApi, "at"},
        {"a year back, the day right", J{{"kind", "wakeup-set"}, {"room", "101"}, {"at", "2025-12-23 07:00"}}, FieldNaming::kApi, "at"},
        {"just past the grace", J{{"kind", "wakeup-set"}, {"room", "101"}, {"at", "2026-12-23 06:24:59"}}, FieldNaming::kApi, "at"},
        {"within the grace", J{{"kind", "wakeup-set"}, {"room", "101"}, {"at", "2026-12-23 06:25"}}, FieldNaming::kApi, nullptr},
        {"the next minute", J{{"kind", "wakeup-set"}, {"room", "101"}, {"at", "2026-12-23 06:31"}}, FieldNaming::kApi, nullptr},
        {"past, with ring_now", J{{"kind", "wakeup-set"}, {"room", "101"}, {"at", "2026-12-13 06:30"}, {"ring_now", true}},
         FieldNaming::kApi, nullptr},
        {"past, ring_now false", J{{"kind", "wakeup-set"}, {"room", "101"}, {"at", "2026-12-13 06:30"}, {"ring_now", false}},
         FieldNaming::kApi, "at"},
        {"ring_now no flag", J{{"kind", "wakeup-set"}, {"room", "101"}, {"at", "2026-12-24 06:30"}, {"ring_now", "yes"}},
         FieldNaming::kApi, "ring_now"},
        {"the command line's names", J{{"kind", "wakeup-set"}, {"room", "101"}, {"at", "2026-12-13 06:30"}}, FieldNaming::kOptions, "--at"},
    };
    for (const Case &c : cases) {
        try {
            queueHotelEvent(store, c.request, c.naming);
            EXPECT_EQ(c.refusedField, nullptr) << c.what << ": queued";
        } catch (const EventRefusal &r) {
            ASSERT_NE(c.refusedField, nullptr) << c.what << ": " << r.what();
            EXPECT_EQ(r.field, c.refusedField) << c.what;
            EXPECT_EQ(r.status, 400) << c.what;
        }
    }
    // The reason says what was wrong and how to ring at once, in the caller's names.
    EXPECT_EQ(wakeUpInPast("2026-12-13 06:30:00", now, false, FieldNaming::kApi, "events[1]."),
              "events[1].at 2026-12-13 06:30 is in the past (now 2026-12-23 06:30); to ring at once anyway, set events[1].ring_now true");
    EXPECT_EQ(wakeUpInPast("2026-12-13 06:30:00", now, false, FieldNaming::kOptions),
              "--at 2026-12-13 06:30 is in the past (now 2026-12-23 06:30); to ring at once anyway, set --ring-now");
}

// The command line: exit 2 with the reason, nothing queued; --ring-now takes it.
TEST(WakeUpInPast, TheCommandExitsTwoUnlessRingNow) {
    TempDir dir;
    writeFile(dir / "host.conf", "db=" + (dir / "hotel.db") + "\n", 0644);
    const std::vector<std::string> env{"ROOMLINK_CONFIG=" + (dir / "host.conf")};
    ASSERT_EQ(runProgram({ROOMLINK_HOST_PROGRAM, "init", "--user", "root"}, env).exitCode, 0);
    Result past = runProgram({ROOMLINK_HOST_PROGRAM, "wakeup", "set", "--room", "101", "--at", "2020-01-01 06:30"}, env);
    EXPECT_EQ(past.exitCode, 2) << past.err;
    EXPECT_NE(past.err.find("--at 2020-01-01 06:30 is in the past"), std::string::npos) << past.err;
    EXPECT_EQ(runProgram({ROOMLINK_HOST_PROGRAM, "status", "--json"}, env).out.find("wakeup"), std::string::npos);
    Result now = runProgram({ROOMLINK_HOST_PROGRAM, "wakeup", "set", "--room", "101", "--at", "2020-01-01 06:30", "--ring-now"}, env);
    EXPECT_EQ(now.exitCode, 0) << now.err;
    Result help = runProgram({ROOMLINK_HOST_PROGRAM, "wakeup", "set", "--help"}, env);
    EXPECT_NE(help.out.find("--ring-now"), std::string::npos);
}

}  // namespace
}  // namespace roomlink::host::testing
