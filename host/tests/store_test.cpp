// The store on a real SQLite file: schema versions, the queue's life cycle and delivery policy, charges once.
#include <gtest/gtest.h>

#include "store/database.h"
#include "store/store.h"
#include "support/processes.h"

namespace roomlink::host {
namespace {

using testing::TempDir;

class StoreTest : public ::testing::Test {
protected:
    TempDir dir_;
    std::string path_ = dir_ / "hotel.db";
    Store store_{path_};

    int64_t queue(const std::string &code, const std::string &room) {
        Event e;
        e.code = code;
        e.room = room;
        return store_.queueEvent(e);
    }
    std::string stateOf(int64_t id) { return store_.event(id)->state; }
};

TEST_F(StoreTest, ANewFileGetsTheCurrentSchemaInWalModeAndReopensUnchanged) {
    EXPECT_EQ(store_.schemaVersion(), kSchemaVersion);
    {
        Statement s = store_.database().prepare("PRAGMA journal_mode");
        ASSERT_TRUE(s.step());
        EXPECT_EQ(s.text(0), "wal");
    }
    queue("76", "101");
    Store again(path_);
    EXPECT_EQ(again.schemaVersion(), kSchemaVersion);
    EXPECT_EQ(again.events(10).size(), 1u);
}

TEST_F(StoreTest, AFileFromANewerProgramIsRefused) {
    store_.database().exec("PRAGMA user_version=99");
    EXPECT_THROW(Store{path_}, DatabaseError);
}

TEST_F(StoreTest, AFetchedEventStaysOpenUntilCompletedAndComesBackAfterAnInterruption) {
    int64_t id = queue("76", "101");
    auto fetched = store_.fetchEvent();
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->id, id);
    EXPECT_EQ(stateOf(id), "in-flight");
    EXPECT_FALSE(store_.fetchEvent());  // nothing else is pending
    // Another connection, as after a restart, finds it in flight and queues it again.
    Store restarted(path_);
    EXPECT_EQ(restarted.requeueInFlight(), 1);
    auto again = restarted.fetchEvent();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, id);
    EXPECT_EQ(again->attempts, 2);
}

TEST_F(StoreTest, EventsOfOneRoomKeepTheirOrderWhileOtherRoomsGoOn) {
    int64_t first = queue("76", "101");
    int64_t second = queue("53", "101");
    int64_t other = queue("76", "102");
    EXPECT_EQ(store_.fetchEvent()->id, first);
    EXPECT_EQ(store_.fetchEvent()->id, other);  // 101's next waits for its first
    store_.completeEvent(first, {Delivery::kConfirmed, "VIPGuestCheckIn", 1, ""});
    EXPECT_EQ(store_.fetchEvent()->id, second);
}

TEST_F(StoreTest, CompletionFollowsTheDeliveryPolicy) {
    struct Case {
        Delivery::Verdict verdict;
        int attemptsBefore;
        std::string state;
        std::string confirmation;
    };
    const Case cases[] = {
        {Delivery::kConfirmed, 0, "done", "confirmed"},
        {Delivery::kRejected, 0, "rejected", "rejected: 5 no such room"},
        {Delivery::kNoAnswer, 0, "pending", "no acknowledgement, attempt 1 of 3"},
        {Delivery::kNoAnswer, 1, "pending", "no acknowledgement, attempt 2 of 3"},
        {Delivery::kNoAnswer, 2, "unconfirmed", "no acknowledgement after 3 attempts"},
        {Delivery::kNoRequest, 0, "pending", "no request sent, attempt 1 of 3"},
    };
    for (const Case &c : cases) {
        int64_t id = queue("64", "room-" + std::to_string(&c - cases));
        store_.database().prepare("UPDATE events SET attempts = ? WHERE id = ?").bind(1, c.attemptsBefore).bind(2, id).run();
        ASSERT_TRUE(store_.fetchEvent());
        store_.completeEvent(id, {c.verdict, "VIPSetWakeUp", 3, c.verdict == Delivery::kRejected ? "5 no such room" : ""});
        Event e = *store_.event(id);
        EXPECT_EQ(e.state, c.state) << c.confirmation;
        EXPECT_EQ(e.confirmation, c.confirmation);
        EXPECT_EQ(e.request, "VIPSetWakeUp");
        if (c.state == "pending") {
            EXPECT_GT(e.notBefore, e.completedAt);  // a back-off before the next attempt
            EXPECT_FALSE(store_.fetchEvent());
        }
    }
}

TEST_F(StoreTest, FailureCodesAreRecordedInEitherOrder) {
    int64_t unknown = queue("99", "101");
    store_.fetchEvent();
    store_.failEvent(unknown, "0003");  // before the completion: nothing was sent
    store_.completeEvent(unknown, {});
    EXPECT_EQ(stateOf(unknown), "failed");
    EXPECT_EQ(store_.event(unknown)->failCode, "0003");

    int64_t wake = queue("64", "102");
    store_.fetchEvent();
    store_.completeEvent(wake, {Delivery::kNoAnswer, "VIPSetWakeUp", 9, ""});
    store_.failEvent(wake, "0001");  // after it: the exchange did not confirm
    EXPECT_EQ(stateOf(wake), "pending");
    EXPECT_EQ(store_.event(wake)->failCode, "0001");
}

TEST_F(StoreTest, ACallChargeIsCountedOnceAndBilledToTheGuestOfTheRoom) {
    Guest g;
    g.guestId = 1;
    g.room = "118";
    g.guestNumber = "2001";
    g.account = 2001;
    store_.saveGuest(g);
    ChargeRow c{"118", "0123456789", "2024-04-02 10:15:30", 3725, 14.7, ""};
    EXPECT_TRUE(store_.postCharge(c));
    EXPECT_FALSE(store_.postCharge(c));
    ChargeRow later = c;
    later.postedAt = "2024-04-02 11:00:00";
    EXPECT_TRUE(store_.postCharge(later));
    EXPECT_EQ(store_.charges().size(), 2u);
    auto items = store_.billItems(2001);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].description, "Telefon 0123456789");
    EXPECT_DOUBLE_EQ(items[0].amount, 14.7);
}

TEST_F(StoreTest, GuestsAreFoundByRoomAndIdByNumberAndInTheHouseList) {
    store_.saveGuest({1, "101", "1733", "Đurđa", "Žagar", "", "HR", "", 1733, true, true});
    store_.saveGuest({2, "101", "1734", "Ivo", "Žagar", "", "HR", "", 1733, true, true});
    store_.saveGuest({3, "102", "42", "Ana", "Horvat", "", "", "", 42, false, false});
    EXPECT_EQ(store_.guestInRoom("101", 2)->firstName, "Ivo");
    EXPECT_EQ(store_.guestInRoom("101", 0)->firstName, "Ivo");  // the latest of the room when none is named
    EXPECT_EQ(store_.guestInRoom("102", 3)->firstName, "Ana");  // checked out, still known for the check-out itself
    EXPECT_EQ(store_.guestByNumber("1733")->lastName, "Žagar");
    EXPECT_EQ(store_.guestsInHouse().size(), 2u);
    EXPECT_FALSE(store_.guestInRoom("999", 0));
}

TEST_F(StoreTest, TwoConnectionsShareTheFile) {
    Store other(path_);
    int64_t id = queue("76", "101");
    auto fetched = other.fetchEvent();
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->id, id);
    other.completeEvent(id, {Delivery::kConfirmed, "VIPGuestCheckIn", 1, ""});
    EXPECT_EQ(stateOf(id), "done");
}

}  // namespace
}  // namespace roomlink::host
