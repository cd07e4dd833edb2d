// What the daemon's events and postings cost the store, counted in its commits, and how long a held acknowledgement
// waits for the sync that makes its posting durable, on the session's test clock. Nothing here is timed.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "daemon/host_ops.h"
#include "store/store.h"
#include "support/fake_exchange.h"
#include "support/processes.h"

namespace roomlink::host {
namespace {

using namespace std::chrono_literals;
using testing::FakeExchange;
using testing::composeMessage;

Event dnd(const std::string &room) {
    Event e;
    e.code = "53";
    e.room = room;
    e.switchOn = true;
    return e;
}

Delivery confirmed(const std::string &request) {
    Delivery d;
    d.request = request;
    d.verdict = Delivery::kConfirmed;
    return d;
}

// The daemon's store: its completions owed to the next commit.
class OwedCompletionTest : public ::testing::Test {
protected:
    void SetUp() override { store_.setCompletionsDeferred(true); }
    int64_t fetchAndComplete() {
        auto e = store_.fetchEvent();
        EXPECT_TRUE(e.has_value());
        if (!e) return 0;
        EXPECT_EQ(store_.completeEvent(e->id, confirmed("VIPDoNotDisturb")), "done");
        return e->id;
    }
    std::string state(int64_t id) { return store_.event(id)->state; }

    testing::TempDir dir_;
    Store store_{dir_ / "hotel.db"};
};

TEST_F(OwedCompletionTest, TheNextFetchTakesTheCompletionAlongAndSeesItsRoomFree) {
    int64_t first = store_.queueEvent(dnd("101"));
    int64_t second = store_.queueEvent(dnd("101"));
    ASSERT_EQ(fetchAndComplete(), first);
    EXPECT_EQ(state(first), "in-flight") << "owed, not yet written";
    EXPECT_TRUE(store_.logPending());
    int64_t commits = store_.database().commits();
    auto next = store_.fetchEvent();
    ASSERT_TRUE(next.has_value()) << "the room's earlier event is complete in the same commit";
    EXPECT_EQ(next->id, second);
    EXPECT_EQ(store_.database().commits() - commits, 1);
    EXPECT_EQ(state(first), "done");
    EXPECT_EQ(store_.event(first)->confirmation, "confirmed");
    // With nothing left to fetch the last completion still goes in, in a commit of its own.
    EXPECT_EQ(store_.completeEvent(second, confirmed("VIPDoNotDisturb")), "done");
    EXPECT_FALSE(store_.fetchEvent().has_value());
    EXPECT_EQ(state(second), "done");
    EXPECT_EQ(store_.database().commits() - commits, 2);
    EXPECT_FALSE(store_.logPending());
}

TEST_F(OwedCompletionTest, WritesAfterTheCompletionKeepTheStateItCompletedTo) {
    // Each write that touches the event after its completion, before the next fetch.
    const struct {
        const char *name;
        std::function<void(Store &, int64_t)> write;
        const char *failCode;
    } cases[] = {
        {"a wake-up the exchange did not confirm", [](Store &s, int64_t id) { s.failEvent(id, "0001"); }, "0001"},
        {"the events the driver dropped queued again", [](Store &s, int64_t) { s.requeueInFlight(); }, ""},
        {"the log's flush before a wait", [](Store &s, int64_t) { s.flushLog(); }, ""},
        {"a posting", [](Store &s, int64_t) { s.postRoomStatus({"102", "3", "2026-12-24 06:30:00"}); }, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int64_t id = store_.queueEvent(dnd("101"));
        ASSERT_EQ(fetchAndComplete(), id);
        c.write(store_, id);
        auto e = store_.event(id);
        EXPECT_EQ(e->state, "done");
        EXPECT_EQ(e->confirmation, "confirmed");
        EXPECT_EQ(e->failCode, c.failCode);
        EXPECT_FALSE(store_.logPending());
    }
}

TEST_F(OwedCompletionTest, ACompletionThatACrashTakesLeavesItsEventToBeSentAgain) {
    int64_t id = store_.queueEvent(dnd("101"));
    // The daemon's connection in a process that ends before its next write, as a crash ends it.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Store daemon(dir_ / "hotel.db");
        daemon.setCompletionsDeferred(true);
        auto e = daemon.fetchEvent();
        bool owed = e && daemon.completeEvent(e->id, confirmed("VIPDoNotDisturb")) == "done" && daemon.logPending();
        _exit(owed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(state(id), "in-flight");
    EXPECT_EQ(store_.requeueInFlight(), 1);
    EXPECT_EQ(state(id), "pending") << "the next start sends it again";
}

// The host's operations as the driver calls them for a queue of events, over a loopback link to an exchange that
// acknowledges every request.
class EventCommitsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Endpoint e;
        e.host = "127.0.0.1";
        e.port = exchange_.port();
        link_ = std::make_unique<Link>(e);
        ASSERT_TRUE(link_->connect());
        session_ = std::make_unique<HostSession>(store_, link_.get(), credentials_, stop_);
        // As the daemon sets its store and session.
        store_.setLogDeferred(true);
        store_.setCompletionsDeferred(true);
        session_->setGroupCommit(true);
        record_.commandCode = record_.roomNumber = record_.oldRoomNumber = record_.lineStatus = record_.messageId =
            record_.reserved84 = rlTextEmpty();
    }
    void TearDown() override {
        for (HostText *t : {&record_.commandCode, &record_.roomNumber, &record_.oldRoomNumber, &record_.lineStatus, &record_.messageId})
            rlTextRelease(t);
    }
    const HostCallbacks &cb() { return session_->callbacks(); }
    void *ctx() { return cb().hostContext; }
    void log(const char *text) {
        HostDateTime at = rlDateTimeFromParts(2026, 12, 24, 10, 15, 30);
        ASSERT_EQ(cb().hostWriteLog(ctx(), &at, text), 0);
    }
    // Until the ETX of the frame that comes next has been handed to the driver.
    void readFrame() {
        uint8_t b = 0;
        for (int i = 0; i < 100000; ++i) {
            int r = cb().hostReadByte(ctx(), &b);
            if (r == 0 && b == 0x03) return;
            ASSERT_NE(r, Link::kLost);
        }
        FAIL() << "no frame";
    }
    // One pass of the driver's loop that finds an event: fetched, its request sent and logged, its answer read,
    // completed.
    void deliverOne() {
        cb().hostPollLinkState(ctx());
        record_.reserved0 = 0;
        ASSERT_EQ(cb().hostFetchEvent(ctx(), &record_), 0);
        std::string request = composeMessage("VIPDoNotDisturb", ++sequence_, {{"RoomNumber", "101"}, {"Switch", "ON"}});
        ASSERT_EQ(cb().hostSendMessage(ctx(), request.c_str(), static_cast<int32_t>(request.size())), 0);
        log("Poslan je zahtjev");
        readFrame();
        log("Centrala je potvrdila zahtjev");
        ASSERT_EQ(cb().hostCompleteEvent(ctx(), &record_), 0);
    }

    testing::TempDir dir_;
    Store store_{dir_ / "hotel.db"};
    FakeExchange exchange_;
    std::unique_ptr<Link> link_;
    Credentials credentials_;
    std::atomic<bool> stop_{false};
    std::unique_ptr<HostSession> session_;
    HostEvent record_{};
    int64_t sequence_ = 0;
};

TEST_F(EventCommitsTest, ADrainedQueueCostsOneWriteTransactionAnEventWithItsLogLinesAndCompletions) {
    const char *rooms[] = {"101", "101", "102", "103", "101", "102"};
    std::vector<int64_t> ids;
    for (const char *room : rooms) ids.push_back(store_.queueEvent(dnd(room)));
    // The first pass also prunes the log, once an hour: counted from the second event on.
    deliverOne();
    EXPECT_EQ(record_.reserved0, ids[0]);
    int64_t commits = store_.database().commits();
    for (size_t i = 1; i < ids.size(); ++i) {
        SCOPED_TRACE(i);
        deliverOne();
        EXPECT_EQ(record_.reserved0, ids[i]) << "in the order queued";
    }
    // The pass that finds the queue empty takes the last completion along.
    cb().hostPollLinkState(ctx());
    EXPECT_EQ(cb().hostFetchEvent(ctx(), &record_), 1);
    EXPECT_LE(store_.database().commits() - commits, static_cast<int64_t>(ids.size()));
    for (int64_t id : ids) {
        auto e = store_.event(id);
        EXPECT_EQ(e->state, "done") << id;
        EXPECT_EQ(e->confirmation, "confirmed") << id;
        EXPECT_EQ(e->attempts, 1) << id;
    }
    EXPECT_EQ(store_.log(100).size(), 2 * ids.size()) << "every line in, none twice";
    EXPECT_FALSE(store_.logPending());
}

// A posting's acknowledgement waits in the link until one sync covers the postings committed so far: while another
// posting's frame is already there the group may grow, but never past its bound on the session's clock.
TEST_F(EventCommitsTest, AHeldAcknowledgementWaitsForItsSyncNoLongerThanTheGroupsBound) {
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
    SteadyTime seam;
    seam.now = [&] { return now; };
    seam.sleep = [&](std::chrono::milliseconds d) { now += d; };
    session_->setTime(seam);
    cb().hostPollLinkState(ctx());
    ASSERT_TRUE(testing::eventually([&] { return exchange_.connections() >= 1; }, 5s, 1ms));
    auto frame = [](int64_t sequence) {
        return "\x02" "00" + composeMessage("VIPRoomStatus", sequence, {{"RoomNumber", "101"}, {"RoomStatus", "3"}}) + "\x03";
    };
    exchange_.sendRaw(frame(7001) + frame(7002));
    readFrame();
    ASSERT_TRUE(testing::eventually([&] { return link_->frameBuffered(); }, 5s, 1ms)) << "the second posting is here";
    HostDateTime at = rlDateTimeFromParts(2026, 12, 24, 6, 30, 0);
    ASSERT_EQ(cb().hostPostRoomStatus(ctx(), "21", &at, &at, "101", "0001", "3"), 0);
    std::string ack = composeMessage("VIPAcknowledgement", 7001, {{"Success", "TRUE"}, {"ErrorCode", "0"}, {"ErrorMsg", "OK"}});
    ASSERT_EQ(cb().hostSendMessage(ctx(), ack.c_str(), static_cast<int32_t>(ack.size())), 0);
    const struct {
        std::chrono::microseconds after;
        int64_t syncs;
    } steps[] = {{0us, 0}, {1000us, 0}, {1999us, 0}, {2000us, 1}};
    auto start = now;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.after.count());
        now = start + step.after;
        cb().hostIsStopRequested(ctx());
        EXPECT_EQ(session_->groupSyncs(), step.syncs);
        EXPECT_EQ(link_->holding(), step.syncs == 0) << "the acknowledgement leaves with the sync, not before";
    }
    EXPECT_TRUE(exchange_.waitFor("VIPAcknowledgement", 1, 5s));
    EXPECT_EQ(store_.roomStatuses().size(), 1u);
}

}  // namespace
}  // namespace roomlink::host
