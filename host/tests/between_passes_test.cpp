// The driver's read between passes: cut short while events wait or when one is queued (in this process or by
// another), kept whole while the exchange's answer is awaited or when nothing happened. Counted, not timed.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>

#include "daemon/host_ops.h"
#include "daemon/wakeup.h"
#include "support/fake_exchange.h"
#include "support/processes.h"

namespace roomlink::host {
namespace {

using testing::FakeExchange;
using testing::composeMessage;

class BetweenPassesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(link_.connect());
        session_.setWakeup(&wakeup_);
        record_.commandCode = record_.roomNumber = record_.oldRoomNumber = record_.lineStatus = record_.messageId =
            record_.reserved84 = rlTextEmpty();
    }
    void TearDown() override {
        for (HostText *t : {&record_.commandCode, &record_.roomNumber, &record_.oldRoomNumber, &record_.lineStatus, &record_.messageId})
            rlTextRelease(t);
    }
    const HostCallbacks &cb() { return session_.callbacks(); }
    void *ctx() { return cb().hostContext; }
    int64_t queue(Store &store, const std::string &room) {
        Event e;
        e.code = "53";
        e.room = room;
        e.switchOn = true;
        return store.queueEvent(e);
    }
    int32_t read() {
        uint8_t byte = 0;
        return cb().hostReadByte(ctx(), &byte);
    }
    Endpoint endpoint() {
        Endpoint e;
        e.host = "127.0.0.1";
        e.port = exchange_.port();
        return e;
    }
    void pollLinkState() { cb().hostPollLinkState(ctx()); }
    int64_t cutShort() { return session_.readsNotWaited() + session_.readsWoken(); }
    // One event through the host's operations, as the driver's dispatcher takes it: fetched, its request sent,
    // completed.
    void deliverOne(bool requestSent = true) {
        record_.reserved0 = 0;
        ASSERT_EQ(cb().hostFetchEvent(ctx(), &record_), 0);
        if (requestSent) {
            std::string request = composeMessage("VIPDoNotDisturb", ++sequence_, {{"RoomNumber", "101"}});
            ASSERT_EQ(cb().hostSendMessage(ctx(), request.c_str(), static_cast<int32_t>(request.size())), 0);
        }
    }

    testing::TempDir dir_;
    std::string path_ = dir_ / "hotel.db";
    Store store_{path_};
    DaemonWakeup wakeup_{path_};
    FakeExchange exchange_;
    Link link_{endpoint()};
    Credentials credentials_;
    std::atomic<bool> stop_{false};
    HostSession session_{store_, &link_, credentials_, stop_};
    HostEvent record_{};
    int64_t sequence_ = 0;
};

TEST_F(BetweenPassesTest, WithNothingQueuedTheReadWaitsItsWholeTime) {
    // The daemon's own writes (the log, its state) wake the watch but end no wait.
    store_.writeLog("2026-12-24 02:00:00", "Poslana je provjera statusa komunikacije");
    store_.setState("link", "up");
    EXPECT_EQ(read(), 1);
    EXPECT_EQ(read(), 1);
    EXPECT_EQ(cutShort(), 0);
}

TEST_F(BetweenPassesTest, AnEventQueuedElsewhereOrWokenForEndsTheWaitAndIsFetchedNext) {
    struct Case {
        const char *how;
        bool inProcess;
    };
    const Case cases[] = {{"by another process (a second connection)", false}, {"in this process, with a wake-up", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.how);
        int64_t before = cutShort();
        if (c.inProcess) {
            queue(store_, "101");
            wakeup_.wake();
        } else {
            Store cli(path_, false);
            queue(cli, "101");
        }
        EXPECT_EQ(read(), 1);
        EXPECT_EQ(cutShort(), before + 1);
        deliverOne(false);
        cb().hostCompleteEvent(ctx(), &record_);
        store_.database().exec("UPDATE events SET state = 'done'");
        record_.reserved0 = 0;
        ASSERT_NE(cb().hostFetchEvent(ctx(), &record_), 0);  // the queue is empty again
        EXPECT_EQ(read(), 1);
        EXPECT_EQ(cutShort(), before + 1);  // and the next read waits again
    }
}

TEST(DaemonWakeupTest, AnotherConnectionsCommitMakesTheWatchReadableAlsoThroughASymbolicLink) {
    testing::TempDir dir;
    Store daemon(dir / "hotel.db");
    ASSERT_EQ(symlink((dir / "hotel.db").c_str(), (dir / "link.db").c_str()), 0);
    for (const char *name : {"hotel.db", "link.db"}) {
        SCOPED_TRACE(name);
        DaemonWakeup wakeup(dir / name);
        ASSERT_TRUE(wakeup.watchesWrites());
        pollfd p{wakeup.fd(), POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0);
        Store cli(dir / "hotel.db", false);
        Event e;
        e.code = "53";
        e.room = "101";
        cli.queueEvent(e);
        EXPECT_EQ(poll(&p, 1, 0), 1);
        DaemonWakeup::Woken w = wakeup.consume();
        EXPECT_TRUE(w.written);
        EXPECT_FALSE(w.woken);
        EXPECT_EQ(poll(&p, 1, 0), 0);  // consumed
        wakeup.wake();
        EXPECT_TRUE(wakeup.consume().woken);
    }
}

TEST_F(BetweenPassesTest, WhileEventsWaitTheReadDoesNotWaitUnlessAnAnswerIsAwaited) {
    exchange_.silence("VIPDoNotDisturb");
    queue(store_, "101");
    queue(store_, "102");
    pollLinkState();
    deliverOne();
    // The request's acknowledgement is awaited: those reads wait for the exchange, a wake-up or not.
    wakeup_.wake();
    EXPECT_EQ(read(), 1);
    EXPECT_EQ(cutShort(), 0);
    cb().hostCompleteEvent(ctx(), &record_);
    // The next pass: its read between passes goes straight on to the next event.
    pollLinkState();
    EXPECT_EQ(read(), 1);
    EXPECT_EQ(session_.readsNotWaited(), 1);
    // A message of the exchange that is already there is still read.
    exchange_.send("VIPRoomStatus", {{"RoomNumber", "101"}, {"RoomStatus", "2"}});
    ASSERT_TRUE(testing::eventually([&] {
        uint8_t byte = 0;
        return cb().hostReadByte(ctx(), &byte) == 0 && byte == 0x02;
    }, std::chrono::seconds(5), std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace roomlink::host
