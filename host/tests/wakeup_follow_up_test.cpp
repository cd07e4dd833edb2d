// Wake-up calls nobody answered: each try a wake-up order of its own, linked to the first, until the policy's last
// one, then an alert; a call's own policy over its room class's over the settings'.
#include <gtest/gtest.h>

#include "clock.h"
#include "store/alerts.h"
#include "store/store.h"
#include "support/processes.h"
#include "wakeups/follow_up.h"

namespace roomlink::host {
namespace {

using testing::TempDir;

class FollowUpTest : public ::testing::Test {
protected:
    TempDir dir_;
    Store store_{dir_ / "hotel.db"};
    time_t wall_ = 1798786800;  // 2027-01-01 07:00 UTC

    void SetUp() override {
        SteadyTime time;
        time.wall = [this] { return wall_; };
        store_.setTime(time);
    }
    int64_t order(const std::string &room, const std::string &at, int followUps = -1, int minutes = -1) {
        Event e;
        e.code = "64";
        e.room = room;
        e.wakeAt = at;
        e.followUps = followUps;
        e.followUpMinutes = minutes;
        return store_.queueEvent(e);
    }
    // The exchange's report of the order's call, as the daemon records it.
    FollowUp report(int64_t id, const std::string &status, FollowUpPolicy defaults = {}) {
        Event e = *store_.event(id);
        WakeUpRow row{"22", e.room, e.wakeAt, status, localTimeTextAt(wall_)};
        FollowUp out;
        store_.postWakeUp(row, [&] { out = followUpReport(store_, row, defaults); });
        return out;
    }
};

TEST_F(FollowUpTest, AChainOfUnansweredTriesEndsInOneAlertForTheRoom) {
    int64_t first = order("101", "2027-01-01 06:30:00");
    FollowUp a = report(first, "NOANSWER");
    ASSERT_NE(a.queued, 0);
    EXPECT_EQ(a.order, first);
    Event second = *store_.event(a.queued);
    EXPECT_EQ(second.code, "64");
    EXPECT_EQ(second.room, "101");
    EXPECT_EQ(second.firstId, first);
    EXPECT_EQ(second.tryNo, 2);
    EXPECT_EQ(second.wakeAt, localTimeTextAt(wall_ + 5 * 60));  // five minutes after the report, by default

    wall_ += 5 * 60;
    FollowUp b = report(a.queued, "BUSY");
    ASSERT_NE(b.queued, 0);
    EXPECT_EQ(store_.event(b.queued)->firstId, first);
    EXPECT_EQ(store_.event(b.queued)->tryNo, 3);
    EXPECT_EQ(report(a.queued, "BUSY").queued, 0);  // the same report again: no second third try
    EXPECT_TRUE(openAlerts(store_).empty());

    wall_ += 5 * 60;
    FollowUp c = report(b.queued, "NOANSWER");
    EXPECT_EQ(c.queued, 0);
    ASSERT_NE(c.alert, 0);
    auto open = openAlerts(store_);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].kind, "wakeup");
    EXPECT_EQ(open[0].subject, "101");
    EXPECT_EQ(open[0].text, "room 101 did not answer its wake-up call of 2027-01-01 06:30 after 3 tries");
    EXPECT_EQ(store_.events(10).size(), 3u);
}

TEST_F(FollowUpTest, AnAnsweredCallEndsTheChainAndOneWithNoOrderOfOursIsAnAlertAtOnce) {
    int64_t first = order("102", "2027-01-01 06:30:00");
    FollowUp a = report(first, "ANSWERED");
    EXPECT_EQ(a.order, first);
    EXPECT_EQ(a.queued, 0);
    EXPECT_EQ(a.alert, 0);
    EXPECT_TRUE(openAlerts(store_).empty());
    // A call set on the room's telephone has no order here to repeat: the desk is told at once.
    WakeUpRow foreign{"22", "103", "2027-01-01 06:45:00", "BUSY", localTimeTextAt(wall_)};
    FollowUp b;
    store_.postWakeUp(foreign, [&] { b = followUpReport(store_, foreign, {}); });
    EXPECT_EQ(b.order, 0);
    EXPECT_EQ(b.queued, 0);
    ASSERT_NE(b.alert, 0);
    EXPECT_EQ(openAlerts(store_).at(0).text,
              "room 103 did not answer its wake-up call of 2027-01-01 06:45 (set at the exchange; not followed up) (the line was busy)");
    EXPECT_EQ(store_.events(10).size(), 1u);
}

TEST_F(FollowUpTest, TheCallsOwnPolicyWinsOverItsRoomClassWhichWinsOverTheSettings) {
    setClassPolicy(store_, "suite", {4, 10});
    setRoomClass(store_, "201", "suite");
    struct Case {
        const char *room;
        int followUps, minutes;  // the call's own; -1: none
        int wantTries, wantMinutes;
    } cases[] = {
        {"101", -1, -1, 1, 7},  // the settings' (given below)
        {"201", -1, -1, 4, 10},  // the suite's
        {"201", 0, -1, 0, 10},   // the call's own count, the class's minutes
        {"101", 3, 15, 3, 15},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.room) + " " + std::to_string(c.followUps));
        int64_t id = order(c.room, "2027-01-01 06:30:00", c.followUps, c.minutes);
        FollowUpPolicy p = policyFor(store_, *store_.event(id), {1, 7});
        EXPECT_EQ(p.followUps, c.wantTries);
        EXPECT_EQ(p.minutes, c.wantMinutes);
    }
    // No follow-ups at all: the first unanswered call raises the alert at once.
    int64_t none = order("301", "2027-01-01 06:40:00", 0);
    FollowUp r = report(none, "NOANSWER");
    EXPECT_EQ(r.queued, 0);
    EXPECT_NE(r.alert, 0);
    EXPECT_EQ(openAlerts(store_).at(0).text, "room 301 did not answer its wake-up call of 2027-01-01 06:40 after 1 try");
}

TEST(FollowUpStatus, NoAnswerAndBusyAreUnansweredInTheWordingsExchangesUse) {
    for (const char *s : {"NOANSWER", "NOT ANSWERED", "no_answer", "BUSY", "busy"}) EXPECT_TRUE(unanswered(s)) << s;
    for (const char *s : {"ANSWERED", "", "OK", "NOANSWERED?X"}) EXPECT_FALSE(unanswered(s)) << s;
}

}  // namespace
}  // namespace roomlink::host
