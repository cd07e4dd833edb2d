// A full disk under a load of call charges, daemon and exchange simulator as processes: the database lives on a
// small tmpfs that the test fills in the middle of the load and empties again. Every charge that the exchange saw
// acknowledged must be in the database, and every one refused meanwhile must have been sent again.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "store/store.h"
#include "support/processes.h"

namespace roomlink::host::testing {
namespace {

using namespace std::chrono_literals;

class DiskFullTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(ROOMLINK_EXCHANGE_PROGRAM).empty()) GTEST_SKIP() << "roomlink-exchange is not part of this build";
        disk_ = dir_ / "disk";
        ASSERT_EQ(mkdir(disk_.c_str(), 0700), 0);
        if (mount("tmpfs", disk_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0700") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs for the full disk (" << strerror(errno) << "); this test needs root";
        mounted_ = true;
        writeFile(dir_ / "host.conf", "user=frontdesk\npassword=Zvono-7-Kat\n", 0600);
        writeFile(dir_ / "exchange.conf", "user=frontdesk\npassword=Zvono-7-Kat\n", 0600);
        ASSERT_EQ(host({"init"}).exitCode, 0);
    }
    void TearDown() override {
        for (auto *p : {&daemon_, &exchange_})
            if (*p) {
                (*p)->signal(SIGKILL);
                (*p)->wait(5s);
            }
        if (mounted_) umount2(disk_.c_str(), MNT_DETACH);
    }
    Result host(std::vector<std::string> args) {
        std::vector<std::string> argv{ROOMLINK_HOST_PROGRAM, "--config", dir_ / "host.conf", "--db", disk_ + "/hotel.db"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(argv, {"NO_COLOR=1"});
    }
    // Writes a file until the disk takes no more.
    void fill() {
        int fd = open((disk_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ASSERT_GE(fd, 0);
        std::string block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        close(fd);
    }
    void empty() { ASSERT_EQ(unlink((disk_ + "/filler").c_str()), 0); }
    std::set<std::string> storedDigits() {
        std::set<std::string> out;
        std::string charges = host({"charges", "--json"}).out;
        for (size_t at = charges.find("\"digits\":\""); at != std::string::npos; at = charges.find("\"digits\":\"", at + 1))
            out.insert(charges.substr(at + 10, charges.find('"', at + 10) - at - 10));
        return out;
    }
    std::string diagnostics() { return readFile(dir_ / "daemon.out") + "\n--- exchange ---\n" + readFile(dir_ / "exchange.out"); }

    TempDir dir_;
    std::string disk_;
    bool mounted_ = false;
    std::unique_ptr<Process> exchange_, daemon_;
};

TEST_F(DiskFullTest, EveryAcknowledgedChargeIsStoredAndEveryRefusedOneIsSentAgain) {
    constexpr size_t kCharges = 600;  // 100 a second for 6 s
    exchange_ = std::make_unique<Process>(
        std::vector<std::string>{ROOMLINK_EXCHANGE_PROGRAM, "--listen", "127.0.0.1:0", "--port-file", dir_ / "port", "--config",
                                 dir_ / "exchange.conf", "--journal", dir_ / "journal.jsonl", "--load", "100", "--load-duration", "6",
                                 "--load-kind", "charge"},
        std::vector<std::string>{}, dir_ / "exchange.out");
    ASSERT_TRUE(eventually([&] { return !readFile(dir_ / "port").empty(); }, 10s)) << readFile(dir_ / "exchange.out");
    daemon_ = std::make_unique<Process>(
        std::vector<std::string>{ROOMLINK_HOST_PROGRAM, "--config", dir_ / "host.conf", "--db", disk_ + "/hotel.db", "run", "--quiet",
                                 "--exchange", "tcp:127.0.0.1:" + readFile(dir_ / "port").substr(0, readFile(dir_ / "port").find('\n')),
                                 "--driver", ROOMLINK_DRIVER_LIBRARY},
        std::vector<std::string>{"NO_COLOR=1"}, dir_ / "daemon.out");

    ASSERT_TRUE(eventually([&] { return storedDigits().size() >= 100; }, 20s)) << diagnostics();
    fill();
    // The fault shows in status, with its start and its count, while the database itself takes nothing.
    ASSERT_TRUE(eventually([&] { return !jsonValue(host({"status", "--json"}).out, "fault_since").empty(); }, 10s))
        << host({"status", "--json"}).out << diagnostics();
    Result status = host({"status"});
    EXPECT_EQ(status.exitCode, 3);
    EXPECT_NE(status.out.find("storage:  refusing postings since "), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("database or disk is full"), std::string::npos) << status.out;
    std::this_thread::sleep_for(1500ms);
    empty();
    ASSERT_TRUE(eventually([&] { return storedDigits().size() >= kCharges; }, 40s)) << storedDigits().size() << "\n" << diagnostics();
    EXPECT_TRUE(eventually([&] { return host({"status"}).exitCode == 0; }, 10s)) << host({"status"}).out;

    // What the exchange saw: each charge sent, each answer to it.
    std::map<std::string, std::string> digitsOf;  // sequence number -> digits of the charge it carried
    std::set<std::string> sent, acknowledged, refused;
    size_t out = 0, refusals = 0;
    std::istringstream journal(readFile(dir_ / "journal.jsonl"));
    std::map<std::string, size_t> lastRefusalAt, lastSendAt;
    size_t lineNumber = 0;
    for (std::string line; std::getline(journal, line); ++lineNumber) {
        std::string command = jsonValue(line, "command"), sequence = jsonValue(line, "sequence");
        if (command == "VIPPhoneChargePosting" && line.find("\"dir\":\"out\"") != std::string::npos) {
            std::string digits = jsonValue(line, "DialedDigits");
            digitsOf[sequence] = digits;
            sent.insert(digits);
            lastSendAt[digits] = lineNumber;
            ++out;
        } else if (command == "VIPAcknowledgement" && line.find("\"dir\":\"in\"") != std::string::npos && digitsOf.count(sequence)) {
            const std::string &digits = digitsOf[sequence];
            if (jsonValue(line, "Success") == "TRUE") {
                acknowledged.insert(digits);
            } else {
                EXPECT_EQ(jsonValue(line, "ErrorCode"), "253") << line;
                refused.insert(digits);
                lastRefusalAt[digits] = lineNumber;
                ++refusals;
            }
        }
    }
    std::set<std::string> stored = storedDigits();
    std::cout << "disk-full run: " << sent.size() << " charges sent (" << out << " messages), " << acknowledged.size()
              << " acknowledged, " << stored.size() << " stored, " << refusals << " refusals of " << refused.size()
              << " charges, " << out - sent.size() << " sent again\n";
    EXPECT_EQ(sent.size(), kCharges);
    EXPECT_GT(refusals, 0u) << "the full disk refused nothing";
    for (const std::string &d : acknowledged) EXPECT_TRUE(stored.count(d)) << d << " acknowledged but not stored";
    for (const auto &[digits, at] : lastRefusalAt) EXPECT_GT(lastSendAt[digits], at) << digits << " refused and never sent again";
    EXPECT_EQ(acknowledged, sent);
    EXPECT_EQ(stored.size(), kCharges);
    EXPECT_EQ(out - sent.size(), refusals);

    // A stop on a full disk still logs out and ends with 0.
    fill();
    daemon_->signal(SIGTERM);
    auto ended = daemon_->wait(10s);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << diagnostics();
    daemon_.reset();
    EXPECT_NE(readFile(dir_ / "journal.jsonl").find("\"command\":\"VIPUnbind\""), std::string::npos);
}

TEST_F(DiskFullTest, AStopWithAnEventInFlightOnAFullDiskEndsWithZeroAndKeepsTheEvent) {
    exchange_ = std::make_unique<Process>(
        std::vector<std::string>{ROOMLINK_EXCHANGE_PROGRAM, "--listen", "127.0.0.1:0", "--port-file", dir_ / "port", "--config",
                                 dir_ / "exchange.conf", "--journal", dir_ / "journal.jsonl", "--no-answer=VIPDoNotDisturb"},
        std::vector<std::string>{}, dir_ / "exchange.out");
    ASSERT_TRUE(eventually([&] { return !readFile(dir_ / "port").empty(); }, 10s)) << readFile(dir_ / "exchange.out");
    daemon_ = std::make_unique<Process>(
        std::vector<std::string>{ROOMLINK_HOST_PROGRAM, "--config", dir_ / "host.conf", "--db", disk_ + "/hotel.db", "run", "--quiet",
                                 "--exchange", "tcp:127.0.0.1:" + readFile(dir_ / "port").substr(0, readFile(dir_ / "port").find('\n')),
                                 "--driver", ROOMLINK_DRIVER_LIBRARY},
        std::vector<std::string>{"NO_COLOR=1"}, dir_ / "daemon.out");
    ASSERT_EQ(host({"check-in", "--room", "101", "--guest-number", "1733", "--first", "Ana", "--last", "Horvat"}).exitCode, 0);
    ASSERT_EQ(host({"dnd", "--room", "101", "on"}).exitCode, 0);
    // The request is out and its answer awaited when the disk fills and the stop comes.
    ASSERT_TRUE(eventually([&] { return readFile(dir_ / "journal.jsonl").find("\"command\":\"VIPDoNotDisturb\"") != std::string::npos; }, 10s))
        << diagnostics();
    fill();
    daemon_->signal(SIGTERM);
    auto ended = daemon_->wait(10s);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << "status " << *ended << "\n" << diagnostics();
    daemon_.reset();
    empty();
    // Not lost: still open, so the next start sends it again.
    Store store(disk_ + "/hotel.db", false);
    std::vector<Event> events = store.events(10);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].code, "53");
    EXPECT_TRUE(events[1].state == "in-flight" || events[1].state == "pending") << events[1].state;
}

}  // namespace
}  // namespace roomlink::host::testing
