// The conformance kit (host/conformance/roomlink-host-conformance) against the reference host: a daemon kept running
// by a shell loop, so that the kit's restart command (stop it, see it gone) brings up a new one on the same port, and
// a scripted exchange that has posted a few charges. Every rule must pass; and a host that breaks one is caught.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include <httplib.h>

#include "store/store.h"
#include "support/fake_exchange.h"
#include "support/processes.h"

namespace roomlink::host::testing {
namespace {

using namespace std::chrono_literals;

int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

const std::string kKit = std::string(ROOMLINK_SOURCE_DIR) + "/host/conformance/roomlink-host-conformance";

class ConformanceKit : public ::testing::Test {
protected:
    void SetUp() override {
        if (runProgram({"/usr/bin/python3", "-c", "import yaml, jsonschema"}).exitCode != 0)
            GTEST_SKIP() << "the kit needs python3-yaml and python3-jsonschema (scripts/deps installs them)";
        port_ = freePort();
        writeFile(dir_ / "host.conf",
                  "user=hotel\npassword=s3cret-Pa55\nhttp=127.0.0.1:" + std::to_string(port_) + "\nwebhook_retry_ms=100\n", 0600);
        ASSERT_EQ(runProgram({ROOMLINK_HOST_PROGRAM, "--db", db_, "init"}).exitCode, 0);
        // The kit's events go to a room with a guest, as on a real host.
        ASSERT_EQ(runProgram({ROOMLINK_HOST_PROGRAM, "--db", db_, "check-in", "--room", "101", "--guest-number", "1733"}).exitCode, 0);
        std::string run = std::string("'") + ROOMLINK_HOST_PROGRAM + "' --config '" + dir_ / "host.conf" + "' --db '" + db_ +
                          "' run --quiet --exchange tcp:127.0.0.1:" + std::to_string(exchange_.port()) + " --driver '" + ROOMLINK_DRIVER_LIBRARY + "'";
        loop_ = std::make_unique<Process>(
            std::vector<std::string>{"/bin/sh", "-c", "while [ ! -e '" + dir_ / "stop" + "' ]; do " + run + " >>'" + dir_ / "daemon.out" + "' 2>&1; done"},
            std::vector<std::string>{"NO_COLOR=1"}, dir_ / "loop.out");
        ASSERT_TRUE(eventually(
            [&] {
                httplib::Client client("127.0.0.1", port_);
                auto r = client.Get("/v1/status");
                return r && r->status == 200;
            },
            20s))
            << readFile(dir_ / "daemon.out");
        for (const char *digits : {"0911", "0912", "0913"})
            exchange_.send("VIPPhoneChargePosting", {{"RoomNumber", "101"}, {"DialedDigits", digits}, {"Duration", "61"}, {"TotalCost", "1.20"},
                                                     {"PostingDate", "20261224"}, {"PostingTime", "101530"}});
        ASSERT_TRUE(eventually([&] { return Store(db_, false).charges().size() == 3; }, 20s));
    }
    void TearDown() override {
        if (!loop_) return;
        writeFile(dir_ / "stop", "");
        runProgram({"/bin/sh", "-c", stopCommand()});
        loop_->wait(20s);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Stops the daemon that runs now and returns once it is gone; the loop starts the next one.
    std::string stopCommand() const {
        return "pid=$(sqlite3 '" + db_ + "' \"SELECT value FROM daemon WHERE key = 'pid'\"); [ -n \"$pid\" ] && kill -TERM $pid; "
               "while [ -n \"$pid\" ] && kill -0 $pid 2>/dev/null; do sleep 0.1; done";
    }
    Result kit(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {"/usr/bin/python3", kKit, url(), "--document", std::string(ROOMLINK_SOURCE_DIR) + "/docs/openapi.yaml"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return runProgram(argv, {}, 120s);
    }

    TempDir dir_;
    std::string db_ = dir_ / "hotel.db";
    FakeExchange exchange_;
    int port_ = 0;
    std::unique_ptr<Process> loop_;
};

TEST_F(ConformanceKit, EveryRulePassesAgainstTheReferenceHostAcrossARestart) {
    Result r = kit({"--restart-command", stopCommand()});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("SKIP"), std::string::npos) << r.out;
    for (const char *rule : {"PASS the feed's cursor holds across a daemon restart", "PASS the delivery answered 500 is retried with the same id",
                             "PASS every delivery's signature verifies", "PASS the same key with another body is 409"})
        EXPECT_NE(r.out.find(rule), std::string::npos) << rule << "\n" << r.out;
    EXPECT_TRUE(Store(db_, false).charges().size() == 3);
}

TEST_F(ConformanceKit, AHostThatBreaksARuleIsCaughtAndTheExitStatusSaysSo) {
    // The feed's rows renumbered under the daemon, as a store that reused cursors would: the restart rule fails.
    std::string restart = stopCommand() + "; sqlite3 '" + db_ + "' 'UPDATE postings SET seq = seq + 100'";
    Result r = kit({"--restart-command", restart, "--no-webhooks"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("FAIL the feed's cursor holds across a daemon restart"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("SKIP webhook deliveries"), std::string::npos) << r.out;
    // And one that cannot be reached at all fails at once, not after the time-out.
    Result none = runProgram({"/usr/bin/python3", kKit, "http://127.0.0.1:" + std::to_string(freePort()), "--document",
                              std::string(ROOMLINK_SOURCE_DIR) + "/docs/openapi.yaml"});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_NE(none.out.find("FAIL"), std::string::npos) << none.out;
}

}  // namespace
}  // namespace roomlink::host::testing
