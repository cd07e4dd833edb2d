// The store on a real SQLite file: schema versions, the queue's life cycle and delivery policy, charges once.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>
#include <utility>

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
        // Answered each time, with the exchange's reason: it reaches the event's end.
        {Delivery::kLogInAgain, 0, "pending", "refused: log in again (1 Not logged in), attempt 1 of 3"},
        {Delivery::kLogInAgain, 2, "unconfirmed", "refused: log in again (1 Not logged in) after 3 attempts"},
    };
    for (const Case &c : cases) {
        int64_t id = queue("64", "room-" + std::to_string(&c - cases));
        store_.database().prepare("UPDATE events SET attempts = ? WHERE id = ?").bind(1, c.attemptsBefore).bind(2, id).run();
        ASSERT_TRUE(store_.fetchEvent());
        store_.completeEvent(id, {c.verdict, "VIPSetWakeUp", 3,
                                  c.verdict == Delivery::kRejected     ? "5 no such room"
                                  : c.verdict == Delivery::kLogInAgain ? "1 Not logged in"
                                                                       : ""});
        Event e = *store_.event(id);
        EXPECT_EQ(e.state, c.state) << c.confirmation;
        EXPECT_EQ(e.confirmation, c.confirmation);
        EXPECT_EQ(e.request, "VIPSetWakeUp");
        if (c.state == "pending") {
            EXPECT_GT(e.retryWaitMs, 0);  // a back-off before the next attempt
            EXPECT_FALSE(store_.fetchEvent());
        }
    }
}

// The queue's two clocks, moved by hand: time passes on both, and the wall clock may be stepped besides.
struct QueueClock {
    static constexpr std::chrono::steady_clock::time_point kStart = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
    std::chrono::steady_clock::time_point steady = kStart;
    time_t stepped = 0;
    SteadyTime seam() {
        SteadyTime t;
        t.now = [this] { return steady; };
        t.sleep = [this](std::chrono::milliseconds d) { steady += d; };
        // From 2027-01-01 12:00 UTC on.
        t.wall = [this] {
            return static_cast<time_t>(1798804800 + stepped + std::chrono::duration_cast<std::chrono::seconds>(steady - kStart).count());
        };
        return t;
    }
};

TEST_F(StoreTest, ARetryIsDueByElapsedTimeWhicheverWayTheWallClockSteps) {
    using namespace std::chrono_literals;
    const struct {
        const char *name;
        time_t step;
    } steps[] = {{"no step", 0}, {"an hour back", -3600}, {"an hour ahead", 3600}, {"a day back", -86400}, {"a year ahead", 366 * 86400}};
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        QueueClock clock;
        Store store(dir_ / (std::string(step.name) + ".db"));
        store.setTime(clock.seam());
        auto queueIn = [&](const std::string &room) {
            Event e;
            e.code = "53";
            e.room = room;
            return store.queueEvent(e);
        };
        int64_t retried = queueIn("101"), later = queueIn("101"), other = queueIn("102");
        ASSERT_EQ(store.fetchEvent()->id, retried);
        ASSERT_EQ(store.completeEvent(retried, {Delivery::kNoAnswer, "VIPDoNotDisturb", 1, ""}), "pending");
        EXPECT_EQ(store.fetchEvent()->id, other) << "another room goes on meanwhile";
        store.completeEvent(other, {Delivery::kConfirmed, "VIPDoNotDisturb", 2, ""});
        clock.stepped += step.step;
        clock.steady += 4999ms;
        EXPECT_FALSE(store.fetchEvent()) << "neither the retry nor the room's next event before 5 s";
        clock.steady += 1ms;
        auto again = store.fetchEvent();
        ASSERT_TRUE(again) << "the retry is due 5 s after its attempt";
        EXPECT_EQ(again->id, retried);
        EXPECT_EQ(again->attempts, 2);
        store.completeEvent(retried, {Delivery::kConfirmed, "VIPDoNotDisturb", 3, ""});
        auto next = store.fetchEvent();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->id, later);
    }
}

TEST_F(StoreTest, ARetryLeftWaitingByAnEndedDaemonWaitsItsDelayFromTheNextStart) {
    using namespace std::chrono_literals;
    int64_t id = queue("53", "101");
    ASSERT_TRUE(store_.fetchEvent());
    store_.completeEvent(id, {Delivery::kNoAnswer, "VIPDoNotDisturb", 1, ""});
    QueueClock clock;
    Store next(path_);
    next.setTime(clock.seam());
    EXPECT_FALSE(next.fetchEvent());
    clock.steady += 4999ms;
    EXPECT_FALSE(next.fetchEvent());
    clock.steady += 1ms;
    EXPECT_EQ(next.fetchEvent()->id, id);
}

TEST(StoreMigration, AnEarlierFilesRetryTimesBecomeWaitsAndItsChargesStay) {
    testing::TempDir dir;
    // The first release's file, with a retry written as a local time an hour ahead (as after a step of the wall
    // clock back) and an event queued behind it.
    {
        Database fresh(dir / "v1.db");
        fresh.exec(testing::readFile(std::string(ROOMLINK_SOURCE_DIR) + "/packaging/tests/schema-v1.sql").c_str());
        fresh.exec("INSERT INTO events(id, code, room, state, attempts, not_before, queued_at) "
                   "VALUES (3, '53', '101', 'pending', 2, '2099-01-01 00:00:00', '2026-12-22 07:00:00'),"
                   "(4, '53', '101', 'pending', 0, '', '2026-12-22 07:00:01')");
    }
    Store store(dir / "v1.db");
    EXPECT_EQ(store.schemaVersion(), kSchemaVersion);
    Event e = *store.event(3);
    EXPECT_EQ(e.state, "pending");
    EXPECT_EQ(e.retryWaitMs, 10000) << "the wait of the second attempt, not a wall-clock time";
    EXPECT_EQ(store.event(1)->retryWaitMs, 0);
    EXPECT_EQ(store.event(4)->retryWaitMs, 0);
    {
        Statement gone = store.database().prepare("SELECT count(*) FROM pragma_table_info('events') WHERE name = 'not_before'");
        gone.step();
        EXPECT_EQ(gone.integer(0), 0);
    }
    auto rows = store.charges();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].durationSeconds, 3725);
    EXPECT_EQ(rows[0].cost, 14.7);
    EXPECT_EQ(rows[1].durationSeconds, 142);
    // The migrated charges are still the feed's, and a repeat of one is still a repeat.
    Statement feed = store.database().prepare("SELECT count(*) FROM postings WHERE kind = 'charge'");
    feed.step();
    EXPECT_EQ(feed.integer(0), 2);
    EXPECT_FALSE(store.postCharge({"101", "0123456789", "2026-12-21 08:00:00", 3725, 14.7, ""}));
    EXPECT_TRUE(store.postCharge({"101", "0123456789", "2026-12-21 09:00:00", 60, 1.5, ""}));
    feed.reset();
    feed.step();
    EXPECT_EQ(feed.integer(0), 3) << "the feed's trigger is on the rebuilt table";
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

TEST_F(StoreTest, TheGuestsOfOneRoomAreReadByItsIndexAlone) {
    for (int64_t id = 1; id <= 300; ++id)
        store_.saveGuest({id, std::to_string(100 + id % 50), std::to_string(id), "G", "", "", "", "", id, true, id % 3 != 0});
    // Every row a statement steps over in a full scan of a table is counted by SQLite for that statement.
    int64_t scanned = 0;
    sqlite3_trace_v2(store_.database().handle(), SQLITE_TRACE_PROFILE, [](unsigned, void *context, void *statement, void *) {
        *static_cast<int64_t *>(context) += sqlite3_stmt_status(static_cast<sqlite3_stmt *>(statement), SQLITE_STMTSTATUS_FULLSCAN_STEP, 0);
        return 0;
    }, &scanned);
    std::vector<Guest> here = store_.guestsInRoom("105");
    std::vector<int64_t> ids;
    for (const Guest &g : here) ids.push_back(g.guestId);
    EXPECT_EQ(ids, (std::vector<int64_t>{5, 55, 155, 205}));  // in house only (not 105 or 255), by id
    EXPECT_TRUE(store_.guestsInRoom("999").empty());
    EXPECT_EQ(scanned, 0);
    store_.guestsInHouse();
    EXPECT_GT(scanned, 0);  // the counter does count a scan
    sqlite3_trace_v2(store_.database().handle(), 0, nullptr, nullptr);
}

TEST_F(StoreTest, AKeptStatementLeavesNoReadOpenThatWouldHideAnotherConnectionsCommit) {
    store_.saveGuest({1, "101", "1", "Ana", "", "", "", "", 1, true, true});
    store_.saveGuest({2, "101", "2", "Ivo", "", "", "", "", 2, true, true});
    // Each of these steps to its first row only, and their statements stay prepared afterwards.
    ASSERT_TRUE(store_.guestInRoom("101", 0));
    ASSERT_TRUE(store_.guestByNumber("1"));
    EXPECT_FALSE(store_.changedElsewhere());
    {
        Store other(path_);
        other.saveGuest({3, "101", "3", "Eva", "", "", "", "", 3, true, true});
    }
    EXPECT_TRUE(store_.changedElsewhere());
    EXPECT_FALSE(store_.changedElsewhere());  // said once
    EXPECT_EQ(store_.guestInRoom("101", 0)->firstName, "Eva");
    EXPECT_EQ(store_.guestsInRoom("101").size(), 3u);
}

// Counts the syncs of every file that SQLite opens through the default file system while it is installed.
class SyncCounter {
public:
    SyncCounter() {
        real_ = sqlite3_vfs_find(nullptr);
        vfs_ = *real_;
        vfs_.zName = "sync-counter";
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
        vfs_.pAppData = this;
        vfs_.xOpen = &open;
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~SyncCounter() {
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(real_, 1);
    }
    int take() { return std::exchange(syncs_, 0); }

private:
    struct File {
        sqlite3_file base;
        sqlite3_file *real;
        SyncCounter *counter;
    };
    static sqlite3_file *real(sqlite3_file *f) { return reinterpret_cast<File *>(f)->real; }
    static int open(sqlite3_vfs *vfs, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags) {
        auto *self = static_cast<SyncCounter *>(vfs->pAppData);
        auto *f = reinterpret_cast<File *>(file);
        f->real = reinterpret_cast<sqlite3_file *>(f + 1);
        f->counter = self;
        int rc = self->real_->xOpen(self->real_, name, f->real, flags, outFlags);
        if (f->real->pMethods == nullptr) {
            f->base.pMethods = nullptr;
            return rc;
        }
        self->methods_ = *f->real->pMethods;
        self->methods_.xSync = [](sqlite3_file *x, int flags) {
            ++reinterpret_cast<File *>(x)->counter->syncs_;
            return real(x)->pMethods->xSync(real(x), flags);
        };
        self->methods_.xClose = [](sqlite3_file *x) { return real(x)->pMethods->xClose(real(x)); };
        self->methods_.xRead = [](sqlite3_file *x, void *b, int n, sqlite3_int64 o) { return real(x)->pMethods->xRead(real(x), b, n, o); };
        self->methods_.xWrite = [](sqlite3_file *x, const void *b, int n, sqlite3_int64 o) { return real(x)->pMethods->xWrite(real(x), b, n, o); };
        self->methods_.xTruncate = [](sqlite3_file *x, sqlite3_int64 n) { return real(x)->pMethods->xTruncate(real(x), n); };
        self->methods_.xFileSize = [](sqlite3_file *x, sqlite3_int64 *n) { return real(x)->pMethods->xFileSize(real(x), n); };
        self->methods_.xLock = [](sqlite3_file *x, int l) { return real(x)->pMethods->xLock(real(x), l); };
        self->methods_.xUnlock = [](sqlite3_file *x, int l) { return real(x)->pMethods->xUnlock(real(x), l); };
        self->methods_.xCheckReservedLock = [](sqlite3_file *x, int *r) { return real(x)->pMethods->xCheckReservedLock(real(x), r); };
        self->methods_.xFileControl = [](sqlite3_file *x, int op, void *a) { return real(x)->pMethods->xFileControl(real(x), op, a); };
        self->methods_.xSectorSize = [](sqlite3_file *x) { return real(x)->pMethods->xSectorSize(real(x)); };
        self->methods_.xDeviceCharacteristics = [](sqlite3_file *x) { return real(x)->pMethods->xDeviceCharacteristics(real(x)); };
        self->methods_.xShmMap = [](sqlite3_file *x, int r, int s, int e, void volatile **p) { return real(x)->pMethods->xShmMap(real(x), r, s, e, p); };
        self->methods_.xShmLock = [](sqlite3_file *x, int o, int n, int f2) { return real(x)->pMethods->xShmLock(real(x), o, n, f2); };
        self->methods_.xShmBarrier = [](sqlite3_file *x) { real(x)->pMethods->xShmBarrier(real(x)); };
        self->methods_.xShmUnmap = [](sqlite3_file *x, int d) { return real(x)->pMethods->xShmUnmap(real(x), d); };
        self->methods_.xFetch = [](sqlite3_file *x, sqlite3_int64 o, int n, void **p) { return real(x)->pMethods->xFetch(real(x), o, n, p); };
        self->methods_.xUnfetch = [](sqlite3_file *x, sqlite3_int64 o, void *p) { return real(x)->pMethods->xUnfetch(real(x), o, p); };
        f->base.pMethods = &self->methods_;
        return rc;
    }

    sqlite3_vfs *real_ = nullptr;
    sqlite3_vfs vfs_{};
    sqlite3_io_methods methods_{};
    int syncs_ = 0;
};

TEST(StoreDurability, PostingsAndEventsAreSyncedAtTheirCommitWhileTheLogAndTheDaemonsOwnMarksAreNot) {
    TempDir dir;
    SyncCounter counter;
    Store store(dir / "hotel.db");
    store.saveGuest({1, "101", "1", "Ana", "", "", "", "", 1, true, true});
    counter.take();
    struct Write {
        const char *what;
        std::function<void()> write;
        bool synced;
    };
    Event e;
    e.code = "53";
    e.room = "101";
    const Write writes[] = {
        {"a log line", [&] { store.writeLog("2026-12-24 02:00:00", "Primljen je ACK"); }, false},
        {"a state row", [&] { store.setState("link", "up"); }, false},
        {"a state counter", [&] { store.addToState("timeouts", 1); }, false},
        {"an event queued", [&] { store.queueEvent(e); }, true},
        {"an event fetched (in flight is queued again at a start anyway)", [&] { ASSERT_TRUE(store.fetchEvent()); }, false},
        {"a log line inside a transaction", [&] {
             Transaction t(store.database());
             store.writeLog("2026-12-24 02:00:01", "Poslano je");
             t.commit();
         }, true},
        {"an event completed", [&] { store.completeEvent(1, {Delivery::kConfirmed, "VIPDoNotDisturb", 1, ""}); }, true},
        {"a call charge", [&] { store.postCharge({"101", "0123", "2026-12-24 01:59:00", 60, 1.5, ""}); }, true},
        {"a wake-up report", [&] { store.postWakeUp({"14", "101", "2026-12-24 06:30:00", "ANSWERED", "2026-12-24 06:30:05"}); }, true},
        {"a room status", [&] { store.postRoomStatus({"101", "2", "2026-12-24 02:00:00"}); }, true},
    };
    for (const Write &w : writes) {
        SCOPED_TRACE(w.what);
        w.write();
        if (w.synced) EXPECT_GT(counter.take(), 0);
        else EXPECT_EQ(counter.take(), 0);
    }
    // And the connection is back at full durability after each of the others.
    Statement s = store.database().prepare("PRAGMA synchronous");
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.integer(0), 2);
}

TEST_F(StoreTest, DeferredLogLinesGoInWithTheNextPostingOrEventOrWhenFlushed) {
    store_.setLogDeferred(true);
    Store reader(path_);
    auto seen = [&] { return reader.log(100).size(); };
    store_.writeLog("2026-12-24 02:00:00", "Primljena je poruka VIPPhoneChargePosting");
    store_.writeLog("2026-12-24 02:00:00", "Razgovor 101");
    EXPECT_EQ(seen(), 0u);
    store_.postCharge({"101", "0123", "2026-12-24 01:59:00", 60, 1.5, ""});
    EXPECT_EQ(seen(), 2u);  // in the charge's own commit
    store_.writeLog("2026-12-24 02:00:01", "Poslano je");
    int64_t id = queue("53", "101");
    ASSERT_TRUE(store_.fetchEvent());
    store_.completeEvent(id, {Delivery::kConfirmed, "VIPDoNotDisturb", 1, ""});
    EXPECT_EQ(seen(), 3u);
    store_.writeLog("2026-12-24 02:00:02", "Primljen je ACK");
    store_.flushLog();
    EXPECT_EQ(seen(), 4u);
    store_.writeLog("2026-12-24 02:00:03", "last");
    EXPECT_EQ(store_.log(100).back().text, "last");  // the writer's own view has them at once
    std::vector<std::string> order;
    for (const LogRow &row : reader.log(100)) order.push_back(row.text);
    EXPECT_EQ(order, (std::vector<std::string>{"Primljena je poruka VIPPhoneChargePosting", "Razgovor 101", "Poslano je", "Primljen je ACK", "last"}));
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

// A daemon starting while a command makes the file: each of them opens a new file at the same moment, and every open
// must succeed with the file in WAL mode and the schema current, not fail with "database is locked".
TEST(StoreOpen, ConnectionsOpeningANewFileTogetherAllSucceed) {
    TempDir dir;
    constexpr int kRounds = 40, kConnections = 6;
    std::atomic<int> failures{0};
    std::string firstFailure;
    for (int round = 0; round < kRounds; ++round) {
        std::string path = dir / ("hotel" + std::to_string(round) + ".db");
        std::atomic<bool> go{false};
        std::vector<std::thread> openers;
        for (int i = 0; i < kConnections; ++i)
            openers.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                try {
                    Store store(path);
                    if (store.schemaVersion() != kSchemaVersion) ++failures;
                } catch (const std::exception &e) {
                    if (failures++ == 0) firstFailure = e.what();
                }
            });
        go = true;
        for (auto &t : openers) t.join();
    }
    EXPECT_EQ(failures.load(), 0) << firstFailure;
}

}  // namespace
}  // namespace roomlink::host
