// The alerts record: one open alert per kind and subject, closed by acknowledgement or by the end of its condition,
// and kept across a reopening of the database.
#include <gtest/gtest.h>

#include "api/metrics.h"
#include "store/alerts.h"
#include "store/store.h"
#include "support/processes.h"

namespace roomlink::host {
namespace {

using testing::TempDir;

class AlertsTest : public ::testing::Test {
protected:
    TempDir dir_;
    std::string path_ = dir_ / "hotel.db";
    Store store_{path_};
    time_t wall_ = 1798761600;  // 2027-01-01 00:00 UTC

    void SetUp() override {
        SteadyTime time;
        time.wall = [this] { return wall_; };
        store_.setTime(time);
    }
};

TEST_F(AlertsTest, ARepeatedConditionUpdatesTheOpenAlertAndANewOneOpensOnlyOnceItIsClosed) {
    int64_t first = raiseAlert(store_, "clock", "exchange", "the exchange's clock is 5 minutes slow");
    std::string raisedAt = openAlerts(store_).at(0).raisedAt;
    wall_ += 600;
    EXPECT_EQ(raiseAlert(store_, "clock", "exchange", "the exchange's clock is 7 minutes slow"), first);
    int64_t other = raiseAlert(store_, "wakeup", "101", "no answer");  // another kind: an alert of its own
    int64_t sameKindOtherSubject = raiseAlert(store_, "wakeup", "102", "no answer");
    EXPECT_NE(other, first);
    EXPECT_NE(sameKindOtherSubject, other);

    auto open = openAlerts(store_);
    ASSERT_EQ(open.size(), 3u);
    EXPECT_EQ(open[0].text, "the exchange's clock is 7 minutes slow");
    EXPECT_EQ(open[0].raisedAt, raisedAt);  // since when: the first raise, not the update
    EXPECT_EQ(openAlertCount(store_, "wakeup"), 2);
    EXPECT_EQ(openAlertCount(store_), 3);

    EXPECT_TRUE(clearAlert(store_, "clock", "exchange"));
    EXPECT_FALSE(clearAlert(store_, "clock", "exchange"));  // nothing open any more
    EXPECT_FALSE(acknowledgeAlert(store_, first, "anna", "late"));  // a cleared alert is not acknowledged
    int64_t again = raiseAlert(store_, "clock", "exchange", "the exchange's clock is 3 minutes fast");
    EXPECT_NE(again, first);

    auto all = alerts(store_, 10);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all.front().id, again);  // newest first
    EXPECT_EQ(all.back().id, first);
    EXPECT_EQ(all.back().state, "cleared");
    EXPECT_EQ(all.back().acknowledgedBy, "");
    EXPECT_EQ(alerts(store_, 2).size(), 2u);
}

TEST_F(AlertsTest, AnAcknowledgementKeepsWhoWhenAndTheNoteOnceAndSurvivesAReopening) {
    int64_t id = raiseAlert(store_, "wakeup", "101", "room 101 did not answer its wake-up call at 06:30 (3 tries)");
    wall_ += 120;
    EXPECT_FALSE(acknowledgeAlert(store_, id + 100, "anna", "no such alert"));
    EXPECT_TRUE(acknowledgeAlert(store_, id, "anna", "called the room from the desk"));
    EXPECT_FALSE(acknowledgeAlert(store_, id, "boris", "twice"));  // the first acknowledgement stands
    EXPECT_TRUE(openAlerts(store_).empty());

    int64_t stillOpen = raiseAlert(store_, "link", "exchange", "the link is down since 06:00");
    Store reopened(path_);
    auto open = openAlerts(reopened);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].id, stillOpen);
    auto acked = alerts(reopened, 10).at(1);
    EXPECT_EQ(acked.state, "acknowledged");
    EXPECT_EQ(acked.acknowledgedBy, "anna");
    EXPECT_EQ(acked.note, "called the room from the desk");
    EXPECT_EQ(acked.acknowledgedAt, localTimeTextAt(wall_));
    EXPECT_EQ(acked.closedAt, acked.acknowledgedAt);
}

TEST_F(AlertsTest, TheOpenAlertsAndTheExchangesClockAreGaugesOfTheMetrics) {
    Metrics metrics;
    auto render = [&] { return metrics.render(readQueueGauges(store_)); };
    EXPECT_NE(render().find("\nroomlink_wakeup_alerts_open 0\n"), std::string::npos);
    EXPECT_EQ(render().find("roomlink_exchange_clock_offset_seconds"), std::string::npos);  // nothing measured yet
    int64_t id = raiseAlert(store_, "wakeup", "101", "no answer");
    raiseAlert(store_, "clock", "exchange", "the exchange's clock is 10 minutes slow");
    store_.setState("exchange_clock_offset_s", "-600");
    EXPECT_NE(render().find("\nroomlink_wakeup_alerts_open 2\n"), std::string::npos) << render();
    EXPECT_NE(render().find("\nroomlink_exchange_clock_offset_seconds -600\n"), std::string::npos) << render();
    acknowledgeAlert(store_, id, "anna", "");
    EXPECT_NE(render().find("\nroomlink_wakeup_alerts_open 1\n"), std::string::npos);
}

}  // namespace
}  // namespace roomlink::host
