// The daemon as a process against a scripted exchange that misbehaves: a byte flood at the stop, frames that
// arrive in pieces, a refused log-in, a cost that is no number, and what status and the exit codes say of it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "diagnostics.h"
#include "store/database.h"
#include "support/fake_exchange.h"
#include "support/processes.h"

namespace roomlink::host::testing {
namespace {

using namespace std::chrono_literals;

int64_t residentKiB(pid_t pid) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return atoll(line.c_str() + 6);
    return -1;
}

class DaemonFaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        config_ = dir_ / "roomlink-host.conf";
        db_ = dir_ / "hotel.db";
        writeFile(config_, "user=hotel\npassword=Zvono-7-Kat\n", 0600);
        ASSERT_EQ(host({"init"}).exitCode, 0);
    }
    void TearDown() override {
        if (daemon_) {
            daemon_->signal(SIGKILL);
            daemon_->wait(5s);
        }
    }
    // Quiet: the daemon's stderr alone goes to daemon.out.
    void startDaemon(const std::string &exchange = {}) {
        daemon_ = std::make_unique<Process>(
            std::vector<std::string>{ROOMLINK_HOST_PROGRAM, "--config", config_, "--db", db_, "run", "--quiet", "--exchange",
                                     exchange.empty() ? "tcp:127.0.0.1:" + std::to_string(exchange_.port()) : exchange, "--driver",
                                     ROOMLINK_DRIVER_LIBRARY},
            std::vector<std::string>{"NO_COLOR=1"}, dir_ / "daemon.out");
    }
    // The exit code, or -1 when the daemon did not end in time or ended by a signal.
    // (A daemon that did not end is kept, for the teardown's SIGKILL.)
    int stopDaemon(int sig, std::chrono::milliseconds limit = 10s) {
        int code = daemon_->stop(sig, limit);
        if (!daemon_->running()) daemon_.reset();
        return code;
    }
    Result host(std::vector<std::string> args) {
        std::vector<std::string> argv{ROOMLINK_HOST_PROGRAM, "--config", config_, "--db", db_};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(argv, {"NO_COLOR=1"});
    }
    std::string out() { return readFile(dir_ / "daemon.out"); }

    TempDir dir_;
    std::string config_, db_;
    FakeExchange exchange_;
    std::unique_ptr<Process> daemon_;
};

TEST_F(DaemonFaultsTest, SigtermEndsTheDaemonWithItsLogOutWhileTheExchangeFloodsIt) {
    startDaemon();
    ASSERT_TRUE(exchange_.waitFor("VIPBind", 1, 20s)) << out();
    ASSERT_TRUE(eventually([&] { return host({"status"}).exitCode == 0; }, 10s)) << host({"status"}).out;
    // A frame that never ends: the driver keeps reading it, and only "no byte" lets it look at the stop. Meanwhile
    // the daemon keeps no more of it than the longest frame that the driver reads whole.
    int64_t before = residentKiB(daemon_->pid());
    exchange_.startFlood();
    std::this_thread::sleep_for(3s);
    int64_t during = residentKiB(daemon_->pid());
    std::cout << "resident before the flood " << before << " KiB, after 3 s of it " << during << " KiB\n";
    // A copy of the whole stream grew by some 17 MiB a second here; bounded, the growth stays a few MiB.
    EXPECT_LT(during - before, 24 * 1024) << "KiB";
    EXPECT_EQ(stopDaemon(SIGTERM), 0) << out();
    exchange_.stopFlood();
    EXPECT_TRUE(exchange_.waitFor("VIPUnbind", 1, 5s));
}

TEST_F(DaemonFaultsTest, SighupEndsTheDaemonLikeSigterm) {
    startDaemon();
    ASSERT_TRUE(exchange_.waitFor("VIPBind", 1, 20s)) << out();
    EXPECT_EQ(stopDaemon(SIGHUP), 0) << out();
    EXPECT_TRUE(exchange_.waitFor("VIPUnbind", 1, 5s));
    EXPECT_EQ(host({"status"}).exitCode, 1);
}

TEST_F(DaemonFaultsTest, AFrameWrittenInPiecesIsAnsweredWhateverThePauseBetweenThem) {
    startDaemon();
    ASSERT_TRUE(exchange_.waitFor("VIPBind", 1, 20s)) << out();
    ASSERT_TRUE(eventually([&] { return host({"status"}).exitCode == 0; }, 10s));
    const std::chrono::milliseconds pauses[] = {0ms, 30ms, 500ms};
    int64_t sequence = 700;
    for (auto pause : pauses) {
        ++sequence;
        std::string digits = "0";
        digits += std::to_string(sequence);  // not "0" + ...: GCC 12 warns of an overlap that is none (-Wrestrict)
        std::string text = composeMessage("VIPPhoneChargePosting", sequence,
                                          {{"RoomNumber", "101"}, {"DialedDigits", digits}, {"Duration", "61"},
                                           {"TotalCost", "1.20"}, {"PostingDate", "20261224"}, {"PostingTime", "101530"}});
        std::string frame = "\x02" "00" + text + "\x03";
        size_t third = frame.size() / 3;
        exchange_.sendRaw(frame.substr(0, third));
        std::this_thread::sleep_for(pause);
        exchange_.sendRaw(frame.substr(third, third));
        std::this_thread::sleep_for(pause);
        exchange_.sendRaw(frame.substr(2 * third));
    }
    ASSERT_TRUE(eventually([&] {
        size_t acks = 0;
        for (const auto &m : exchange_.received()) acks += m.command == "VIPAcknowledgement" && m.sequence > 700;
        return acks >= 3;
    }, 10s)) << out();
    std::vector<int64_t> answered;
    for (const auto &m : exchange_.received())
        if (m.command == "VIPAcknowledgement" && m.sequence > 700) {
            answered.push_back(m.sequence);
            EXPECT_EQ(m.fields.at("Success"), "TRUE");
        }
    EXPECT_EQ(answered, (std::vector<int64_t>{701, 702, 703}));
    std::string charges = host({"charges", "--json"}).out;
    for (const char *digits : {"0701", "0702", "0703"}) EXPECT_NE(charges.find(digits), std::string::npos) << digits << " in " << charges;
}

TEST_F(DaemonFaultsTest, ARefusedLogInIsPacedShownInStatusAndOverOnceAccepted) {
    exchange_.refuseLogIn(3, "Login refused");
    startDaemon();
    ASSERT_TRUE(exchange_.waitFor("VIPBind", 1, 20s)) << out();
    auto firstRefusal = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3500ms);
    // At 0, 1 and 3 s: three attempts, not thousands.
    size_t attempts = exchange_.count("VIPBind");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - firstRefusal).count();
    EXPECT_LE(attempts, 4u) << "in " << seconds << " s";
    EXPECT_GE(attempts, 2u);
    Result status = host({"status"});
    EXPECT_EQ(status.exitCode, 3) << status.out;
    EXPECT_NE(status.out.find("log-in:   refused since "), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("(3 Login refused)"), std::string::npos) << status.out;
    EXPECT_NE(host({"status", "--json"}).out.find("\"login\":\"refused: 3 Login refused\""), std::string::npos);
    // The refusal is told once, not per attempt.
    std::string output = out();
    size_t told = 0;
    for (size_t at = output.find("refuses the log-in"); at != std::string::npos; at = output.find("refuses the log-in", at + 1)) ++told;
    EXPECT_EQ(told, 1u) << output;

    exchange_.acceptLogIn();
    ASSERT_TRUE(eventually([&] { return host({"status"}).exitCode == 0; }, 15s)) << host({"status"}).out << out();
    EXPECT_EQ(host({"status"}).out.find("log-in:"), std::string::npos);
    EXPECT_EQ(stopDaemon(SIGTERM), 0);
}

TEST_F(DaemonFaultsTest, StatusIsAHealthCheckAndItsCountersLastAcrossStarts) {
    // No daemon: 1.
    EXPECT_EQ(host({"status"}).exitCode, 1);
    // A daemon whose link is down: 3, and an event that waits long enough says why.
    startDaemon("tcp:127.0.0.1:1");
    ASSERT_EQ(host({"check-in", "--room", "101", "--guest-number", "1733", "--last", "Horvat"}).exitCode, 0);
    {
        Database db(db_);
        db.exec("UPDATE events SET queued_at = '2026-01-01 08:00:00'");
    }
    ASSERT_EQ(host({"check-in", "--room", "102", "--guest-number", "1734", "--last", "Kovač"}).exitCode, 0);
    ASSERT_TRUE(eventually([&] { return host({"status"}).out.find("running, pid") != std::string::npos; }, 10s)) << out();
    Result down = host({"status"});
    EXPECT_EQ(down.exitCode, 3) << down.out;
    EXPECT_NE(down.out.find("waiting:  1 check-in, room 101, waiting since 2026-01-01 08:00:00: link down"), std::string::npos) << down.out;
    EXPECT_NE(down.out.find("Connection refused"), std::string::npos) << down.out;
    EXPECT_EQ(down.out.find("room 102, waiting"), std::string::npos) << "queued just now: " << down.out;
    EXPECT_EQ(stopDaemon(SIGTERM), 0);

    // Up: 0, with the log-in counted on top of the earlier runs' (a loaded machine may see a run log in more than
    // once); after SIGKILL the record's "up" is not believed.
    long before = 0;
    for (int run = 1; run <= 2; ++run) {
        startDaemon();
        ASSERT_TRUE(eventually([&] { return host({"status"}).exitCode == 0; }, 20s)) << host({"status"}).out << out();
        std::string json = host({"status", "--json"}).out;
        long logins = std::atol(jsonValue(json, "logins").c_str());
        EXPECT_GT(logins, before) << json;
        before = logins;
        EXPECT_EQ(stopDaemon(SIGKILL), -1);
        Result after = host({"status", "--json"});
        EXPECT_EQ(after.exitCode, 1);
        EXPECT_NE(after.out.find("\"running\":false"), std::string::npos);
        EXPECT_NE(after.out.find("\"link\":\"down\""), std::string::npos) << after.out;
    }
}

TEST_F(DaemonFaultsTest, AChargeWhoseCostIsNoNumberIsStoredFlaggedAndAcknowledged) {
    startDaemon();
    ASSERT_TRUE(eventually([&] { return host({"status"}).exitCode == 0; }, 20s)) << out();
    for (int i = 0; i < 2; ++i)
        exchange_.send("VIPPhoneChargePosting", {{"RoomNumber", "118"}, {"DialedDigits", "0123"}, {"Duration", "61"}, {"TotalCost", "nan"},
                                                {"PostingDate", "20261224"}, {"PostingTime", "101530"}});
    ASSERT_TRUE(exchange_.waitFor("VIPAcknowledgement", 2, 10s));
    for (const auto &m : exchange_.received())
        if (m.command == "VIPAcknowledgement") {
            EXPECT_EQ(m.fields.at("Success"), "TRUE");
        }
    std::string charges = host({"charges", "--json"}).out;
    EXPECT_EQ(std::count(charges.begin(), charges.end(), '{'), 2) << charges;
    EXPECT_NE(charges.find("\"cost\":null,"), std::string::npos) << charges;
    EXPECT_NE(charges.find("\"cost_text\":\"nan\",\"flag\":\"cost is not a number\""), std::string::npos) << charges;
    EXPECT_EQ(host({"status", "--json"}).out.find("duplicate_charges"), std::string::npos);
    EXPECT_NE(host({"charges"}).out.find("2 flagged with a cost that is no number"), std::string::npos);
}

// The guide's one table of exit codes names every code the program has, and no other.
TEST(ExitCodes, TheOperatingGuidesTableHasEveryCodeOfTheProgram) {
    std::string guide = readFile(std::string(ROOMLINK_SOURCE_DIR) + "/docs/operating.md");
    size_t section = guide.find("## Exit codes");
    ASSERT_NE(section, std::string::npos);
    std::set<int> documented;
    std::istringstream rows(guide.substr(section, guide.find("\n## ", section + 1) - section));
    for (std::string row; std::getline(rows, row);)
        if (row.size() > 3 && row[0] == '|' && row[1] == ' ' && isdigit(static_cast<unsigned char>(row[2]))) documented.insert(atoi(row.c_str() + 2));
    EXPECT_EQ(documented, (std::set<int>{kExitOk, kExitFailure, kExitUsage, kExitConfig, kExitDatabase, kExitDriver}));
}

}  // namespace
}  // namespace roomlink::host::testing
