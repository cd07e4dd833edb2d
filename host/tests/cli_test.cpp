// The command line as an operator meets it: help with an example everywhere, clear exit codes, plain
// diagnostics when stderr is no terminal.
#include <gtest/gtest.h>

#include "sqlite.h"
#include "support/processes.h"

namespace roomlink::host::testing {
namespace {

class CliTest : public ::testing::Test {
protected:
    Result host(std::vector<std::string> args, std::vector<std::string> env = {}) {
        std::vector<std::string> argv{ROOMLINK_HOST_PROGRAM, "--config", dir_ / "host.conf", "--db", dir_ / "hotel.db"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(argv, env);
    }
    void SetUp() override { writeFile(dir_ / "host.conf", "# nothing but defaults\n", 0644); }
    TempDir dir_;
};

TEST_F(CliTest, EveryCommandsHelpEndsWithAnExample) {
    const std::vector<std::vector<std::string>> commands = {
        {},        {"run"},     {"check-in"},        {"check-out"}, {"move"},          {"guest-data"},     {"wakeup"},
        {"wakeup", "set"},      {"wakeup", "cancel"}, {"class"},    {"dnd"},           {"lamp"},           {"voicemail"},
        {"message"}, {"message", "send"},            {"message", "delete"},            {"bill"},           {"requeue"},
        {"status"}, {"log"},    {"charges"},          {"postings"}, {"guests"}};
    for (auto args : commands) {
        args.push_back("--help");
        Result r = host(args);
        EXPECT_EQ(r.exitCode, 0) << args[0];
        size_t example = r.out.find("\nExample:\n  ");
        ASSERT_NE(example, std::string::npos) << (args.size() > 1 ? args[0] : "top") << "\n" << r.out;
        EXPECT_NE(r.out.find("roomlink-host ", example), std::string::npos) << r.out;
    }
}

TEST_F(CliTest, ExitCodesSayWhatWentWrong) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    const Case cases[] = {
        {{"check-out", "--room", "101"}, 1, "nobody is checked in to room 101"},
        {{"check-in", "--room", "101", "--guest-number", "12a"}, 1, "--guest-number must be a number"},
        {{"check-in", "--room", "101"}, 2, "--guest-number is required"},
        {{"dnd", "--room", "101", "maybe"}, 2, "maybe"},
        {{"wakeup", "set", "--room", "101", "--at", "2026-02-30 06:00"}, 1, "no date and time"},
        {{"frobnicate"}, 2, "subcommand"},
        {{"run", "--exchange", "tcp:127.0.0.1:9"}, 3, "no password for the exchange"},
        {{"run", "--exchange", "udp:x"}, 2, "tcp:HOST:PORT or serial:DEVICE[:BAUD]"},
        {{"requeue", "99"}, 1, "event 99 is not a finished event"},
    };
    for (const Case &c : cases) {
        Result r = host(c.args, {"ROOMLINK_USER=u", "ROOMLINK_PASSWORD="});
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0] << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args[0] << ": " << r.err;
        EXPECT_EQ(r.err.find("\033["), std::string::npos) << "colour on a file";
    }
    Result noDriver = host({"run", "--exchange", "tcp:127.0.0.1:9", "--driver", dir_ / "missing.so"}, {"ROOMLINK_USER=u", "ROOMLINK_PASSWORD=p"});
    EXPECT_EQ(noDriver.exitCode, 5) << noDriver.err;
    EXPECT_EQ(noDriver.err.find("=p"), std::string::npos);
}

TEST_F(CliTest, ConfigurationAndDatabaseProblemsHaveTheirOwnCodes) {
    writeFile(dir_ / "host.conf", "user=u\npasword=typo\n", 0600);
    Result typo = host({"status"});
    EXPECT_EQ(typo.exitCode, 3);
    EXPECT_NE(typo.err.find("host.conf:2: unknown key 'pasword'"), std::string::npos) << typo.err;
    writeFile(dir_ / "host.conf", "user=u\n", 0644);  // no password: its mode does not matter
    ASSERT_EQ(host({"status"}).exitCode, 0);
    {
        Database db(dir_ / "hotel.db");
        db.exec("PRAGMA user_version=99");
    }
    Result newer = host({"status"});
    EXPECT_EQ(newer.exitCode, 4);
    EXPECT_NE(newer.err.find("newer than this program's"), std::string::npos) << newer.err;
}

TEST_F(CliTest, ARoomIsSharedOnlyOnPurposeAndTheDataComesBackInUtf8) {
    ASSERT_EQ(host({"check-in", "--room", "101", "--guest-number", "1733", "--first", "Đurđa", "--last", "Žagar"}).exitCode, 0);
    Result taken = host({"check-in", "--room", "101", "--guest-number", "1734", "--last", "Babić"});
    EXPECT_EQ(taken.exitCode, 1);
    EXPECT_NE(taken.err.find("room 101 is taken by Đurđa Žagar"), std::string::npos) << taken.err;
    ASSERT_EQ(host({"check-in", "--room", "101", "--guest-number", "1734", "--last", "Babić", "--share"}).exitCode, 0);
    Result ambiguous = host({"dnd", "--room", "101", "on"});
    EXPECT_EQ(ambiguous.exitCode, 1);
    EXPECT_NE(ambiguous.err.find("--guest-id"), std::string::npos);
    EXPECT_EQ(host({"dnd", "--room", "101", "--guest-id", "2", "on"}).exitCode, 0);
    std::string guests = host({"guests", "--json"}).out;
    EXPECT_NE(guests.find("\"first_name\":\"Đurđa\",\"last_name\":\"Žagar\""), std::string::npos) << guests;
    Result warned = host({"message", "send", "--room", "101", "--guest-id", "1", "--text", "Добро дошли"});
    EXPECT_EQ(warned.exitCode, 0);
    EXPECT_NE(warned.err.find("will get '" + std::string(5, '?') + " " + std::string(5, '?') + "'"), std::string::npos) << warned.err;
}

}  // namespace
}  // namespace roomlink::host::testing
