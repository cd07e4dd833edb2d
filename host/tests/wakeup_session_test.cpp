// The daemon's side of wake-up calls, driven through the driver's operations on a real store and through the
// host's clock seam: reports of no answer followed up through the queue until the alert, and the link down too long.
#include <gtest/gtest.h>

#include <atomic>

#include "clock.h"
#include "daemon/host_ops.h"
#include "store/alerts.h"
#include "support/processes.h"
#include "zone.h"

namespace roomlink::host {
namespace {

using namespace std::chrono_literals;

class WakeUpSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        credentials_.user = "hotel";
        credentials_.password = "lozinka";
        SteadyTime time;
        time.now = [this] { return steady_; };
        time.sleep = [this](std::chrono::milliseconds d) { steady_ += d; };
        time.wall = [this] { return wall_; };
        session_.setTime(time);
    }
    const HostCallbacks &cb() { return session_.callbacks(); }
    void *ctx() { return cb().hostContext; }
    void advance(std::chrono::seconds s) {
        steady_ += s;
        wall_ += s.count();
    }
    // The exchange's report of a call, as the driver hands it on.
    void report(const std::string &room, const std::string &at, const char *status) {
        auto value = parseDateTime(at);
        ASSERT_TRUE(value);
        HostDateTime now = *parseDateTime(localTimeTextAt(wall_));
        ASSERT_EQ(cb().hostPostWakeUp(ctx(), "22", &now, &*value, room.c_str(), &*value, status), 0);
    }
    // The next event out of the queue, confirmed by the exchange; its wake-up time.
    std::string sendNext() {
        auto e = store_.fetchEvent();
        if (!e) return "";
        Delivery confirmed;
        confirmed.verdict = Delivery::kConfirmed;
        confirmed.request = "VIPSetWakeUp";
        store_.completeEvent(e->id, confirmed);
        return e->wakeAt;
    }

    testing::TempDir dir_;
    Store store_{dir_ / "hotel.db"};
    Credentials credentials_;
    std::atomic<bool> stop_{false};
    HostSession session_{store_, nullptr, credentials_, stop_};
    std::chrono::steady_clock::time_point steady_{std::chrono::hours(1000)};
    time_t wall_ = 0;
};

TEST_F(WakeUpSessionTest, EveryUnansweredTryIsOrderedAgainThroughTheQueueUntilTheAlert) {
    session_.setFollowUpPolicy({2, 5});
    wall_ = hotelZone().resolve("2027-01-02 06:30:00")->at;
    Event order;
    order.code = "64";
    order.room = "101";
    order.wakeAt = "2027-01-02 06:30:00";
    store_.queueEvent(order);
    EXPECT_EQ(sendNext(), "2027-01-02 06:30:00");
    report("101", "2027-01-02 06:30:00", "NOANSWER");
    EXPECT_EQ(sendNext(), "2027-01-02 06:35:00");  // the second try, five minutes after the report
    advance(5min);
    report("101", "2027-01-02 06:35:00", "BUSY");
    EXPECT_EQ(sendNext(), "2027-01-02 06:40:00");
    EXPECT_TRUE(openAlerts(store_).empty());
    advance(5min);
    report("101", "2027-01-02 06:40:00", "NOANSWER");
    EXPECT_EQ(sendNext(), "");  // no fourth try
    auto open = openAlerts(store_);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].text, "room 101 did not answer its wake-up call of 2027-01-02 06:30 after 3 tries");
    EXPECT_EQ(open[0].raisedAt, "2027-01-02 06:40:00");
}

TEST_F(WakeUpSessionTest, TheLinkDownLongerThanTheSettingIsAnAlertThatTellsTheOutageOnceOver) {
    session_.setLinkAlertAfter(10min);
    wall_ = hotelZone().resolve("2027-01-02 03:00:00")->at;
    ASSERT_EQ(cb().hostSetLinkStatus(ctx(), 1), 0);
    advance(9min);
    session_.everySecond();
    EXPECT_TRUE(openAlerts(store_).empty());
    advance(2min);
    session_.everySecond();
    auto open = openAlerts(store_);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].kind, "link");
    EXPECT_EQ(open[0].text, "the link to the exchange is down since 2027-01-02 03:00 (11 minutes)");
    advance(14min);
    ASSERT_EQ(cb().hostSetLinkStatus(ctx(), 0), 0);
    open = openAlerts(store_);
    ASSERT_EQ(open.size(), 1u);  // still there for the desk
    EXPECT_EQ(open[0].text, "the link to the exchange was down from 2027-01-02 03:00 to 03:25 (25 minutes)");
    // A short outage after it raises nothing new.
    ASSERT_EQ(cb().hostSetLinkStatus(ctx(), 1), 0);
    advance(3min);
    session_.everySecond();
    ASSERT_EQ(cb().hostSetLinkStatus(ctx(), 0), 0);
    EXPECT_EQ(alerts(store_, 10).size(), 1u);
}

}  // namespace
}  // namespace roomlink::host
