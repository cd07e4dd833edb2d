// Recurring wake-up calls: one day's order at a time, the local time kept across both changes of summer time in
// zones with different rules, changed and cancelled as one, ended by check-out and carried by a room move. The
// hotel's zone is set by name for the test alone; the process's TZ is never touched.
#include <gtest/gtest.h>

#include "clock.h"
#include "hotel_events.h"
#include "store/store.h"
#include "support/processes.h"
#include "wakeups/follow_up.h"
#include "wakeups/series.h"
#include "zone.h"

namespace roomlink::host {
namespace {

using testing::TempDir;
using Json = nlohmann::ordered_json;

class SeriesTest : public ::testing::Test {
protected:
    void SetUp() override {
        SteadyTime time;
        time.wall = [this] { return wall_; };
        store_.setTime(time);
    }
    void TearDown() override {
        std::string why;
        setHotelZone("", why);
    }
    void zone(const std::string &name) {
        std::string why;
        ASSERT_TRUE(setHotelZone(name, why)) << why;
    }
    void at(const std::string &local) { wall_ = hotelZone().resolve(local)->at; }
    int64_t queue(Json request) {
        Transaction t(store_.database());
        int64_t id = queueHotelEvent(store_, request, FieldNaming::kApi);
        t.commit();
        return id;
    }
    // The open events, oldest first, as "code room wake_at", each then confirmed by the exchange.
    std::vector<std::string> sendAll() {
        std::vector<std::string> out;
        while (auto e = store_.fetchEvent()) {
            out.push_back(e->code + " " + e->room + (e->wakeAt.empty() ? "" : " " + e->wakeAt));
            Delivery confirmed;
            confirmed.verdict = Delivery::kConfirmed;
            store_.completeEvent(e->id, confirmed);
        }
        return out;
    }
    void ring(const std::string &room, const std::string &wakeAt, const char *status = "ANSWERED") {
        WakeUpRow row{"22", room, wakeAt, status, localTimeTextAt(wall_)};
        store_.postWakeUp(row, [&] { followUpReport(store_, row, {}); });
    }

    TempDir dir_;
    Store store_{dir_ / "hotel.db"};
    time_t wall_ = 0;
};

TEST_F(SeriesTest, ADailyCallKeepsItsLocalTimeAcrossBothChangesOfSummerTimeInTwoZones) {
    struct Case {
        const char *zone, *from, *until, *time;
        std::vector<const char *> rings;  // the local times ordered, one day at a time
        std::vector<int> hoursApart;       // between consecutive calls, as the clock on the wall measures it
    } cases[] = {
        {"Europe/Zagreb", "2027-03-27", "2027-03-29", "06:30",
         {"2027-03-27 06:30:00", "2027-03-28 06:30:00", "2027-03-29 06:30:00"}, {23, 24}},
        {"Europe/Zagreb", "2027-10-30", "2027-11-01", "06:30",
         {"2027-10-30 06:30:00", "2027-10-31 06:30:00", "2027-11-01 06:30:00"}, {25, 24}},
        // In the hour that spring skips: that night at the first valid minute, the next night at its own time again.
        {"Europe/Zagreb", "2027-03-27", "2027-03-29", "02:30",
         {"2027-03-27 02:30:00", "2027-03-28 03:00:00", "2027-03-29 02:30:00"}, {23, 23}},
        {"America/New_York", "2027-03-13", "2027-03-15", "06:30",
         {"2027-03-13 06:30:00", "2027-03-14 06:30:00", "2027-03-15 06:30:00"}, {23, 24}},
        {"America/New_York", "2027-11-06", "2027-11-08", "01:30",
         {"2027-11-06 01:30:00", "2027-11-07 01:30:00", "2027-11-08 01:30:00"}, {24, 25}},  // the repeated hour: once, at the first
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.from + " " + c.time);
        zone(c.zone);
        at(std::string(c.from) + " 00:10:00");
        std::string room = "5" + std::to_string(&c - cases);
        int64_t first = queue({{"kind", "wakeup-set"}, {"room", room}, {"at", std::string(c.from) + " " + c.time}, {"daily", true}, {"until", c.until}});
        ASSERT_NE(first, 0);
        std::vector<time_t> moments;
        for (const char *expected : c.rings) {
            EXPECT_EQ(sendAll(), std::vector<std::string>{"64 " + room + " " + expected});
            // The exchange rings at that local time and reports it; the day is over, the next day is ordered.
            moments.push_back(hotelZone().resolve(expected)->at);
            wall_ = moments.back() + 60;
            ring(room, expected);
            EXPECT_EQ(advanceSeries(store_), moments.size() < c.rings.size() ? 1 : 0);
            EXPECT_EQ(advanceSeries(store_), 0);  // once
        }
        for (size_t i = 1; i < moments.size(); ++i) EXPECT_EQ((moments[i] - moments[i - 1]) / 3600, c.hoursApart[i - 1]) << i;
        EXPECT_EQ(wakeUpSeries(store_, store_.event(first)->seriesId)->state, "ended");
    }
}

TEST_F(SeriesTest, ChangedAndCancelledAsOneEndedByCheckOutAndCarriedByAMove) {
    zone("Europe/Zagreb");
    at("2027-01-10 20:00:00");
    queue({{"kind", "check-in"}, {"room", "101"}, {"guest_number", "1733"}, {"last", "Žagar"}});
    int64_t first = queue({{"kind", "wakeup-set"}, {"room", "101"}, {"at", "2027-01-11 06:30"}, {"daily", true}, {"follow_ups", 1}});
    int64_t series = store_.event(first)->seriesId;
    EXPECT_EQ(sendAll(), (std::vector<std::string>{"76 101", "64 101 2027-01-11 06:30:00"}));
    // Changed: the call the exchange holds is ordered again at the new time; the days after take it too.
    queue({{"kind", "wakeup-set"}, {"room", "101"}, {"at", "2027-01-11 07:15"}, {"series", series}});
    EXPECT_EQ(sendAll(), std::vector<std::string>{"64 101 2027-01-11 07:15:00"});
    at("2027-01-11 07:16:00");
    ring("101", "2027-01-11 07:15:00");
    // Changed once the day's call is over, before the daemon's pass: the next day's call at the new time at once,
    // and the pass adds none.
    queue({{"kind", "wakeup-set"}, {"room", "101"}, {"at", "2027-01-12 07:00"}, {"series", series}});  // its time of day
    EXPECT_EQ(store_.event(store_.events(10).back().id)->wakeAt, "2027-01-12 07:00:00");
    EXPECT_EQ(advanceSeries(store_), 0);
    queue({{"kind", "wakeup-set"}, {"room", "101"}, {"at", "2027-01-12 07:15"}, {"series", series}});
    EXPECT_EQ(sendAll(), (std::vector<std::string>{"64 101 2027-01-12 07:00:00", "64 101 2027-01-12 07:15:00"}));
    EXPECT_EQ(store_.event(store_.events(10).back().id)->followUps, 1);  // the call's own policy goes with every day
    // The day's call over and reported: the pass orders the next day's.
    at("2027-01-12 07:16:00");
    ring("101", "2027-01-12 07:15:00");
    EXPECT_EQ(advanceSeries(store_), 1);
    EXPECT_EQ(store_.event(store_.events(10).back().id)->wakeAt, "2027-01-13 07:15:00");
    // Moved: cleared for the old room, ordered for the new.
    queue({{"kind", "move"}, {"room", "101"}, {"to", "205"}});
    EXPECT_EQ(sendAll(), (std::vector<std::string>{"64 101 2027-01-13 07:15:00", "51 205", "65 101", "64 205 2027-01-13 07:15:00"}));
    EXPECT_EQ(wakeUpSeries(store_, series)->room, "205");
    // Checked out: what is left of it is cleared and it ends.
    queue({{"kind", "check-out"}, {"room", "205"}});
    EXPECT_EQ(sendAll(), (std::vector<std::string>{"77 205", "65 205"}));
    EXPECT_EQ(wakeUpSeries(store_, series)->state, "ended");
    EXPECT_EQ(advanceSeries(store_), 0);

    // Another one cancelled as one; a change or cancellation of it is then refused.
    queue({{"kind", "check-in"}, {"room", "102"}, {"guest_number", "42"}, {"last", "Horvat"}});
    int64_t other = store_.event(queue({{"kind", "wakeup-set"}, {"room", "102"}, {"at", "2027-01-14 06:00"}, {"dates", {"2027-01-16", "2027-1-15"}}}))->seriesId;
    EXPECT_EQ(wakeUpSeries(store_, other)->dates, "2027-01-14,2027-01-15,2027-01-16");  // in order, each written out
    EXPECT_THROW(queue({{"kind", "wakeup-set"}, {"room", "102"}, {"at", "2027-01-14 06:00"}, {"dates", {"2027-02-30"}}}), EventRefusal);
    queue({{"kind", "wakeup-cancel"}, {"room", "102"}, {"series", other}});
    EXPECT_EQ(wakeUpSeries(store_, other)->state, "cancelled");
    EXPECT_THROW(queue({{"kind", "wakeup-cancel"}, {"room", "102"}, {"series", other}}), EventRefusal);
    EXPECT_THROW(queue({{"kind", "wakeup-set"}, {"room", "101"}, {"at", "2027-01-14 06:00"}, {"series", other}}), EventRefusal);  // another room's
}

TEST_F(SeriesTest, ASkippedLocalTimeIsRefusedWithTheReasonOrMovedWhenAsked) {
    zone("America/New_York");
    at("2027-03-13 12:00:00");
    try {
        queue({{"kind", "wakeup-set"}, {"room", "101"}, {"at", "2027-03-14 02:30"}});
        FAIL() << "a time that does not exist was taken";
    } catch (const EventRefusal &r) {
        EXPECT_EQ(std::string(r.what()),
                  "2027-03-14 02:30 does not exist in America/New_York: that night the clocks go from 02:00 straight to 03:00; to ring at "
                  "03:00 instead, set move_if_skipped true");
        EXPECT_EQ(r.field, "at");
    }
    int64_t moved = queue({{"kind", "wakeup-set"}, {"room", "101"}, {"at", "2027-03-14 02:30"}, {"move_if_skipped", true}});
    EXPECT_EQ(store_.event(moved)->wakeAt, "2027-03-14 03:00:00");
}

}  // namespace
}  // namespace roomlink::host
