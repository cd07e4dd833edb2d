// The host operations as the driver calls them, through the HostCallbacks record, on a real store.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <stdexcept>

#include "daemon/host_ops.h"
#include "support/processes.h"
#include "validation.h"

namespace roomlink::host {
namespace {

std::string textOf(HostText t) { return std::string(rlTextChars(t), static_cast<size_t>(rlTextLength(t))); }
HostText make(const std::string &s) { return rlTextCreate(s.data(), static_cast<int32_t>(s.size())); }

class HostOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        credentials_.user = "hotel";
        credentials_.password = "lozinka-čž";
        store_.saveGuest({7, "101", "1733", "Đurđa", "Žagar", "gđa", "HR", "Split", 1733, true, true});
        store_.saveGuest({8, "102", "42", "Ana", "Horvat ☃", "", "", "", 42, false, false});
    }
    const HostCallbacks &cb() { return session_.callbacks(); }
    void *ctx() { return cb().hostContext; }

    testing::TempDir dir_;
    Store store_{dir_ / "hotel.db"};
    Credentials credentials_;
    std::atomic<bool> stop_{false};
    HostSession session_{store_, nullptr, credentials_, stop_};
};

TEST_F(HostOpsTest, AFetchedEventArrivesInWindows1250AndIsKnownAgainAtItsCompletion) {
    Event e;
    e.code = "64";
    e.room = "101";
    e.guestId = 7;
    e.wakeAt = "2026-12-23 06:30:00";
    int64_t id = store_.queueEvent(e);
    HostEvent record{};
    record.commandCode = record.roomNumber = record.oldRoomNumber = record.lineStatus = record.messageId = record.reserved84 = rlTextEmpty();
    ASSERT_EQ(cb().hostFetchEvent(ctx(), &record), 0);
    EXPECT_EQ(textOf(record.commandCode), "64");
    EXPECT_EQ(textOf(record.roomNumber), "101");
    EXPECT_EQ(record.guestId, 7);
    RoomlinkDateParts p;
    ASSERT_EQ(rlDateTimeToParts(record.eventDate, &p), 0);
    EXPECT_EQ(p.year * 10000 + p.month * 100 + p.day, 20261223);
    EXPECT_EQ(p.hour * 100 + p.minute, 630);
    EXPECT_EQ(store_.event(id)->state, "in-flight");
    EXPECT_NE(cb().hostFetchEvent(ctx(), &record), 0);  // one at a time
    // Completed with nothing sent: the record's mark finds the event, and the policy queues it again.
    cb().hostCompleteEvent(ctx(), &record);
    EXPECT_EQ(store_.event(id)->state, "pending");
    EXPECT_EQ(store_.event(id)->confirmation, "no request sent, attempt 1 of 3");
    for (HostText *t : {&record.commandCode, &record.roomNumber, &record.oldRoomNumber, &record.lineStatus, &record.messageId})
        rlTextRelease(t);
}

TEST_F(HostOpsTest, GuestDataBillItemsAndLocatorComeFromTheStore) {
    GuestRecord g{};
    g.reserved4 = g.guestNumber = g.firstName = g.lastName = g.title = g.language = g.originate = rlTextEmpty();
    g.guestId = 7;
    cb().hostGetGuestRecord(ctx(), make("101"), &g);
    EXPECT_EQ(textOf(g.firstName), "\xD0ur\xF0" "a");
    EXPECT_EQ(textOf(g.lastName), "\x8E" "agar");
    EXPECT_EQ(textOf(g.title), "g\xF0" "a");
    EXPECT_EQ(textOf(g.guestNumber), "1733");
    EXPECT_EQ(textOf(g.originate), "Split");
    g.guestId = 0;
    cb().hostGetGuestRecord(ctx(), make("999"), &g);  // nobody there: every text left empty
    EXPECT_EQ(textOf(g.firstName), "");
    EXPECT_EQ(textOf(g.guestNumber), "");
    for (HostText *t : {&g.guestNumber, &g.firstName, &g.lastName, &g.title, &g.language, &g.originate}) rlTextRelease(t);

    int32_t account = -1;
    cb().hostGetGuestAccount(ctx(), make("1733"), &account);
    EXPECT_EQ(account, 1733);
    cb().hostGetGuestAccount(ctx(), make("5555"), &account);
    EXPECT_EQ(account, 0);

    store_.addBillItem(1733, "Minibar", 12.5);
    store_.addBillItem(1733, "Večera", 3.25);
    BillItem items[ROOMLINK_BILL_ITEM_CAPACITY];
    for (auto &i : items) i = BillItem{0, rlTextEmpty(), {0, 0}, 0, 0};
    int32_t count = ROOMLINK_BILL_ITEM_CAPACITY;
    cb().hostGetBillItems(ctx(), 1733, items, &count);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(textOf(items[1].description), "Ve\xE8" "era");
    EXPECT_DOUBLE_EQ(items[0].amount + items[1].amount, 15.75);
    count = 1;  // never more than the driver has room for
    cb().hostGetBillItems(ctx(), 1733, items, &count);
    EXPECT_EQ(count, 1);
    for (auto &i : items) rlTextRelease(&i.description);

    HostText room = make("stale");
    cb().hostGetGuestLocator(ctx(), make("1733"), &room);
    EXPECT_EQ(textOf(room), "101");
    cb().hostGetGuestLocator(ctx(), make("42"), &room);  // checked out: not in the house
    EXPECT_EQ(textOf(room), "");
    rlTextRelease(&room);
}

TEST_F(HostOpsTest, TheGuestListServesTheInHouseGuestsAsCheckIns) {
    int32_t count = 0;
    cb().hostGetGuestCount(ctx(), &count);
    ASSERT_EQ(count, 1);
    HostEvent entry{};
    entry.commandCode = entry.roomNumber = entry.oldRoomNumber = entry.lineStatus = entry.messageId = entry.reserved84 = rlTextEmpty();
    cb().hostGetGuestEntry(ctx(), 0, &entry);
    EXPECT_EQ(textOf(entry.commandCode), "76");
    EXPECT_EQ(textOf(entry.roomNumber), "101");
    EXPECT_EQ(entry.guestId, 7);
    EXPECT_EQ(entry.shareFlag, 1);
    for (HostText *t : {&entry.commandCode, &entry.roomNumber, &entry.oldRoomNumber}) rlTextRelease(t);
}

// The guest list is read from the database a page at a time: across the pages, in order and whole, the guests that
// the driver can carry, once each; asked again from an earlier index, the same entries.
TEST_F(HostOpsTest, TheGuestListOfManyGuestsIsServedWholeAndInOrderAcrossItsPages) {
    for (int64_t id = 100; id < 700; ++id)
        store_.saveGuest({id, std::to_string(200 + id % 37), std::to_string(10000 + id), "", "", "", "", "", id, id % 2 == 0, true});
    // Beyond the driver, in the middle of the list by its room: left out without a hole.
    store_.database().exec("INSERT INTO guests(guest_id, room, guest_number, account, in_house, updated_at) "
                           "VALUES (4294967303, '210', 'x', 100, 1, '2026-12-23 10:00:00')");
    std::vector<std::pair<std::string, int64_t>> expected;
    for (const Guest &g : store_.guestsInHouse())
        if (g.guestId <= roomlink::host::kMaxDriverInteger) expected.emplace_back(g.room, g.guestId);
    int32_t count = 0;
    cb().hostGetGuestCount(ctx(), &count);
    ASSERT_EQ(count, static_cast<int32_t>(expected.size()));
    ASSERT_EQ(count, 601);
    HostEvent entry{};
    entry.commandCode = entry.roomNumber = entry.oldRoomNumber = entry.lineStatus = entry.messageId = entry.reserved84 = rlTextEmpty();
    auto at = [&](int32_t index) {
        EXPECT_EQ(cb().hostGetGuestEntry(ctx(), index, &entry), 0) << index;
        return std::make_pair(textOf(entry.roomNumber), static_cast<int64_t>(entry.guestId));
    };
    for (int32_t i = 0; i < count; ++i) ASSERT_EQ(at(i), expected[static_cast<size_t>(i)]) << i;
    EXPECT_EQ(at(3), expected[3]) << "a step back";
    EXPECT_EQ(at(300), expected[300]);
    EXPECT_EQ(cb().hostGetGuestEntry(ctx(), count, &entry), 1);
    EXPECT_EQ(cb().hostGetGuestEntry(ctx(), -1, &entry), 1);
    for (HostText *t : {&entry.commandCode, &entry.roomNumber, &entry.oldRoomNumber}) rlTextRelease(t);
}

// Rows that reach the database past the host's checks (by hand, an older version) and hold a guest id or an
// account beyond the driver's 32 bits never reach the driver cut, where they would name another guest.
TEST_F(HostOpsTest, IdsBeyondThirtyTwoBitsInTheDatabaseNeverReachTheDriverCut) {
    Database &db = store_.database();
    // 4294967303 cut to 32 bits is 7, Đurđa's id; account 4294967297 would become 1, and 4294969029 would be 1733.
    db.exec("INSERT INTO accounts(account, opened_at) VALUES (4294969029, '2026-12-23 10:00:00')");
    db.exec("INSERT INTO guests(guest_id, room, guest_number, last_name, account, in_house, updated_at) "
            "VALUES (4294967303, '103', '555', 'Cut', 4294969029, 1, '2026-12-23 10:00:00')");
    EXPECT_THROW(store_.saveGuest({4294967303, "104", "556", "", "", "", "", "", 1, false, true}), std::invalid_argument);
    EXPECT_THROW(store_.saveGuest({9, "104", "556", "", "", "", "", "", 4294967297, false, true}), std::invalid_argument);
    EXPECT_THROW(store_.addBillItem(4294967297, "Minibar", 1), std::invalid_argument);
    EXPECT_THROW(store_.addBillItem(1733, "Minibar", INFINITY), std::invalid_argument);

    int32_t count = 0;
    cb().hostGetGuestCount(ctx(), &count);
    EXPECT_EQ(count, 1);  // Đurđa alone; the guest whose id does not fit is left out

    int32_t account = -1;
    cb().hostGetGuestAccount(ctx(), make("555"), &account);
    EXPECT_EQ(account, 0) << "not Đurđa's account 1733";

    Event e;
    e.code = "53";
    e.room = "103";
    e.guestId = 4294967303;
    int64_t bad = store_.queueEvent(e);
    e.room = "1 01";
    e.guestId = 7;
    int64_t badRoom = store_.queueEvent(e);
    e.room = "101";
    int64_t good = store_.queueEvent(e);
    HostEvent record{};
    record.commandCode = record.roomNumber = record.oldRoomNumber = record.lineStatus = record.messageId = record.reserved84 = rlTextEmpty();
    EXPECT_NE(cb().hostFetchEvent(ctx(), &record), 0);  // the event with the wide id is refused, not handed out as guest 7
    EXPECT_EQ(store_.event(bad)->state, "failed");
    EXPECT_EQ(store_.event(bad)->failCode, "range");
    EXPECT_NE(cb().hostFetchEvent(ctx(), &record), 0);
    EXPECT_EQ(store_.event(badRoom)->state, "failed");
    ASSERT_EQ(cb().hostFetchEvent(ctx(), &record), 0);
    EXPECT_EQ(record.guestId, 7);
    EXPECT_EQ(record.reserved0, good);
    for (HostText *t : {&record.commandCode, &record.roomNumber, &record.oldRoomNumber, &record.lineStatus, &record.messageId})
        rlTextRelease(t);
}

TEST_F(HostOpsTest, PostingsAndLogLinesAreStoredInUtf8) {
    HostDateTime posted = rlDateTimeFromParts(2024, 4, 2, 10, 15, 30);
    HostTimeSpan duration = rlTimeSpanFromParts(0, 1, 2, 5);
    cb().hostPostCharge(ctx(), 105, &posted, &posted, &duration, "118", 0, 14.7, "0123456789");
    cb().hostPostCharge(ctx(), 105, &posted, &posted, &duration, "118", 0, 14.7, "0123456789");
    ASSERT_EQ(store_.charges().size(), 1u);
    EXPECT_EQ(store_.charges()[0].durationSeconds, 3725);
    EXPECT_EQ(store_.charges()[0].postedAt, "2024-04-02 10:15:30");
    EXPECT_EQ(session_.duplicateCharges(), 1);

    HostDateTime wake = rlDateTimeFromParts(2024, 3, 15, 6, 30, 0);
    cb().hostPostWakeUp(ctx(), "22", &posted, &wake, "105", &wake, "ANSWERED");
    HostDateTime invalid{0, ROOMLINK_DT_INVALID};
    cb().hostPostWakeUp(ctx(), "15", &posted, &invalid, "212", &invalid, "");
    cb().hostPostRoomStatus(ctx(), "21", &posted, &posted, "301", "0001", "2");
    auto wakes = store_.wakeUps();
    ASSERT_EQ(wakes.size(), 2u);
    EXPECT_EQ(wakes[0].wakeAt, "2024-03-15 06:30:00");
    EXPECT_EQ(wakes[0].status, "ANSWERED");
    EXPECT_EQ(wakes[1].wakeAt, "");
    EXPECT_EQ(store_.roomStatuses().at(0).status, "2");

    cb().hostWriteLog(ctx(), &posted, "Poslano je: Bu\xF0" "enje za 101 u 06:30");
    auto log = store_.log(10);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].at, "2024-04-02 10:15:30");
    EXPECT_EQ(log[0].text, "Poslano je: Buđenje za 101 u 06:30");
}

TEST_F(HostOpsTest, CredentialsAreCopiedInWindows1250WithinTheCapacity) {
    char buffer[256];
    cb().hostGetPassword(ctx(), buffer, 255);
    EXPECT_STREQ(buffer, "lozinka-\xE8\x9E");
    cb().hostGetUserName(ctx(), buffer, 3);
    EXPECT_STREQ(buffer, "hot");
    EXPECT_EQ(cb().hostIsStopRequested(ctx()), 0);
    stop_ = true;
    EXPECT_NE(cb().hostIsStopRequested(ctx()), 0);
}

}  // namespace
}  // namespace roomlink::host
