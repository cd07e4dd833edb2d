// The host operations under faults, on a real store and a real loopback link: postings that the database cannot
// take, a cost that is no number, a refused log-in, a stop while bytes keep coming, a frame split across pauses,
// and the log's retention. Waits of the host's own run on a test clock.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "daemon/host_ops.h"
#include "support/fake_exchange.h"
#include "support/processes.h"

namespace roomlink::host {
namespace {

using namespace std::chrono_literals;
using testing::composeMessage;

std::string frame(const std::string &text) { return "\x02" "00" + text + "\x03"; }

// A loopback listener whose first connection is the exchange's side of the session's link.
class Peer {
public:
    Peer() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listener_, 1);
        socklen_t len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Peer() {
        if (fd_ >= 0) close(fd_);
        close(listener_);
    }
    int port() const { return port_; }
    void accept() { fd_ = ::accept(listener_, nullptr, nullptr); }
    void write(const std::string &bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }

private:
    int listener_ = -1, fd_ = -1, port_ = 0;
};

// A clock that moves only when the host sleeps on it.
struct TestTime {
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
    std::chrono::milliseconds slept{0};
    SteadyTime seam() {
        SteadyTime t;
        t.now = [this] { return now; };
        t.sleep = [this](std::chrono::milliseconds d) {
            now += d;
            slept += d;
        };
        return t;
    }
};

class SessionFaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        credentials_.user = "hotel";
        credentials_.password = "lozinka";
        ASSERT_TRUE(link_.connect()) << link_.lastError();
        peer_.accept();
        session_.setTime(time_.seam());
        std::string error;
        ASSERT_TRUE(session_.health().open(dir_ / "hotel.db.health", error)) << error;
    }
    const HostCallbacks &cb() { return session_.callbacks(); }
    void *ctx() { return cb().hostContext; }

    // Reads what the peer wrote until the frame's ETX has been handed to the driver.
    void readFrame() {
        uint8_t b = 0;
        for (int i = 0; i < 100000; ++i) {
            int r = cb().hostReadByte(ctx(), &b);
            if (r == 0 && b == 0x03) return;
            ASSERT_NE(r, Link::kLost);
        }
        FAIL() << "no frame";
    }
    int32_t charge(const std::string &digits, double cost) {
        HostDateTime posted = rlDateTimeFromParts(2026, 12, 24, 10, 15, 30);
        HostTimeSpan duration = rlTimeSpanFromParts(0, 0, 1, 0);
        return cb().hostPostCharge(ctx(), 105, &posted, &posted, &duration, "101", 0, cost, digits.c_str());
    }
    int32_t wakeUp() {
        HostDateTime now = rlDateTimeFromParts(2026, 12, 24, 6, 30, 0);
        return cb().hostPostWakeUp(ctx(), "22", &now, &now, "101", &now, "ANSWERED");
    }
    int32_t roomStatus() {
        HostDateTime now = rlDateTimeFromParts(2026, 12, 24, 6, 30, 0);
        return cb().hostPostRoomStatus(ctx(), "21", &now, &now, "101", "0001", "3");
    }
    std::string state(const std::string &key) { return store_.state(key).value_or(""); }

    testing::TempDir dir_;
    Store store_{dir_ / "hotel.db"};
    Credentials credentials_;
    std::atomic<bool> stop_{false};
    Peer peer_;
    Link link_{parseEndpoint("tcp:127.0.0.1:" + std::to_string(peer_.port()))};
    TestTime time_;
    HostSession session_{store_, &link_, credentials_, stop_};
};

TEST_F(SessionFaultsTest, APostingTheDatabaseCannotTakeIsRefusedAndTheFaultIsRecordedBesideIt) {
    // A lock held past the time-out, and a database that may grow no further (as on a full disk).
    struct Cause {
        const char *name, *reason;
        std::function<void(Database &)> begin, end;
    };
    Database other(dir_ / "hotel.db");
    const Cause causes[] = {
        {"locked", "locked",
         [&](Database &) {
             sqlite3_busy_timeout(store_.database().handle(), 50);
             other.exec("BEGIN EXCLUSIVE");
             other.exec("INSERT INTO log(at, text) VALUES ('2026-12-24 00:00:00', 'held')");
         },
         [&](Database &) { other.exec("COMMIT"); }},
        {"full", "full",
         [&](Database &db) {
             Statement pages = db.prepare("PRAGMA page_count");
             pages.step();
             db.exec(("PRAGMA max_page_count=" + std::to_string(pages.integer(0))).c_str());
         },
         [&](Database &db) { db.exec("PRAGMA max_page_count=1000000"); }},
    };
    int n = 0;
    int64_t refusedInAll = 0;
    size_t wakeUpsTaken = 0;
    for (const Cause &cause : causes) {
        SCOPED_TRACE(cause.name);
        ASSERT_EQ(charge("before-" + std::to_string(n++), 1.5), 0);
        cause.begin(store_.database());
        // A full database takes rows while its pages have room, the smaller ones longest; then it refuses them all.
        int sent = 0;
        while (sent < 20000 && charge(std::string(cause.name) + std::to_string(sent), 2.25) == 0) ++sent;
        while (wakeUpsTaken < 20000 && wakeUp() == 0) ++wakeUpsTaken;
        for (int k = 0; k < 20000 && roomStatus() == 0; ++k) {
        }
        int64_t before = session_.health().fault().refused;
        EXPECT_LT(charge(std::string(cause.name) + std::to_string(sent), 2.25), 0);
        EXPECT_LT(wakeUp(), 0);
        EXPECT_LT(roomStatus(), 0);
        const StorageFault &fault = session_.health().fault();
        EXPECT_FALSE(fault.since.empty());
        EXPECT_NE(fault.reason.find(cause.reason), std::string::npos) << fault.reason;
        EXPECT_EQ(fault.refused, before + 3);
        // What status reads, also while the database takes nothing: the count as it is once a second has passed.
        time_.now += 1s;
        session_.everySecond();
        auto onDisk = readStorageFault(dir_ / "hotel.db.health");
        ASSERT_TRUE(onDisk);
        EXPECT_EQ(onDisk->since, fault.since);
        EXPECT_EQ(onDisk->refused, fault.refused);
        refusedInAll += 6;  // the last attempt of each of the three fills, and the three above

        cause.end(store_.database());
        EXPECT_EQ(charge(std::string(cause.name) + std::to_string(sent), 2.25), 0) << "the refused one, sent again";
        EXPECT_EQ(wakeUp(), 0);
        ++wakeUpsTaken;
        EXPECT_TRUE(session_.health().fault().since.empty());
        EXPECT_TRUE(readStorageFault(dir_ / "hotel.db.health")->since.empty());
        EXPECT_EQ(state("postings_refused"), std::to_string(refusedInAll));
        sqlite3_busy_timeout(store_.database().handle(), 10000);
    }
    // Everything acknowledged is there, each once: the refused charge only from its second posting.
    std::set<std::string> digits;
    for (const ChargeRow &c : store_.charges()) EXPECT_TRUE(digits.insert(c.digits).second) << c.digits;
    EXPECT_EQ(store_.wakeUps().size(), wakeUpsTaken);
}

TEST_F(SessionFaultsTest, AChargeWhoseCostIsNoNumberIsKeptAsTheExchangeWroteItAndFlagged) {
    const struct {
        const char *text;
        double read;  // as the driver reads it
    } costs[] = {{"nan", std::nan("")}, {"inf", INFINITY}, {"1e999", INFINITY}, {"-inf", -INFINITY}};
    int i = 0;
    for (const auto &c : costs) {
        SCOPED_TRACE(c.text);
        peer_.write(frame(composeMessage("VIPPhoneChargePosting", 7, {{"RoomNumber", "101"}, {"TotalCost", c.text}})));
        readFrame();
        ASSERT_EQ(charge("0123", c.read), 0);
        // The same posting again is a second call, not a repeat: a cost that is no number equals no other.
        peer_.write(frame(composeMessage("VIPPhoneChargePosting", 8, {{"RoomNumber", "101"}, {"TotalCost", c.text}})));
        readFrame();
        ASSERT_EQ(charge("0123", c.read), 0);
        i += 2;
    }
    auto rows = store_.charges();
    ASSERT_EQ(rows.size(), 8u);
    for (size_t k = 0; k < rows.size(); ++k) {
        EXPECT_TRUE(std::isnan(rows[k].cost)) << k;
        EXPECT_EQ(rows[k].costText, costs[k / 2].text);
        EXPECT_EQ(rows[k].flag, "cost is not a number");
    }
    EXPECT_EQ(session_.duplicateCharges(), 0);
}

TEST_F(SessionFaultsTest, AValueOfAChargeThatTheHostCannotHoldIsKeptAsWrittenAndFlaggedNeverAsAnotherNumber) {
    const struct {
        const char *cost, *duration, *date;
        double read;             // the cost as the driver reads it
        int64_t readSeconds;     // the duration as it reaches the host
        bool real;               // whether the posting date and time name a real moment
        const char *flag;
    } cases[] = {
        {"14.70", "3725", "20261224", 14.7, 3725, true, ""},
        {"14,70", "60", "20261224", 14.7, 60, true, ""},
        {"1e400", "60", "20261224", 0, 60, true, "cost is out of range"},
        {"0x1p3", "60", "20261224", 0, 60, true, "cost is not a number"},
        {"12.50", "99999999999", "20261224", 12.5, INT32_MAX, true, "duration is beyond what the driver carries"},
        {"12.50", "90x", "20261224", 12.5, 90, true, "duration is not a number"},
        {"12.50", "60", "20261345", 12.5, 60, false, "posting time is no real moment"},
        // Another impossible date with the same values: another call, not a repeat of the one before.
        {"12.50", "60", "20261346", 12.5, 60, false, "posting time is no real moment"},
        {"1e400", "99999999999", "20261346", 0, INT32_MAX, false,
         "cost is out of range; duration is beyond what the driver carries; posting time is no real moment"},
    };
    int sequence = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.cost) + " " + c.duration + " " + c.date);
        peer_.write(frame(composeMessage("VIPPhoneChargePosting", sequence++,
                                         {{"RoomNumber", "101"}, {"DialedDigits", "0123"}, {"Duration", c.duration}, {"TotalCost", c.cost},
                                          {"PostingDate", c.date}, {"PostingTime", "101530"}})));
        readFrame();
        HostDateTime posted = c.real ? rlDateTimeFromParts(2026, 12, 24, 10, 15, 30) : rlDateTimeFromParts(2026, 13, 45, 10, 15, 30);
        ASSERT_EQ(c.real, posted.status == ROOMLINK_DT_VALID);
        int32_t h = static_cast<int32_t>(c.readSeconds / 3600), m = static_cast<int32_t>(c.readSeconds % 3600 / 60);
        HostTimeSpan span = rlTimeSpanFromParts(0, h, m, static_cast<int32_t>(c.readSeconds % 60));
        ASSERT_EQ(cb().hostPostCharge(ctx(), 105, &posted, &posted, &span, "101", 0, c.read, "0123"), 0);
    }
    auto rows = store_.charges();
    ASSERT_EQ(rows.size(), std::size(cases));
    for (size_t k = 0; k < rows.size(); ++k) {
        const auto &c = cases[k];
        const ChargeRow &row = rows[k];
        SCOPED_TRACE(std::string(c.cost) + " " + c.duration + " " + c.date);
        EXPECT_EQ(row.flag, c.flag);
        bool costHeld = std::string(c.flag).find("cost") == std::string::npos;
        bool durationHeld = std::string(c.flag).find("duration") == std::string::npos;
        if (costHeld) EXPECT_EQ(row.cost, c.read);
        else EXPECT_TRUE(std::isnan(row.cost)) << row.cost << " stored for a cost of " << c.cost;
        EXPECT_EQ(row.costText, costHeld ? "" : c.cost);
        if (durationHeld) EXPECT_EQ(row.durationSeconds, c.readSeconds);
        else EXPECT_FALSE(row.durationSeconds) << *row.durationSeconds << " stored for a duration of " << c.duration;
        EXPECT_EQ(row.durationText, durationHeld ? "" : c.duration);
        EXPECT_EQ(row.postedAt, c.real ? "2026-12-24 10:15:30" : "");
        EXPECT_EQ(row.postedText, c.real ? "" : std::string(c.date) + " 101530");
    }
}

TEST_F(SessionFaultsTest, AnExchangeThatSendsEveryLogInBackIsPacedLikeOneThatRefusesIt) {
    const std::string bind = composeMessage("VIPBind", 0, {{"UserName", "hotel"}, {"Password", "x"}});
    const std::string poll = composeMessage("VIPLinkStatus", 1, {});
    char buffer[256];
    // A log-in that the exchange accepts, then its answer to the first request. The driver logs in again with the
    // credentials it holds: only the first log-in asks for them.
    bool first = true;
    auto session = [&](const std::string &code) {
        auto before = time_.slept;
        if (first) cb().hostGetUserName(ctx(), buffer, 255);
        first = false;
        cb().hostSendMessage(ctx(), bind.data(), static_cast<int32_t>(bind.size()));
        auto waited = time_.slept - before;
        peer_.write(frame(composeMessage("VIPAcknowledgement", 0, {{"Success", "TRUE"}, {"ErrorCode", "0"}, {"ErrorMsg", "OK"}})));
        readFrame();
        cb().hostSendMessage(ctx(), poll.data(), static_cast<int32_t>(poll.size()));
        peer_.write(frame(composeMessage("VIPAcknowledgement", 1,
                                         {{"Success", code == "0" ? "TRUE" : "FALSE"}, {"ErrorCode", code}, {"ErrorMsg", "Not logged in"}})));
        readFrame();
        return waited;
    };
    EXPECT_EQ(session("1"), 0ms);
    const std::chrono::milliseconds expected[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
    for (auto wait : expected) EXPECT_EQ(session("1"), wait);
    // A request answered otherwise: the log-in holds, and the next one (after a link drop, say) waits nothing.
    EXPECT_EQ(session("0"), 60s);
    EXPECT_EQ(session("0"), 0ms);
    EXPECT_EQ(session("5"), 0ms) << "a refusal for another reason says nothing of the log-in";
    EXPECT_EQ(session("1"), 0ms);
    EXPECT_EQ(session("1"), 1s);
}

TEST_F(SessionFaultsTest, AnEventDroppedWhileTheDatabaseTakesNoWriteIsQueuedAgainOnceItDoes) {
    Event e;
    e.code = "53";
    e.room = "101";
    int64_t id = store_.queueEvent(e);
    HostEvent record{};
    record.commandCode = record.roomNumber = record.oldRoomNumber = record.lineStatus = record.messageId = record.reserved84 = rlTextEmpty();
    ASSERT_EQ(cb().hostFetchEvent(ctx(), &record), 0);
    for (HostText *t : {&record.commandCode, &record.roomNumber, &record.oldRoomNumber, &record.lineStatus, &record.messageId})
        rlTextRelease(t);
    // Run returns with the event in flight (a stop, an unanswered poll) while another holds the write lock.
    Database other(dir_ / "hotel.db");
    sqlite3_busy_timeout(store_.database().handle(), 0);
    other.exec("BEGIN IMMEDIATE");
    EXPECT_NO_THROW(session_.afterRun());
    EXPECT_EQ(cb().hostFetchEvent(ctx(), &record), 1) << "nothing can be fetched meanwhile";
    other.exec("COMMIT");
    EXPECT_EQ(store_.event(id)->state, "in-flight");
    ASSERT_EQ(cb().hostFetchEvent(ctx(), &record), 0) << "queued again before the next fetch";
    EXPECT_EQ(record.reserved0, id);
    // A completion that the database cannot take leaves the event in flight: it comes back at the next fetch, not
    // only when Run returns.
    other.exec("BEGIN IMMEDIATE");
    EXPECT_EQ(cb().hostCompleteEvent(ctx(), &record), -1);
    other.exec("COMMIT");
    ASSERT_EQ(cb().hostFetchEvent(ctx(), &record), 0);
    EXPECT_EQ(record.reserved0, id);
    EXPECT_EQ(store_.event(id)->attempts, 3);
    for (HostText *t : {&record.commandCode, &record.roomNumber, &record.oldRoomNumber, &record.lineStatus, &record.messageId})
        rlTextRelease(t);
    sqlite3_busy_timeout(store_.database().handle(), 10000);
}

TEST_F(SessionFaultsTest, ARefusedLogInPacesTheNextAttemptsUntilOneIsAccepted) {
    const std::string bind = composeMessage("VIPBind", 0, {{"UserName", "hotel"}, {"Password", "x"}});
    char buffer[256];
    auto attempt = [&](bool accepted) {
        auto before = time_.slept;
        cb().hostGetUserName(ctx(), buffer, 255);
        auto waited = time_.slept - before;
        cb().hostSendMessage(ctx(), bind.data(), static_cast<int32_t>(bind.size()));
        peer_.write(frame(accepted ? composeMessage("VIPAcknowledgement", 0, {{"Success", "TRUE"}, {"ErrorCode", "0"}, {"ErrorMsg", "OK"}})
                                   : composeMessage("VIPAcknowledgement", 0, {{"Success", "FALSE"}, {"ErrorCode", "3"}, {"ErrorMsg", "Login refused"}})));
        readFrame();
        return waited;
    };
    EXPECT_EQ(attempt(false), 0ms);
    EXPECT_EQ(state("login"), "refused: 3 Login refused");
    std::string since = state("login_refused_since");
    EXPECT_FALSE(since.empty());
    const std::chrono::milliseconds expected[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
    for (auto wait : expected) EXPECT_EQ(attempt(false), wait);
    EXPECT_EQ(state("login_refused_since"), since) << "since the first refusal";
    EXPECT_EQ(state("login_refusals"), "9");
    EXPECT_EQ(attempt(true), 60s);
    EXPECT_EQ(state("login"), "accepted");
    EXPECT_EQ(state("login_refused_since"), "");
    // Accepted: the next refusal starts again from one second.
    EXPECT_EQ(attempt(false), 0ms);
    EXPECT_EQ(attempt(false), 1s);
    EXPECT_EQ(state("logins"), "1");
}

TEST_F(SessionFaultsTest, AStopIsAnsweredWithNoByteWhileBytesKeepComing) {
    peer_.write("\x02" "00" + std::string(60000, 'A'));
    uint8_t b = 0;
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(cb().hostReadByte(ctx(), &b), 0);
    stop_.store(true);
    EXPECT_EQ(cb().hostReadByte(ctx(), &b), 1);
}

TEST_F(SessionFaultsTest, InsideAFrameTheNextByteIsAwaitedLongerThanOutside) {
    session_.setFrameWait(5000ms);
    uint8_t b = 0;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(cb().hostReadByte(ctx(), &b), 1) << "outside a frame: no byte, soon";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms);
    peer_.write("\x02" "00<Vip");
    for (int i = 0; i < 7; ++i) ASSERT_EQ(cb().hostReadByte(ctx(), &b), 0);
    started = std::chrono::steady_clock::now();
    std::thread late([&] {
        std::this_thread::sleep_for(300ms);
        peer_.write("Msg/>\x03");
    });
    EXPECT_EQ(cb().hostReadByte(ctx(), &b), 0) << "the frame's next byte, 300 ms later";
    EXPECT_EQ(b, 'M');
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    late.join();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(cb().hostReadByte(ctx(), &b), 0);
    EXPECT_EQ(b, 0x03);

    // A frame whose rest never comes: after the long wait the driver has lost it, and reads are short again.
    session_.setFrameWait(400ms);
    peer_.write("\x02" "00<Vip");
    for (int i = 0; i < 7; ++i) ASSERT_EQ(cb().hostReadByte(ctx(), &b), 0);
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(cb().hostReadByte(ctx(), &b), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 350ms);
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(cb().hostReadByte(ctx(), &b), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 300ms);
}

TEST_F(SessionFaultsTest, TheLogKeepsItsRetentionHourByHour) {
    session_.setLogRetention(90);
    HostDateTime now = localNow();
    store_.writeLog("2020-01-01 00:00:00", "old");
    store_.writeLog(localTimeText(-89 * 86400), "recent");
    cb().hostWriteLog(ctx(), &now, "first line of the daemon");
    auto texts = [&] {
        std::vector<std::string> out;
        for (const LogRow &r : store_.log(100)) out.push_back(r.text);
        return out;
    };
    EXPECT_EQ(texts(), (std::vector<std::string>{"recent", "first line of the daemon"}));
    store_.writeLog("2020-01-02 00:00:00", "old again");
    cb().hostWriteLog(ctx(), &now, "within the hour");
    EXPECT_EQ(texts().size(), 4u);
    time_.now += 1h;
    cb().hostWriteLog(ctx(), &now, "an hour later");
    EXPECT_EQ(texts(), (std::vector<std::string>{"recent", "first line of the daemon", "within the hour", "an hour later"}));
}

TEST(ChargesSchema, AChargeOfAnOlderDatabaseKeepsItsCostThroughTheMigration) {
    testing::TempDir dir;
    {
        Database old(dir / "old.db");
        old.exec("CREATE TABLE charges(id INTEGER PRIMARY KEY, room TEXT NOT NULL, digits TEXT NOT NULL, posted_at TEXT NOT NULL, "
                 "duration_s INTEGER NOT NULL, cost REAL NOT NULL, recorded_at TEXT NOT NULL, "
                 "UNIQUE(room, digits, posted_at, duration_s, cost));"
                 "CREATE TABLE log(id INTEGER PRIMARY KEY, at TEXT NOT NULL, text TEXT NOT NULL);"
                 "CREATE TABLE wakeups(id INTEGER PRIMARY KEY, code TEXT NOT NULL, room TEXT NOT NULL, wake_at TEXT NOT NULL, "
                 "status TEXT NOT NULL, reported_at TEXT NOT NULL);"
                 "CREATE TABLE room_status(id INTEGER PRIMARY KEY, room TEXT NOT NULL, status TEXT NOT NULL, reported_at TEXT NOT NULL);"
                 "CREATE TABLE bill_items(id INTEGER PRIMARY KEY, account INTEGER NOT NULL, description TEXT NOT NULL, "
                 "amount REAL NOT NULL, posted_at TEXT NOT NULL);"
                 "CREATE TABLE events(id INTEGER PRIMARY KEY, state TEXT NOT NULL DEFAULT 'pending', "
                 "attempts INTEGER NOT NULL DEFAULT 0, not_before TEXT NOT NULL DEFAULT '');"
                 "INSERT INTO room_status VALUES (3, '118', '2', '2024-04-02 10:17:00');"
                 "INSERT INTO charges VALUES (7, '118', '0123', '2024-04-02 10:15:30', 3725, 14.7, '2024-04-02 10:16:00');"
                 "PRAGMA user_version=1;");
    }
    Store store(dir / "old.db");
    EXPECT_EQ(store.schemaVersion(), kSchemaVersion);
    // What was posted before the migration is in the API's feed, in the order it was recorded.
    Statement feed = store.database().prepare("SELECT kind, row_id FROM postings ORDER BY seq");
    ASSERT_TRUE(feed.step());
    EXPECT_EQ(feed.text(0) + " " + std::to_string(feed.integer(1)), "charge 7");
    ASSERT_TRUE(feed.step());
    EXPECT_EQ(feed.text(0) + " " + std::to_string(feed.integer(1)), "room_status 3");
    EXPECT_FALSE(feed.step());
    auto rows = store.charges();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].cost, 14.7);
    EXPECT_EQ(rows[0].flag, "");
    // The same charge again is still a repeat.
    EXPECT_FALSE(store.postCharge({"118", "0123", "2024-04-02 10:15:30", 3725, 14.7, ""}));
}

}  // namespace
}  // namespace roomlink::host
