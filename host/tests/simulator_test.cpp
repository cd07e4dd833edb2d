// The daemon against the real exchange simulator, both as processes on a loopback port: what the exchange's
// journal shows of a check-in, a repeated call charge recorded once, a bill answered from the database, and
// events queued across a dropped connection.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <memory>
#include <sstream>

#include "support/processes.h"

namespace roomlink::host::testing {
namespace {

using namespace std::chrono_literals;

class SimulatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(ROOMLINK_EXCHANGE_PROGRAM).empty()) GTEST_SKIP() << "roomlink-exchange is not part of this build";
        writeFile(dir_ / "host.conf", "user=frontdesk\npassword=" + password_ + "\n", 0600);
        writeFile(dir_ / "exchange.conf", "user=frontdesk\npassword=" + password_ + "\n", 0600);
        ASSERT_EQ(host({"init"}).exitCode, 0);
    }
    void TearDown() override {
        if (daemon_) {
            daemon_->signal(SIGTERM);
            daemon_->wait(20s);
        }
        if (exchange_) {
            exchange_->signal(SIGINT);
            exchange_->wait(10s);
        }
    }

    void startExchange(const std::string &scenario, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{ROOMLINK_EXCHANGE_PROGRAM, "--listen", "127.0.0.1:0", "--port-file", dir_ / "port",
                                      "--config", dir_ / "exchange.conf", "--journal", dir_ / "journal.jsonl"};
        if (!scenario.empty()) {
            writeFile(dir_ / "day.scenario", scenario);
            argv.insert(argv.end(), {"--scenario", dir_ / "day.scenario"});
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        exchange_ = std::make_unique<Process>(argv, std::vector<std::string>{}, dir_ / "exchange.out");
        ASSERT_TRUE(eventually([&] { return !readFile(dir_ / "port").empty(); }, 10s)) << readFile(dir_ / "exchange.out");
        port_ = std::stoi(readFile(dir_ / "port"));
    }

    void startDaemon() {
        daemon_ = std::make_unique<Process>(
            std::vector<std::string>{ROOMLINK_HOST_PROGRAM, "--config", dir_ / "host.conf", "--db", dir_ / "hotel.db", "run",
                                     "--exchange", "tcp:127.0.0.1:" + std::to_string(port_), "--driver", ROOMLINK_DRIVER_LIBRARY},
            std::vector<std::string>{"NO_COLOR=1"}, dir_ / "daemon.out");
    }

    Result host(std::vector<std::string> args) {
        std::vector<std::string> argv{ROOMLINK_HOST_PROGRAM, "--config", dir_ / "host.conf", "--db", dir_ / "hotel.db"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(argv, {"NO_COLOR=1"});
    }

    // Journal lines of messages that the exchange received with the given command.
    std::vector<std::string> journal(const std::string &command) {
        std::vector<std::string> lines;
        std::istringstream in(readFile(dir_ / "journal.jsonl"));
        for (std::string line; std::getline(in, line);)
            if (line.find("\"dir\":\"in\"") != std::string::npos && line.find("\"command\":\"" + command + "\"") != std::string::npos)
                lines.push_back(line);
        return lines;
    }
    bool journalHas(const std::string &command, size_t n = 1) { return journal(command).size() >= n; }
    std::string diagnostics() { return readFile(dir_ / "daemon.out") + "\n--- exchange ---\n" + readFile(dir_ / "exchange.out"); }

    TempDir dir_;
    std::string password_ = "Zvono-7-Kat";
    int port_ = 0;
    std::unique_ptr<Process> exchange_, daemon_;
};

TEST_F(SimulatorTest, ACheckInReachesTheExchangeWithItsFieldsTransliterated) {
    startExchange("");
    ASSERT_EQ(host({"check-in", "--room", "101", "--guest-number", "01733", "--first", "Đurđa", "--last", "Žagar", "--title", "gđa",
                    "--language", "HR", "--origin", "Čakovec", "--share"})
                  .exitCode,
              0);
    startDaemon();
    ASSERT_TRUE(eventually([&] { return journalHas("VIPGuestCheckIn"); }, 20s)) << diagnostics();
    std::string line = journal("VIPGuestCheckIn").front();
    for (const char *field : {"\"RoomNumber\":\"101\"", "\"GuestNumber\":\"1733\"", "\"GuestFirstName\":\"Djurdja\"",
                              "\"GuestLastName\":\"Zagar\"", "\"GuestTitle\":\"gdja\"", "\"GuestLanguage\":\"HR\"",
                              "\"GuestOriginate\":\"Cakovec\"", "\"GuestDisplayName\":\"Djurdja Zagar\"", "\"SwapFlag\":\"FALSE\"",
                              "\"ShareFlag\":\"TRUE\""})
        EXPECT_NE(line.find(field), std::string::npos) << field << " in " << line;
    // The log-in went out with the configured credentials; the journal masks the password.
    ASSERT_TRUE(journalHas("VIPBind"));
    EXPECT_NE(journal("VIPBind").front().find("\"UserName\":\"frontdesk\""), std::string::npos);
    EXPECT_EQ(readFile(dir_ / "journal.jsonl").find(password_), std::string::npos);
    EXPECT_TRUE(eventually([&] { return host({"status", "--json"}).out.find("\"confirmation\":\"confirmed\"") != std::string::npos; }, 10s));
}

TEST_F(SimulatorTest, ACallChargePostedTwiceIsInTheDatabaseOnce) {
    // The exchange's clock stands nearly still, so the repeated posting carries the very same posting time.
    startExchange("@500ms charge 118 0123456789 3725 14.70\n+300ms charge 118 0123456789 3725 14.70\n+300ms charge 118 0123456789 61 1.10\n",
                  {"--clock-start", "2024-04-02 10:15:30", "--clock-speed", "0.001"});
    startDaemon();
    ASSERT_TRUE(eventually([&] { return host({"charges", "--json"}).out.find("\"cost\":1.1,") != std::string::npos; }, 20s)) << diagnostics();
    std::string charges = host({"charges", "--json"}).out;
    EXPECT_EQ(std::count(charges.begin(), charges.end(), '{'), 2) << charges;
    EXPECT_NE(charges.find("{\"room\":\"118\",\"digits\":\"0123456789\",\"posted_at\":\"2024-04-02 10:15:30\",\"duration_s\":3725,\"cost\":14.7,"),
              std::string::npos)
        << charges;
    EXPECT_NE(host({"status", "--json"}).out.find("\"duplicate_charges\":\"1\""), std::string::npos);
}

TEST_F(SimulatorTest, TheExchangesBillRequestIsAnsweredFromTheDatabase) {
    ASSERT_EQ(host({"check-in", "--room", "204", "--guest-number", "1733", "--first", "Đurđa", "--last", "Žagar"}).exitCode, 0);
    ASSERT_EQ(host({"bill", "--room", "204", "--item", "Minibar", "--amount", "12.50"}).exitCode, 0);
    ASSERT_EQ(host({"bill", "--room", "204", "--item", "Večera", "--amount", "38"}).exitCode, 0);
    startExchange("@1s bill 204 1733\n");
    startDaemon();
    ASSERT_TRUE(eventually([&] { return journalHas("VIPGuestBillBalance"); }, 25s)) << diagnostics();
    auto items = journal("VIPGuestBillItem");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_NE(items[0].find("\"ItemDescription\":\"Minibar\""), std::string::npos) << items[0];
    EXPECT_NE(items[1].find("\"ItemDescription\":\"Vecera\""), std::string::npos) << items[1];
    EXPECT_NE(journal("VIPGuestBillBalance").front().find("\"BalanceAmount\":\"50.50\""), std::string::npos);
}

TEST_F(SimulatorTest, EventsQueuedWhileTheExchangeDroppedTheConnectionAreDeliveredAfterTheReconnection) {
    startExchange("@1s drop\n");
    ASSERT_EQ(host({"check-in", "--room", "101", "--guest-number", "1101", "--last", "Prvi"}).exitCode, 0);
    startDaemon();
    ASSERT_TRUE(eventually([&] { return readFile(dir_ / "exchange.out").find("connection closed") != std::string::npos; }, 20s))
        << diagnostics();
    for (const char *room : {"102", "103", "104"})
        ASSERT_EQ(host({"check-in", "--room", room, "--guest-number", std::string("1") + room, "--last", "Drugi"}).exitCode, 0);
    ASSERT_TRUE(eventually([&] { return host({"status", "--json"}).out.find("\"done\":4") != std::string::npos; }, 40s))
        << host({"status"}).out << diagnostics();
    // Delivered on the second connection, after its log-in.
    std::string journalText = readFile(dir_ / "journal.jsonl");
    size_t secondBind = journalText.find("\"command\":\"VIPBind\"", journalText.find("\"command\":\"VIPBind\"") + 1);
    ASSERT_NE(secondBind, std::string::npos) << journalText;
    for (const char *room : {"102", "103", "104"})
        EXPECT_GT(journalText.find(std::string("\"RoomNumber\":\"") + room + "\""), secondBind) << room;
    std::string log = host({"log"}).out;
    EXPECT_NE(log.find("Prekinuta je veza sa telefonskom centralom"), std::string::npos) << log;
    EXPECT_NE(log.find("Ponovo je uspostavljena veza sa telefonskom centralom"), std::string::npos) << log;
}

// Alerts are the database's: one not acknowledged is there for the next daemon, one acknowledged is not.
TEST_F(SimulatorTest, AnAlertNotAcknowledgedIsStillOpenAfterTheDaemonRestarts) {
    startExchange("@1s wakeup-report 204 NOANSWER\n+200ms wakeup-report 205 BUSY\n");
    startDaemon();
    auto openCount = [&] {
        std::string out = host({"alerts", "--json"}).out;
        return std::count(out.begin(), out.end(), '{') - 1;
    };
    ASSERT_TRUE(eventually([&] { return openCount() == 2; }, 20s)) << host({"alerts"}).out << diagnostics();
    std::string open = host({"alerts", "--json"}).out;
    std::string first = open.substr(open.find("\"id\":") + 5);
    first = first.substr(0, first.find(','));
    Result ack = host({"alerts", "ack", first, "--by", "Ana", "--note", "rang 204 from the desk"});
    ASSERT_EQ(ack.exitCode, 0) << ack.err;
    EXPECT_NE(host({"alerts", "ack", first}).exitCode, 0);  // once only
    daemon_->signal(SIGTERM);
    ASSERT_TRUE(daemon_->wait(20s));
    startDaemon();
    ASSERT_TRUE(eventually([&] { return host({"status", "--json"}).out.find("\"link\":\"up\"") != std::string::npos; }, 20s)) << diagnostics();
    open = host({"alerts", "--json"}).out;
    EXPECT_EQ(openCount(), 1) << open;
    EXPECT_NE(open.find("\"subject\":\"205\""), std::string::npos) << open;
    EXPECT_NE(open.find("(the line was busy)"), std::string::npos) << open;
    std::string all = host({"alerts", "--all", "--json"}).out;
    EXPECT_NE(all.find("\"acknowledged_by\":\"Ana\",\"note\":\"rang 204 from the desk\""), std::string::npos) << all;
}

// An exchange whose clock is ten minutes slow wakes every guest ten minutes late: its messages show it.
TEST_F(SimulatorTest, TheExchangesClockOffIsAnAlertUntilItIsRightAgain) {
    const std::string statuses = "@1s room-status 101 1\n+200ms room-status 102 2\n+200ms room-status 103 1\n+200ms charge 101 0123 60 1.00\n";
    startExchange(statuses, {"--clock-offset", "-10"});
    startDaemon();
    auto clockAlert = [&](const char *state) {
        std::string out = host({"alerts", "--all", "--json"}).out;
        return out.find("\"kind\":\"clock\"") != std::string::npos && out.find(std::string("\"state\":\"") + state + "\"") != std::string::npos;
    };
    ASSERT_TRUE(eventually([&] { return clockAlert("open"); }, 20s)) << host({"alerts", "--all"}).out << diagnostics();
    EXPECT_NE(host({"alerts", "--json"}).out.find("the exchange's clock is 10 minutes slow"), std::string::npos) << host({"alerts"}).out;
    std::string status = host({"status"}).out;
    EXPECT_NE(status.find("the exchange's clock is 10 minutes slow"), std::string::npos) << status;
    // The same exchange with its clock set right.
    exchange_->signal(SIGINT);
    ASSERT_TRUE(exchange_->wait(10s));
    startExchange(statuses, {"--listen", "127.0.0.1:" + std::to_string(port_)});
    ASSERT_TRUE(eventually([&] { return clockAlert("cleared"); }, 40s)) << host({"alerts", "--all"}).out << diagnostics();
    EXPECT_EQ(host({"alerts", "--json"}).out.find("\"kind\":\"clock\""), std::string::npos);
}

}  // namespace
}  // namespace roomlink::host::testing
