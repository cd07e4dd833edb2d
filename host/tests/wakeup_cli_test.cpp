// The wake-up commands as an operator types them: the hotel's zone by name, a skipped time refused or moved, a
// recurring call with its own policy, a class's policy, and the alerts' list and acknowledgement.
#include <gtest/gtest.h>

#include "support/processes.h"

namespace roomlink::host::testing {
namespace {

class WakeUpCliTest : public ::testing::Test {
protected:
    Result host(std::vector<std::string> args) {
        std::vector<std::string> argv{ROOMLINK_HOST_PROGRAM, "--config", dir_ / "host.conf", "--db", dir_ / "hotel.db"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(argv, {"NO_COLOR=1"});
    }
    void SetUp() override {
        writeFile(dir_ / "host.conf", "time_zone=America/New_York\n", 0644);
        ASSERT_EQ(host({"init"}).exitCode, 0);
        ASSERT_EQ(host({"check-in", "--room", "101", "--guest-number", "1733", "--last", "Zagar"}).exitCode, 0);
    }
    TempDir dir_;
};

TEST_F(WakeUpCliTest, AZoneThatTzdataDoesNotKnowStopsEveryCommand) {
    writeFile(dir_ / "host.conf", "time_zone=Europe/Atlantis\n", 0644);
    Result r = host({"status"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("time_zone: 'Europe/Atlantis' is no time zone"), std::string::npos) << r.err;
}

TEST_F(WakeUpCliTest, ASkippedTimeIsRefusedWithTheReasonOrMovedWhenAsked) {
    Result refused = host({"wakeup", "set", "--room", "101", "--at", "2030-03-10 02:30"});
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_NE(refused.err.find("2030-03-10 02:30 does not exist in America/New_York: that night the clocks go from 02:00 straight to 03:00; "
                               "to ring at 03:00 instead, set --move-if-skipped"),
              std::string::npos)
        << refused.err;
    Result moved = host({"wakeup", "set", "--room", "101", "--at", "2030-03-10 02:30", "--move-if-skipped"});
    EXPECT_EQ(moved.exitCode, 0) << moved.err;
    EXPECT_NE(moved.out.find("(at 2030-03-10 03:00)"), std::string::npos) << moved.out;
}

TEST_F(WakeUpCliTest, ARecurringCallKeepsItsOwnPolicyAndAClassHasOne) {
    Result set = host({"wakeup", "set", "--room", "101", "--at", "2030-01-05 06:30", "--daily", "--until", "2030-01-07", "--follow-ups", "1"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    std::string calls = host({"wakeups", "--json"}).out;
    EXPECT_NE(calls.find("\"room\":\"101\",\"wake_at\":\"2030-01-05 06:30:00\",\"state\":\"waiting\",\"follow_ups\":1,\"series_id\":1"),
              std::string::npos)
        << calls;
    EXPECT_NE(host({"wakeups"}).out.find("2030-01-05 06:30"), std::string::npos);
    Result wrong = host({"wakeup", "set", "--room", "101", "--at", "2030-01-05 06:30", "--until", "2030-01-07"});
    EXPECT_NE(wrong.exitCode, 0);
    EXPECT_NE(wrong.err.find("--until goes with --daily"), std::string::npos) << wrong.err;

    Result policy = host({"wakeup-policy", "suite", "--follow-ups", "4", "--follow-up-minutes", "3", "--rooms", "501,502"});
    EXPECT_EQ(policy.exitCode, 0) << policy.err;
    EXPECT_EQ(policy.out, "class suite: 4 more tries, 3 minutes apart, 2 room(s)\n");
    EXPECT_EQ(host({"wakeup-policy", "suite", "--follow-ups", "11"}).exitCode, 2);
}

TEST_F(WakeUpCliTest, AlertsListAndAnUnknownOneIsNotAcknowledged) {
    Result none = host({"alerts"});
    EXPECT_EQ(none.exitCode, 0);
    EXPECT_EQ(none.out, "no open alerts\n");
    EXPECT_EQ(host({"alerts", "--json"}).out, "{\"alerts\":[]}\n");
    Result ack = host({"alerts", "ack", "5", "--note", "x"});
    EXPECT_EQ(ack.exitCode, 1);
    EXPECT_NE(ack.err.find("there is no open alert 5"), std::string::npos) << ack.err;
    for (std::vector<std::string> args : {std::vector<std::string>{"wakeups"}, {"alerts"}, {"alerts", "ack"}, {"wakeup-policy"}}) {
        args.push_back("--help");
        EXPECT_NE(host(args).out.find("\nExample:\n  roomlink-host "), std::string::npos) << args[0];
    }
}

}  // namespace
}  // namespace roomlink::host::testing
