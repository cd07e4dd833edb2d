// The daemon's hold on its database and what status learns of it, in process on a real store: postings while the
// file is deleted or replaced, a storage fault that the record beside the database cannot hold, how often a fault
// costs a write, and a daemon whose last pass is too old. Time runs on a test clock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <memory>

#include "cli/views.h"
#include "daemon/host_ops.h"
#include "support/processes.h"

namespace roomlink::host {
namespace {

using namespace std::chrono_literals;

struct TestTime {
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
    SteadyTime seam() {
        SteadyTime t;
        t.now = [this] { return now; };
        t.sleep = [this](std::chrono::milliseconds d) { now += d; };
        return t;
    }
};

// What a running daemon holds of one database: its store, its session, its runtime record.
struct Daemon {
    explicit Daemon(const std::string &path, TestTime &time, bool healthFile = true) : path(path), store(path) {
        store.setLogDeferred(true);
        session.setTime(time.seam());
        std::string error;
        EXPECT_EQ(runtime.open(path, 30, error), RuntimeRecord::kOpened) << error;
        session.setRuntimeRecord(&runtime);
        if (healthFile) {
            EXPECT_TRUE(session.health().open(healthPath(path), error)) << error;
        }
        EXPECT_TRUE(session.watchFile(path, error)) << error;
        store.setState("pid", std::to_string(getpid()));
        store.setState("link", "up");
        session.everySecond();
    }
    int32_t charge(const std::string &digits) {
        const HostCallbacks &cb = session.callbacks();
        HostDateTime posted = rlDateTimeFromParts(2026, 12, 24, 10, 15, 30);
        HostTimeSpan duration = rlTimeSpanFromParts(0, 0, 1, 0);
        return cb.hostPostCharge(cb.hostContext, 105, &posted, &posted, &duration, "101", 0, 1.25, digits.c_str());
    }
    StatusFacts status() { return readStatusFacts(store, 20, 60); }

    std::string path;
    Store store;
    Credentials credentials;
    std::atomic<bool> stop{false};
    RuntimeRecord runtime;
    HostSession session{store, nullptr, credentials, stop};
};

class StorageHealthTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mkdir((dir_ / "run").c_str(), 0700), 0);
        setenv("ROOMLINK_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
        char real[PATH_MAX];
        ASSERT_NE(realpath(dir_.path().c_str(), real), nullptr);
        db_ = std::string(real) + "/hotel.db";
    }
    void TearDown() override { unsetenv("ROOMLINK_RUNTIME_DIR"); }
    void readOnly(Daemon &d, bool on) { d.store.database().exec(on ? "PRAGMA query_only=ON" : "PRAGMA query_only=OFF"); }

    testing::TempDir dir_;
    std::string db_;
    TestTime time_;
};

TEST_F(StorageHealthTest, APostingIsAcknowledgedOnlyWhileThePathStillNamesTheDatabaseFile) {
    struct Change {
        const char *name;
        std::vector<std::string> unlinked;  // suffixes of the database's path
        bool replaced;                      // another database moved onto the path
        const char *reason;
    };
    const Change changes[] = {
        {"deleted", {"", "-wal", "-shm"}, false, "was deleted"},
        {"log deleted", {"-wal"}, false, "-wal was deleted or replaced"},
        {"shared index deleted", {"-shm"}, false, "-shm was deleted or replaced"},
        {"replaced", {}, true, "was replaced by another file"},
    };
    for (const Change &change : changes) {
        SCOPED_TRACE(change.name);
        for (const char *suffix : {"", "-wal", "-shm", ".health"}) unlink((db_ + suffix).c_str());
        auto d = std::make_unique<Daemon>(db_, time_);
        ASSERT_EQ(d->charge("1"), 0);
        for (const std::string &suffix : change.unlinked) ASSERT_EQ(unlink((db_ + suffix).c_str()), 0) << suffix;
        if (change.replaced) {
            { Store other(dir_ / "other.db"); }
            ASSERT_EQ(rename((dir_ / "other.db").c_str(), db_.c_str()), 0);
        }
        // Refused at once, with no check of the second in between, and from then on.
        EXPECT_LT(d->charge("2"), 0);
        EXPECT_LT(d->charge("3"), 0);
        const StorageFault &fault = d->session.health().fault();
        EXPECT_NE(fault.reason.find(change.reason), std::string::npos) << fault.reason;
        EXPECT_EQ(fault.refused, 2);
        // What status reads, on a database made anew at the path when the old one is gone.
        std::unique_ptr<Store> renewed = access(db_.c_str(), F_OK) == 0 ? nullptr : std::make_unique<Store>(db_);
        StatusFacts facts = renewed ? readStatusFacts(*renewed, 20, 60) : d->status();
        EXPECT_TRUE(facts.running);
        EXPECT_EQ(facts.code, 3);
        EXPECT_NE(facts.storage.reason.find(change.reason), std::string::npos) << facts.storage.reason;
        EXPECT_FALSE(facts.storage.since.empty());
        if (renewed) {
            EXPECT_TRUE(renewed->charges().empty());
        }
    }
}

TEST_F(StorageHealthTest, TheFileIsLookedAtOnceASecondWithoutAPostingAndASecondDaemonOnThePathIsRefused) {
    Daemon d(db_, time_);
    for (const char *suffix : {"", "-wal", "-shm"}) ASSERT_EQ(unlink((db_ + suffix).c_str()), 0);
    Store renewed(db_);  // as `init` makes it
    RuntimeRecord second;
    std::string error;
    EXPECT_EQ(second.open(db_, 30, error), RuntimeRecord::kTaken) << error;

    d.session.everySecond();
    EXPECT_FALSE(d.session.health().fileIsLost()) << "looked at again within the second";
    time_.now += 1s;
    d.session.everySecond();
    EXPECT_TRUE(d.session.health().fileIsLost());
    auto record = readRuntimeRecord(db_);
    ASSERT_TRUE(record);
    EXPECT_NE(record->fault.reason.find("was replaced by another file"), std::string::npos) << record->fault.reason;
    EXPECT_LT(d.charge("1"), 0);

    // A clean stop deletes the record while it holds its lock: the next daemon takes a file of its own.
    std::string path = d.runtime.path();
    d.runtime.stopped();
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_FALSE(readRuntimeRecord(db_));
    RuntimeRecord next;
    EXPECT_EQ(next.open(db_, 30, error), RuntimeRecord::kOpened) << error;
}

TEST_F(StorageHealthTest, AStorageFaultShowsInStatusWhenNothingBesideTheDatabaseCanBeWritten) {
    Daemon d(db_, time_, /*healthFile=*/false);
    EXPECT_EQ(d.status().code, 0);
    readOnly(d, true);
    EXPECT_LT(d.charge("1"), 0);
    StatusFacts facts = d.status();
    EXPECT_EQ(facts.code, 3);
    EXPECT_NE(facts.storage.reason.find("readonly"), std::string::npos) << facts.storage.reason;
    EXPECT_FALSE(facts.storage.since.empty());
    EXPECT_FALSE(statusDocument(facts)["healthy"].get<bool>());
    EXPECT_NE(access(healthPath(db_).c_str(), F_OK), 0);

    readOnly(d, false);
    time_.now += 200ms;
    EXPECT_EQ(d.charge("1"), 0);
    EXPECT_EQ(d.status().code, 0);
}

TEST_F(StorageHealthTest, ARefusalCostsNoWriteOfTheFaultRecordNorATryOfTheDatabaseEachAndNoLogLineIsLost) {
    Daemon d(db_, time_);
    const auto recorded = [&] { return std::make_pair(readStorageFault(healthPath(db_))->refused, readRuntimeRecord(db_)->fault.refused); };
    const HostCallbacks &cb = d.session.callbacks();
    readOnly(d, true);
    EXPECT_LT(d.charge("first"), 0);
    EXPECT_EQ(recorded(), std::make_pair(int64_t{1}, int64_t{1})) << "the start of a fault is written at once";
    for (int i = 0; i < 500; ++i) {
        ASSERT_LT(d.charge("again"), 0);
        cb.hostWriteLog(cb.hostContext, nullptr, ("refused " + std::to_string(i)).c_str());
    }
    EXPECT_EQ(recorded(), std::make_pair(int64_t{1}, int64_t{1})) << "a count is written once a second, not with each refusal";
    time_.now += 1s;
    d.session.everySecond();
    EXPECT_EQ(recorded(), std::make_pair(int64_t{501}, int64_t{501}));
    EXPECT_LT(d.charge("last"), 0);

    // The storage is well again; the posting that comes within the pause after a failed try is refused untried.
    readOnly(d, false);
    EXPECT_LT(d.charge("soon"), 0);
    time_.now += 200ms;
    EXPECT_EQ(d.charge("again"), 0);
    EXPECT_TRUE(readStorageFault(healthPath(db_))->since.empty());
    time_.now += 1s;
    d.session.everySecond();
    EXPECT_EQ(d.store.log(1000).size(), 500u) << "the lines written while the database refused went in after it";
}

TEST_F(StorageHealthTest, StatusCallsTheDaemonNotAnsweringOnceItsLastPassIsOlderThanItsSetting) {
    struct Case {
        double age;
        int hungAfter;
        bool hung;
    };
    const Case cases[] = {{5, 30, false}, {31, 30, true}, {2, 1, true}, {0.2, 1, false}};
    Store store(db_);
    store.setState("pid", std::to_string(getpid()));
    store.setState("link", "up");
    auto live = std::make_unique<RuntimeRecord>();  // holds the record's lock while the cases write what it says
    std::string error;
    ASSERT_EQ(live->open(db_, 30, error), RuntimeRecord::kOpened) << error;
    std::string record = live->path();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.age) + " s of " + std::to_string(c.hungAfter));
        char clock[32];
        snprintf(clock, sizeof clock, "%.3f", monotonicSeconds() - c.age);
        testing::writeFile(record, "pid=" + std::to_string(getpid()) + "\ndb=" + db_ + "\npass_clock=" + clock +
                                       "\npass_at=2027-01-02 10:00:00\nhung_after=" + std::to_string(c.hungAfter) + "\n");
        StatusFacts facts = readStatusFacts(store, 20, 60);
        EXPECT_EQ(facts.hung, c.hung);
        EXPECT_EQ(facts.code, c.hung ? 3 : 0);
        EXPECT_EQ(statusDocument(facts)["daemon"]["answering"].get<bool>(), !c.hung);
        EXPECT_EQ(statusDocument(facts)["daemon"]["last_pass"], "2027-01-02 10:00:00");
    }
    // Left by a daemon that was killed, the record names a live pid (here the test's own) but nobody holds it.
    live.reset();
    EXPECT_FALSE(readRuntimeRecord(db_));
}

}  // namespace
}  // namespace roomlink::host
