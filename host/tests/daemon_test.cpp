// The daemon as a real process against a scripted exchange on a loopback port: delivery and confirmation,
// retries, a SIGKILL between fetch and completion, charges, bills, locator, link drops, and the serial line.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "support/fake_exchange.h"
#include "support/processes.h"

namespace roomlink::host::testing {
namespace {

using namespace std::chrono_literals;

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        config_ = dir_ / "roomlink-host.conf";
        db_ = dir_ / "hotel.db";
        writeFile(config_, "user=hotel\npassword=" + password_ + "\n", 0600);
        ASSERT_EQ(host({"init"}).exitCode, 0);
    }
    void TearDown() override { stopDaemon(); }

    void startDaemon(const std::string &exchange) {
        daemon_ = std::make_unique<Process>(
            std::vector<std::string>{ROOMLINK_HOST_PROGRAM, "--config", config_, "--db", db_, "run", "--exchange", exchange,
                                     "--driver", ROOMLINK_DRIVER_LIBRARY},
            std::vector<std::string>{"NO_COLOR=1"}, dir_ / "daemon.out");
    }
    void startDaemon() { startDaemon("tcp:127.0.0.1:" + std::to_string(exchange_->port())); }

    int stopDaemon() {
        if (!daemon_) return -1;
        int code = daemon_->stop(SIGTERM, 20s);
        daemon_.reset();
        return code;
    }

    Result host(std::vector<std::string> args) {
        std::vector<std::string> argv{ROOMLINK_HOST_PROGRAM, "--config", config_, "--db", db_};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(argv, {"NO_COLOR=1"});
    }

    void checkIn(const std::string &room, const std::string &number, const std::string &first, const std::string &last) {
        Result r = host({"check-in", "--room", room, "--guest-number", number, "--first", first, "--last", last, "--language", "HR"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    std::string statusJson() { return host({"status", "--json"}).out; }
    bool statusHas(const std::string &fragment) { return statusJson().find(fragment) != std::string::npos; }

    PeerMessage last(const std::string &command) {
        for (auto &m : exchange_->received())
            if (m.command == command) found_ = m;
        return found_;
    }

    TempDir dir_;
    std::string config_, db_, password_ = "s3cret-Pa55";
    std::unique_ptr<FakeExchange> exchange_ = std::make_unique<FakeExchange>();
    std::unique_ptr<Process> daemon_;
    PeerMessage found_;
};

TEST_F(DaemonTest, CheckInReachesTheExchangeConfirmedAndTheDaemonLogsOutOnSigterm) {
    checkIn("101", "1733", "Đurđa", "Žagar");
    startDaemon();
    ASSERT_TRUE(exchange_->waitFor("VIPGuestCheckIn", 1, 20s)) << readFile(dir_ / "daemon.out");
    PeerMessage m = last("VIPGuestCheckIn");
    EXPECT_EQ(m.fields["RoomNumber"], "101");
    EXPECT_EQ(m.fields["GuestNumber"], "1733");
    EXPECT_EQ(m.fields["GuestFirstName"], "Djurdja");
    EXPECT_EQ(m.fields["GuestLastName"], "Zagar");
    EXPECT_EQ(m.fields["GuestLanguage"], "HR");
    EXPECT_TRUE(eventually([&] { return statusHas("\"state\":\"done\",\"attempts\":1,\"request\":\"VIPGuestCheckIn\",\"confirmation\":\"confirmed\""); }, 10s))
        << statusJson();
    EXPECT_EQ(stopDaemon(), 0);
    EXPECT_GE(exchange_->count("VIPUnbind"), 1u);
    // The operator's log is UTF-8 and names the guest as the hotel wrote her name.
    EXPECT_NE(host({"log"}).out.find("Prijava za  Đurđa Žagar, za telefon 101"), std::string::npos) << host({"log"}).out;
    EXPECT_EQ(readFile(db_).find(password_), std::string::npos);
    EXPECT_EQ(readFile(dir_ / "daemon.out").find(password_), std::string::npos);
}

TEST_F(DaemonTest, AnUnconfirmedEventIsOfferedAgainUntilTheExchangeConfirmsIt) {
    exchange_->silence("VIPDoNotDisturb");
    checkIn("101", "1733", "Ana", "Horvat");
    ASSERT_EQ(host({"dnd", "--room", "101", "on"}).exitCode, 0);
    startDaemon();
    ASSERT_TRUE(exchange_->waitFor("VIPDoNotDisturb", 1, 20s));
    EXPECT_TRUE(eventually([&] { return statusHas("no acknowledgement, attempt 1 of 3"); }, 20s)) << statusJson();
    exchange_->answerAll();
    ASSERT_TRUE(exchange_->waitFor("VIPDoNotDisturb", 2, 30s)) << statusJson();
    EXPECT_TRUE(eventually([&] { return statusHas("\"state\":\"done\",\"attempts\":2,\"request\":\"VIPDoNotDisturb\",\"confirmation\":\"confirmed\""); }, 10s))
        << statusJson();
}

TEST_F(DaemonTest, AnEventInFlightWhenTheDaemonIsKilledIsDeliveredAfterTheRestart) {
    exchange_->silence("VIPGuestCheckIn");
    checkIn("101", "1733", "Ivo", "Kovač");
    startDaemon();
    ASSERT_TRUE(exchange_->waitFor("VIPGuestCheckIn", 1, 20s));
    ASSERT_TRUE(statusHas("\"state\":\"in-flight\"")) << statusJson();
    daemon_->signal(SIGKILL);
    ASSERT_TRUE(daemon_->wait(5s));
    daemon_.reset();
    exchange_->answerAll();
    startDaemon();
    ASSERT_TRUE(exchange_->waitFor("VIPGuestCheckIn", 2, 20s));
    EXPECT_TRUE(eventually([&] { return statusHas("\"request\":\"VIPGuestCheckIn\",\"confirmation\":\"confirmed\""); }, 10s)) << statusJson();
    EXPECT_EQ(last("VIPGuestCheckIn").fields["GuestLastName"], "Kovac");
}

TEST_F(DaemonTest, ARepeatedCallChargeIsRecordedOnceAndBilledToTheRoom) {
    checkIn("118", "2001", "Marko", "Babić");
    startDaemon();
    ASSERT_TRUE(exchange_->waitFor("VIPGuestCheckIn", 1, 20s));
    std::vector<std::pair<std::string, std::string>> charge{{"RoomNumber", "118"},   {"DialedDigits", "0123456789"},
                                                             {"Duration", "3725"},   {"TotalCost", "14.70"},
                                                             {"PostingDate", "20240402"}, {"PostingTime", "101530"}};
    exchange_->send("VIPPhoneChargePosting", charge);
    exchange_->send("VIPPhoneChargePosting", charge);
    ASSERT_TRUE(exchange_->waitFor("VIPAcknowledgement", 2, 10s));
    ASSERT_TRUE(eventually([&] { return statusHas("\"duplicate_charges\":\"1\""); }, 10s)) << statusJson();
    std::string charges = host({"charges", "--json"}).out;
    EXPECT_EQ(charges,
              "[{\"room\":\"118\",\"digits\":\"0123456789\",\"posted_at\":\"2024-04-02 10:15:30\",\"duration_s\":3725,"
              "\"cost\":14.7,\"recorded_at\":" + charges.substr(charges.find("\"recorded_at\":") + 14));
    EXPECT_EQ(std::count(charges.begin(), charges.end(), '{'), 1);
}

TEST_F(DaemonTest, BillAndLocatorRequestsAreAnsweredFromTheDatabase) {
    checkIn("204", "1733", "Đurđa", "Žagar");
    ASSERT_EQ(host({"bill", "--room", "204", "--item", "Minibar", "--amount", "12.5"}).exitCode, 0);
    ASSERT_EQ(host({"bill", "--room", "204", "--item", "Večera", "--amount", "3.25"}).exitCode, 0);
    startDaemon();
    ASSERT_TRUE(exchange_->waitFor("VIPGuestCheckIn", 1, 20s));
    exchange_->send("VIPGuestLocatorRequest", {{"GuestNumber", "1733"}});
    ASSERT_TRUE(exchange_->waitFor("VIPGuestLocatorReport", 1, 10s));
    EXPECT_EQ(last("VIPGuestLocatorReport").fields["RoomNumber"], "204");
    EXPECT_EQ(last("VIPGuestLocatorReport").fields["AnswerStatus"], "TRUE");
    exchange_->send("VIPGuestBillRequest", {{"RoomNumber", "204"}, {"GuestNumber", "1733"}});
    ASSERT_TRUE(exchange_->waitFor("VIPGuestBillBalance", 1, 20s));
    std::vector<std::pair<std::string, std::string>> items;
    for (auto &m : exchange_->received())
        if (m.command == "VIPGuestBillItem") items.emplace_back(m.fields["ItemDescription"], m.fields["ItemAmount"]);
    EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{{"Minibar", "12.50"}, {"Vecera", "3.25"}}));
    EXPECT_EQ(last("VIPGuestBillBalance").fields["BalanceAmount"], "15.75");
}

TEST_F(DaemonTest, EventsQueuedWhileTheLinkIsDownAreDeliveredAfterTheReconnection) {
    checkIn("101", "1733", "Ana", "Horvat");
    startDaemon();
    ASSERT_TRUE(exchange_->waitFor("VIPGuestCheckIn", 1, 20s));
    exchange_->dropConnection();
    ASSERT_EQ(host({"dnd", "--room", "101", "on"}).exitCode, 0);
    ASSERT_TRUE(eventually([&] { return exchange_->connections() >= 2; }, 20s));
    ASSERT_TRUE(exchange_->waitFor("VIPDoNotDisturb", 1, 30s)) << readFile(dir_ / "daemon.out");
    auto messages = exchange_->received();
    size_t secondBind = 0, dnd = 0;
    for (size_t i = 0, binds = 0; i < messages.size(); ++i) {
        if (messages[i].command == "VIPBind" && ++binds == 2) secondBind = i;
        if (messages[i].command == "VIPDoNotDisturb") dnd = i;
    }
    EXPECT_GT(secondBind, 0u);
    EXPECT_GT(dnd, secondBind);
    EXPECT_TRUE(eventually([&] { return statusHas("\"request\":\"VIPDoNotDisturb\",\"confirmation\":\"confirmed\""); }, 10s)) << statusJson();
    EXPECT_NE(host({"log"}).out.find("Prekinuta je veza sa telefonskom centralom"), std::string::npos);
}

TEST_F(DaemonTest, TheSerialLinkCarriesTheSameConversationThroughAPseudoTerminal) {
    int master = -1, slave = -1;
    char name[256];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    termios t{};
    tcgetattr(master, &t);
    cfmakeraw(&t);
    tcsetattr(master, TCSANOW, &t);
    exchange_ = std::make_unique<FakeExchange>(master);
    checkIn("101", "1733", "Šime", "Čolić");
    startDaemon(std::string("serial:") + name + ":19200");
    close(slave);  // the daemon opens its own
    ASSERT_TRUE(exchange_->waitFor("VIPGuestCheckIn", 1, 20s)) << readFile(dir_ / "daemon.out");
    EXPECT_EQ(last("VIPGuestCheckIn").fields["GuestFirstName"], "Sime");
    EXPECT_EQ(last("VIPGuestCheckIn").fields["GuestLastName"], "Colic");
    EXPECT_TRUE(eventually([&] { return statusHas("\"confirmation\":\"confirmed\""); }, 10s)) << statusJson();
    EXPECT_EQ(stopDaemon(), 0);
    EXPECT_GE(exchange_->count("VIPUnbind"), 1u);
}

TEST_F(DaemonTest, AnUnansweredPollEndsRunAndTheDaemonCallsItAgain) {
    exchange_->silence("VIPLinkStatus");
    startDaemon();
    ASSERT_TRUE(exchange_->waitFor("VIPLinkStatus", 1, 20s));
    // The driver gives up after its wait, logs out and returns; after a back-off the daemon runs it again.
    ASSERT_TRUE(exchange_->waitFor("VIPBind", 2, 30s)) << readFile(dir_ / "daemon.out");
    auto messages = exchange_->received();
    std::vector<std::string> order;
    for (const auto &m : messages) order.push_back(m.command);
    auto poll = std::find(order.begin(), order.end(), "VIPLinkStatus");
    auto unbind = std::find(poll, order.end(), "VIPUnbind");
    EXPECT_NE(unbind, order.end());
    EXPECT_NE(std::find(unbind, order.end(), "VIPBind"), order.end());
    EXPECT_NE(host({"log"}).out.find("Istek vremena za odgovor: Telefonska Centrala se ne odaziva"), std::string::npos);
    EXPECT_TRUE(statusHas("\"timeouts\":\"1\""));
    EXPECT_TRUE(daemon_->running());
}

TEST_F(DaemonTest, ASecondDaemonOnTheSameDatabaseIsRefused) {
    startDaemon();
    ASSERT_TRUE(exchange_->waitFor("VIPBind", 1, 20s));
    Result second = host({"run", "--exchange", "tcp:127.0.0.1:" + std::to_string(exchange_->port()), "--driver", ROOMLINK_DRIVER_LIBRARY});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.err.find("another roomlink-host run serves"), std::string::npos) << second.err;
    EXPECT_EQ(exchange_->connections(), 1);
    EXPECT_EQ(stopDaemon(), 0);
}

// The daemon holds the password once: not in its environment, not in a core dump; and every file it creates is
// for its user alone, whatever the umask it was started with.
TEST_F(DaemonTest, TheDaemonKeepsThePasswordAndItsFilesToItself) {
    writeFile(config_, "user=hotel\n", 0644);
    ASSERT_EQ(unlink(db_.c_str()), 0);
    mode_t before = umask(0);
    daemon_ = std::make_unique<Process>(
        std::vector<std::string>{ROOMLINK_HOST_PROGRAM, "--config", config_, "--db", db_, "run", "--exchange",
                                 "tcp:127.0.0.1:" + std::to_string(exchange_->port()), "--driver", ROOMLINK_DRIVER_LIBRARY},
        std::vector<std::string>{"NO_COLOR=1", "ROOMLINK_PASSWORD=" + password_}, dir_ / "daemon.out");
    umask(before);
    ASSERT_TRUE(exchange_->waitFor("VIPBind", 1, 20s)) << readFile(dir_ / "daemon.out");
    EXPECT_EQ(last("VIPBind").fields["Password"], password_);
    std::string proc = "/proc/" + std::to_string(daemon_->pid());
    std::string environment = readFile(proc + "/environ");
    if (!environment.empty()) {
        EXPECT_EQ(environment.find(password_), std::string::npos);
        EXPECT_NE(environment.find("NO_COLOR=1"), std::string::npos);
    }
    std::string limits = readFile(proc + "/limits");
    EXPECT_NE(limits.find("Max core file size        0                    0"), std::string::npos) << limits;
    ASSERT_TRUE(eventually([&] { return statusHas("\"link\":\"up\""); }, 10s)) << statusJson();
    for (const char *name : {"hotel.db", "hotel.db-wal", "hotel.db-shm"}) {
        struct stat st{};
        ASSERT_EQ(stat((dir_ / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    EXPECT_EQ(stopDaemon(), 0);
}

// A second daemon that names the same database by another path is refused as well: its lock is on the file.
TEST_F(DaemonTest, ASecondDaemonThroughALinkIsRefused) {
    startDaemon();
    ASSERT_TRUE(exchange_->waitFor("VIPBind", 1, 20s));
    ASSERT_EQ(symlink(db_.c_str(), (dir_ / "symbolic.db").c_str()), 0);
    ASSERT_EQ(link(db_.c_str(), (dir_ / "hard.db").c_str()), 0);
    for (const std::string &other : {dir_ / "symbolic.db", dir_ / "hard.db", dir_.path() + "/./hotel.db"}) {
        Result second = runProgram({ROOMLINK_HOST_PROGRAM, "--config", config_, "--db", other, "run", "--exchange",
                                    "tcp:127.0.0.1:" + std::to_string(exchange_->port()), "--driver", ROOMLINK_DRIVER_LIBRARY},
                                   {"NO_COLOR=1"});
        EXPECT_EQ(second.exitCode, 1) << other << ": " << second.err;
        EXPECT_NE(second.err.find("another roomlink-host run serves " + other), std::string::npos) << second.err;
    }
    EXPECT_EQ(exchange_->connections(), 1);
    EXPECT_EQ(stopDaemon(), 0);
    // A database in a directory that does not exist is named as such.
    Result missing = runProgram({ROOMLINK_HOST_PROGRAM, "--config", config_, "--db", dir_ / "gone/hotel.db", "run", "--exchange",
                                 "tcp:127.0.0.1:" + std::to_string(exchange_->port()), "--driver", ROOMLINK_DRIVER_LIBRARY});
    EXPECT_EQ(missing.exitCode, 4);
    EXPECT_NE(missing.err.find("the directory " + (dir_ / "gone") + " does not exist"), std::string::npos) << missing.err;
}

TEST_F(DaemonTest, APasswordInAFileOthersMayReadIsRefusedWithoutShowingIt) {
    writeFile(config_, "user=hotel\npassword=" + password_ + "\n", 0644);
    Result r = host({"run", "--exchange", "tcp:127.0.0.1:" + std::to_string(exchange_->port())});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.err.find("chmod 600"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(password_), std::string::npos);
    EXPECT_EQ(exchange_->connections(), 0);
}

}  // namespace
}  // namespace roomlink::host::testing
