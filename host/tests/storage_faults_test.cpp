// The daemon and the exchange simulator as processes while the database's storage fails under them: the file
// deleted, writes failing with EIO or EROFS (a preloaded library fails them on demand), a full disk, and the daemon
// itself frozen. Whatever the fault, nothing is acknowledged that is not stored where the next start reads it, and
// `status` says that the daemon cannot serve.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "support/processes.h"

namespace roomlink::host::testing {
namespace {

using namespace std::chrono_literals;

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The charges that the exchange saw answered, by the journal's lines from `from` on.
struct Answers {
    std::set<std::string> acknowledged, refused;
    size_t positive = 0, negative = 0;
};

class StorageFaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(ROOMLINK_EXCHANGE_PROGRAM).empty()) GTEST_SKIP() << "roomlink-exchange is not part of this build";
        disk_ = dir_ / "disk";
        ASSERT_EQ(mkdir(disk_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir_ / "run").c_str(), 0700), 0);
        writeFile(dir_ / "exchange.conf", "user=frontdesk\npassword=Zvono-7-Kat\n", 0600);
        config("");
    }
    void TearDown() override {
        for (auto *p : {&daemon_, &exchange_})
            if (*p) {
                (*p)->signal(SIGCONT);
                (*p)->signal(SIGKILL);
                (*p)->wait(5s);
            }
        if (mounted_) umount2(disk_.c_str(), MNT_DETACH);
    }
    void config(const std::string &extra) { writeFile(dir_ / "host.conf", "user=frontdesk\npassword=Zvono-7-Kat\n" + extra, 0600); }
    bool mountSmallDisk() {
        if (mount("tmpfs", disk_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0700") != 0) return false;
        return mounted_ = true;
    }
    std::vector<std::string> environment() const { return {"NO_COLOR=1", "ROOMLINK_RUNTIME_DIR=" + dir_ / "run"}; }
    std::vector<std::string> hostArgs(std::vector<std::string> args) const {
        std::vector<std::string> argv{ROOMLINK_HOST_PROGRAM, "--config", dir_ / "host.conf", "--db", disk_ + "/hotel.db"};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    Result host(std::vector<std::string> args, std::chrono::milliseconds timeout = 20s) {
        return runProgram(hostArgs(std::move(args)), environment(), timeout);
    }
    void startExchange(int perSecond, int seconds) {
        std::vector<std::string> argv{ROOMLINK_EXCHANGE_PROGRAM, "--listen", "127.0.0.1:0", "--port-file", dir_ / "port", "--config",
                                      dir_ / "exchange.conf", "--journal", dir_ / "journal.jsonl"};
        if (perSecond > 0)
            argv.insert(argv.end(), {"--load", std::to_string(perSecond), "--load-duration", std::to_string(seconds), "--load-kind", "charge"});
        exchange_ = std::make_unique<Process>(argv, std::vector<std::string>{}, dir_ / "exchange.out");
        ASSERT_TRUE(eventually([&] { return !readFile(dir_ / "port").empty(); }, 10s)) << readFile(dir_ / "exchange.out");
    }
    std::vector<std::string> runArgs() {
        std::string port = readFile(dir_ / "port");
        return {"run", "--quiet", "--exchange", "tcp:127.0.0.1:" + port.substr(0, port.find('\n')), "--driver", ROOMLINK_DRIVER_LIBRARY};
    }
    void startDaemon(std::vector<std::string> extraEnv = {}) {
        std::vector<std::string> env = environment();
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        daemon_ = std::make_unique<Process>(hostArgs(runArgs()), env, dir_ / "daemon.out");
    }
    std::set<std::string> storedDigits() {
        std::set<std::string> out;
        std::string charges = host({"charges", "--json"}).out;
        for (size_t at = charges.find("\"digits\":\""); at != std::string::npos; at = charges.find("\"digits\":\"", at + 1))
            out.insert(charges.substr(at + 10, charges.find('"', at + 10) - at - 10));
        return out;
    }
    std::vector<std::string> journal() {
        std::vector<std::string> lines;
        std::istringstream in(readFile(dir_ / "journal.jsonl"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    Answers answers(size_t from = 0) {
        Answers a;
        std::map<std::string, std::string> digitsOf;  // sequence number -> digits of the charge it carried
        std::vector<std::string> lines = journal();
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string &line = lines[i];
            std::string command = jsonValue(line, "command"), sequence = jsonValue(line, "sequence");
            if (command == "VIPPhoneChargePosting" && line.find("\"dir\":\"out\"") != std::string::npos) {
                digitsOf[sequence] = jsonValue(line, "DialedDigits");
            } else if (i >= from && command == "VIPAcknowledgement" && line.find("\"dir\":\"in\"") != std::string::npos &&
                       digitsOf.count(sequence)) {
                bool positive = jsonValue(line, "Success") == "TRUE";
                (positive ? a.acknowledged : a.refused).insert(digitsOf[sequence]);
                ++(positive ? a.positive : a.negative);
            }
        }
        return a;
    }
    std::string diagnostics() { return readFile(dir_ / "daemon.out") + "\n--- exchange ---\n" + readFile(dir_ / "exchange.out"); }

    TempDir dir_;
    std::string disk_;
    bool mounted_ = false;
    std::unique_ptr<Process> exchange_, daemon_;
};

TEST_F(StorageFaultsTest, ADatabaseDeletedUnderTheDaemonTakesNoAcknowledgedPostingAndItsPathTakesNoSecondDaemon) {
    ASSERT_EQ(host({"init"}).exitCode, 0);
    startExchange(100, 6);
    startDaemon();
    ASSERT_TRUE(eventually([&] { return storedDigits().size() >= 50; }, 20s)) << diagnostics();
    for (const char *suffix : {"", "-wal", "-shm"}) ASSERT_EQ(unlink((disk_ + "/hotel.db" + suffix).c_str()), 0) << suffix;
    // An answer already on its way when the files went may still arrive; none may be given after that.
    std::this_thread::sleep_for(300ms);
    size_t mark = journal().size();

    Result gone = host({"status"});
    EXPECT_EQ(gone.exitCode, 3) << gone.out << gone.err;
    EXPECT_NE(gone.out.find("was deleted"), std::string::npos) << gone.out;
    ASSERT_EQ(host({"init"}).exitCode, 0);
    Result second = host(runArgs(), 5s);
    EXPECT_EQ(second.exitCode, 1) << second.err;
    EXPECT_NE(second.err.find("another roomlink-host run serves"), std::string::npos) << second.err;
    Result renewed = host({"status"});
    EXPECT_EQ(renewed.exitCode, 3) << renewed.out;
    EXPECT_NE(renewed.out.find("storage:  refusing postings since "), std::string::npos) << renewed.out;

    std::this_thread::sleep_for(4s);  // the rest of the load, and a resend of what was refused
    Answers after = answers(mark);
    std::cout << "after the deletion: " << after.positive << " charges acknowledged, " << after.negative << " refused\n";
    EXPECT_EQ(after.positive, 0u) << diagnostics();
    EXPECT_GT(after.negative, 0u) << diagnostics();
    EXPECT_EQ(count(readFile(dir_ / "daemon.out"), "was deleted"), 1u) << diagnostics();
    EXPECT_TRUE(storedDigits().empty()) << "the new file holds what nobody posted to it";
}

TEST_F(StorageFaultsTest, StatusExitsThreeWithTheReasonForEveryKindOfStorageFaultAndZeroOnceItIsOver) {
    struct Fault {
        const char *name;
        int error;  // for the preloaded failure; 0: a real full disk
    };
    const Fault faults[] = {{"EIO", EIO}, {"EROFS", EROFS}, {"ENOSPC", 0}};
    for (const Fault &fault : faults) {
        SCOPED_TRACE(fault.name);
        TearDown();
        daemon_.reset();
        exchange_.reset();
        mounted_ = false;
        for (const char *name : {"hotel.db", "hotel.db-wal", "hotel.db-shm", "hotel.db.health", "filler"}) unlink((disk_ + "/" + name).c_str());
        unlink((dir_ / "journal.jsonl").c_str());
        unlink((dir_ / "port").c_str());
        if (fault.error == 0 && !mountSmallDisk()) {
            std::cout << "ENOSPC left out: no tmpfs for a full disk (" << strerror(errno) << "); it needs root\n";
            continue;
        }
        ASSERT_EQ(host({"init"}).exitCode, 0);
        startExchange(100, 8);
        char real[PATH_MAX];
        ASSERT_NE(realpath(disk_.c_str(), real), nullptr);
        const char *asan = getenv("ASAN_OPTIONS");
        startDaemon({"LD_PRELOAD=" ROOMLINK_WRITE_FAILURE_SHIM, std::string("ROOMLINK_FAIL_PATH=") + real + "/",
                     "ROOMLINK_FAIL_TRIGGER=" + dir_ / "fail", "ROOMLINK_FAIL_ERRNO=" + std::to_string(fault.error),
                     std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"});
        ASSERT_TRUE(eventually([&] { return storedDigits().size() >= 50; }, 20s)) << diagnostics();
        ASSERT_TRUE(eventually([&] { return host({"status"}).exitCode == 0; }, 10s)) << host({"status"}).out;

        int fd = -1;
        if (fault.error != 0) {
            writeFile(dir_ / "fail", "");
        } else {
            fd = open((disk_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ASSERT_GE(fd, 0);
            std::string block(4096, 'x');
            while (write(fd, block.data(), block.size()) > 0) {
            }
            close(fd);
        }
        Result status;
        EXPECT_TRUE(eventually([&] { return (status = host({"status"})).exitCode == 3; }, 10s))
            << "exit code " << status.exitCode << "\n" << status.out << diagnostics();
        EXPECT_NE(status.out.find("storage:  refusing postings since "), std::string::npos) << status.out;
        EXPECT_NE(status.out.find(fault.error != 0 ? "disk I/O error" : "database or disk is full"), std::string::npos) << status.out;
        std::cout << fault.name << ": status exits " << status.exitCode << "\n" << status.out << "\n";

        unlink((dir_ / "fail").c_str());
        unlink((disk_ + "/filler").c_str());
        EXPECT_TRUE(eventually([&] { return host({"status"}).exitCode == 0; }, 20s)) << host({"status"}).out << diagnostics();
        ASSERT_TRUE(eventually([&] { return storedDigits().size() >= 800; }, 30s)) << storedDigits().size() << diagnostics();
        Answers all = answers();
        std::set<std::string> stored = storedDigits();
        EXPECT_GT(all.negative, 0u) << "the fault refused nothing";
        for (const std::string &d : all.acknowledged) EXPECT_TRUE(stored.count(d)) << d << " acknowledged but not stored";
    }
}

TEST_F(StorageFaultsTest, StatusCallsAFrozenDaemonNotAnsweringOnceItsSettingHasPassed) {
    config("status_hung_s=1\n");
    ASSERT_EQ(host({"init"}).exitCode, 0);
    startExchange(0, 0);
    startDaemon();
    ASSERT_TRUE(eventually([&] { return host({"status"}).exitCode == 0; }, 20s)) << host({"status"}).out << diagnostics();
    daemon_->signal(SIGSTOP);
    Result status;
    EXPECT_TRUE(eventually([&] { return (status = host({"status"})).exitCode == 3; }, 10s)) << status.out;
    EXPECT_NE(status.out.find(", not answering since "), std::string::npos) << status.out;
    EXPECT_NE(host({"status", "--json"}).out.find("\"answering\":false"), std::string::npos);
    daemon_->signal(SIGCONT);
    EXPECT_TRUE(eventually([&] { return host({"status"}).exitCode == 0; }, 10s)) << host({"status"}).out;
}

}  // namespace
}  // namespace roomlink::host::testing

namespace roomlink::host::testing {
namespace {

// The daemon ends in the middle of a charge load, and the next start reads every charge that it acknowledged. A
// power cut loses what was written and not synced (a preloaded library undoes it at the cut); SIGKILL loses only
// the process. The acknowledgements that share one sync are what either would lose if one left before it.
TEST_F(StorageFaultsTest, NoChargeAcknowledgedBeforeTheDaemonEndsMidLoadIsLost) {
    struct Ending {
        const char *name;
        bool powerCut;
    };
    const Ending endings[] = {{"power cut", true}, {"SIGKILL", false}};
    for (const Ending &ending : endings) {
        SCOPED_TRACE(ending.name);
        TearDown();
        daemon_.reset();
        exchange_.reset();
        for (const char *name : {"hotel.db", "hotel.db-wal", "hotel.db-shm", "hotel.db.health"}) unlink((disk_ + "/" + name).c_str());
        for (const char *name : {"journal.jsonl", "cut"}) unlink((dir_ / name).c_str());
        unlink((dir_ / "port").c_str());
        ASSERT_EQ(host({"init"}).exitCode, 0);
        startExchange(500, 8);
        char real[PATH_MAX];
        ASSERT_NE(realpath(disk_.c_str(), real), nullptr);
        std::vector<std::string> env;
        if (ending.powerCut) {
            const char *asan = getenv("ASAN_OPTIONS");
            env = {"LD_PRELOAD=" ROOMLINK_POWER_CUT_SHIM, std::string("ROOMLINK_CUT_PATH=") + real + "/",
                   "ROOMLINK_CUT_TRIGGER=" + dir_ / "cut",
                   std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"};
        }
        startDaemon(env);
        ASSERT_TRUE(eventually([&] { return answers().positive >= 1000; }, 30s)) << diagnostics();
        if (ending.powerCut) writeFile(dir_ / "cut", "");
        else daemon_->signal(SIGKILL);
        ASSERT_TRUE(daemon_->wait(10s).has_value()) << diagnostics();
        daemon_.reset();
        // What a reboot finds: no shared index (it is memory), the log as far as it was synced.
        unlink((disk_ + "/hotel.db-shm").c_str());
        std::this_thread::sleep_for(300ms);  // the exchange's journal takes the last answers in
        Answers all = answers();
        std::set<std::string> stored = storedDigits();
        std::cout << ending.name << ": " << all.positive << " charges acknowledged, " << stored.size() << " stored\n";
        EXPECT_GT(all.positive, 0u);
        size_t lost = 0;
        for (const std::string &d : all.acknowledged) lost += stored.count(d) == 0;
        EXPECT_EQ(lost, 0u) << "of " << all.acknowledged.size() << " acknowledged charges, not stored after the " << ending.name;
        Result read = host({"charges", "--json"});
        EXPECT_EQ(read.exitCode, 0) << read.err;
    }
}

}  // namespace
}  // namespace roomlink::host::testing
