// The command line as an operator meets it: help with an example everywhere, clear exit codes, plain
// diagnostics when stderr is no terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "store/database.h"
#include "store/store.h"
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
    void SetUp() override {
        writeFile(dir_ / "host.conf", "# nothing but defaults\n", 0644);
        ASSERT_EQ(host({"init"}).exitCode, 0);
    }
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
    EXPECT_EQ(typo.exitCode, 2);  // an unknown setting can never work
    EXPECT_NE(typo.err.find("host.conf:2: unknown key 'pasword'"), std::string::npos) << typo.err;
    writeFile(dir_ / "host.conf", "user=u\n", 0644);  // no password: its mode does not matter
    ASSERT_EQ(host({"status"}).exitCode, 1);             // accepted; status says that no daemon runs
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

// Every value that the wire or the driver's 32-bit fields cannot carry is refused before anything is queued, with
// a message that names the option.
TEST_F(CliTest, WrongInputIsRefusedAndNothingIsQueued) {
    ASSERT_EQ(host({"check-in", "--room", "101", "--guest-number", "1733", "--last", "Horvat"}).exitCode, 0);
    // One argument takes at most 128 KiB; escaped, 100 Ki double quotes become 600 KiB on the wire, and the
    // names go into a change of guest data twice.
    const std::string big(100 * 1024, '"');
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"check-in", "--room", "102", "--guest-number", "5", "--guest-id", "4294967297"}, "--guest-id must be a number from 1 to 2147483647"},
        {{"check-in", "--room", "102", "--guest-number", "5", "--account", "4294967297"}, "--account must be a number from 1 to 2147483647"},
        {{"check-in", "--room", "102", "--guest-number", "2147483648"}, "--guest-number must be a number from 0 to 2147483647"},
        {{"check-in", "--room", "10 2", "--guest-number", "5"}, "--room is the room's extension in digits"},
        {{"check-in", "--room", "-102", "--guest-number", "5"}, "--room is the room's extension in digits"},
        {{"check-in", "--room", "", "--guest-number", "5"}, "--room must not be empty"},
        {{"check-in", "--room", "12345678901", "--guest-number", "5"}, "--room takes at most 10 digits; '12345678901' has 11"},
        {{"check-in", "--room", "102", "--guest-number", "5", "--first", "Ana\x02</VipMsg>"}, "--first holds the control byte 0x02 at byte 4"},
        {{"check-in", "--room", "102", "--guest-number", "5", "--last", "Hor\xF0vat"}, "--last is not valid UTF-8 at byte 4"},
        {{"check-in", "--room", "102", "--guest-number", "5", "--first", big, "--last", big}, "would make a VIPGuestInfoChange message of"},
        {{"guest-data", "--room", "101", "--origin", "a\x03"}, "--origin holds the control byte 0x03"},
        {{"move", "--room", "101", "--to", "20 5"}, "--to is the room's extension in digits"},
        {{"dnd", "--room", "101", "--guest-id", "4294967297", "on"}, "--guest-id must be a number from 1 to 2147483647"},
        {{"wakeup", "set", "--room", "1O1", "--time", "06:30"}, "--room is the room's extension in digits"},
        {{"class", "--room", "101", "--status", "100"}, "--status is a class of service from 0 to 99"},
        {{"class", "--room", "101", "--status", "2a"}, "--status is a class of service"},
        {{"message", "send", "--room", "101", "--text", "line\nbreak"}, "--text holds the control byte 0x0A at byte 5"},
        {{"message", "delete", "--room", "101", "--id", "4294967297"}, "--id must be a number from 1 to 2147483647"},
        {{"bill", "--room", "101", "--item", "Minibar", "--amount", "inf"}, "--amount is an amount such as 12.50"},
        {{"bill", "--room", "101", "--item", "Minibar", "--amount", "nan"}, "not 'nan'"},
        {{"bill", "--room", "101", "--item", "Minibar", "--amount", "1e309"}, "not '1e309'"},
        {{"bill", "--room", "101", "--item", "Minibar", "--amount", "0x1p4"}, "not '0x1p4'"},
        {{"bill", "--room", "101", "--item", "Minibar", "--amount", "12.345"}, "not '12.345'"},
        {{"bill", "--room", "101", "--item", "Mini\x1b[2Jbar", "--amount", "1"}, "--item holds the control byte 0x1B"},
    };
    for (const Case &c : cases) {
        Result r = host(c.args);
        EXPECT_EQ(r.exitCode, 1) << c.args[0] << " " << c.args[2] << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args[0] << ": " << r.err.substr(0, 300);
        EXPECT_EQ(r.err.find('\x02'), std::string::npos) << "a refused control byte is not echoed";
    }
    std::string status = host({"status", "--json"}).out;
    EXPECT_NE(status.find("\"events\":{\"pending\":1}"), std::string::npos) << status;  // the first check-in only
    std::string guests = host({"guests", "--json"}).out;
    EXPECT_EQ(guests.find("\"room\":\"102\""), std::string::npos) << guests;
    EXPECT_NE(host({"bill", "--room", "101", "--item", "Minibar", "--amount", "-3.5"}).out.find("added Minibar -3.50 to account 1733"),
              std::string::npos);
}

// A charge whose cost is no finite number (written by hand, or by an exchange that sent one) is shown in JSON as
// null, so the document stays JSON.
TEST_F(CliTest, JsonNeverPrintsANonNumber) {
    {
        Database db(dir_ / "hotel.db");
        db.exec("INSERT INTO charges(room, digits, posted_at, duration_s, cost, recorded_at) "
                "VALUES ('101', '0123', '2026-12-23 10:00:00', 60, 9e999, '2026-12-23 10:00:01')");
    }
    std::string charges = host({"charges", "--json"}).out;
    EXPECT_NE(charges.find("\"cost\":null"), std::string::npos) << charges;
    EXPECT_EQ(charges.find("inf"), std::string::npos) << charges;
}

// Only init and run create a database; every other command on a missing one says how to get one.
TEST_F(CliTest, CommandsNeverCreateADatabaseOnTheirOwn) {
    const std::string missing = dir_ / "nowhere.db";
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"check-in", "--room", "101", "--guest-number", "1"}, {"dnd", "--room", "101", "on"}, {"status"}, {"log"}, {"guests"},
             {"charges"}, {"requeue", "1"}}) {
        std::vector<std::string> argv{ROOMLINK_HOST_PROGRAM, "--config", dir_ / "host.conf", "--db", missing};
        argv.insert(argv.end(), args.begin(), args.end());
        Result r = runProgram(argv);
        EXPECT_EQ(r.exitCode, 2) << args[0] << ": " << r.err;
        EXPECT_NE(r.err.find("no database at " + missing + ": run 'roomlink-host init' or pass --config"), std::string::npos) << r.err;
        EXPECT_NE(access(missing.c_str(), F_OK), 0) << args[0] << " created " << missing;
    }
    // The configuration comes from ROOMLINK_CONFIG when --config is not given, and its db= names the database.
    writeFile(dir_ / "other.conf", "db=" + (dir_ / "other.db") + "\n", 0644);
    std::vector<std::string> env{"ROOMLINK_CONFIG=" + (dir_ / "other.conf")};
    Result init = runProgram({ROOMLINK_HOST_PROGRAM, "init"}, env);
    ASSERT_EQ(init.exitCode, 0) << init.err;
    EXPECT_NE(init.out.find("created the database " + (dir_ / "other.db")), std::string::npos) << init.out;
    Result again = runProgram({ROOMLINK_HOST_PROGRAM, "init"}, env);
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_NE(again.out.find("the database exists"), std::string::npos) << again.out;
    EXPECT_EQ(runProgram({ROOMLINK_HOST_PROGRAM, "check-in", "--room", "7", "--guest-number", "1"}, env).exitCode, 0);
    EXPECT_NE(runProgram({ROOMLINK_HOST_PROGRAM, "guests"}, env).out.find("7"), std::string::npos);
    Result noDirectory = runProgram({ROOMLINK_HOST_PROGRAM, "--db", dir_ / "no/such/dir/hotel.db", "init"}, env);
    EXPECT_EQ(noDirectory.exitCode, 4);
    EXPECT_NE(noDirectory.err.find("its directory does not exist"), std::string::npos) << noDirectory.err;
    Result missingConfig = runProgram({ROOMLINK_HOST_PROGRAM, "status"}, {"ROOMLINK_CONFIG=" + (dir_ / "absent.conf")});
    EXPECT_EQ(missingConfig.exitCode, 3) << missingConfig.err;
}

// The front-desk examples of docs/operating.md, run line by line as written, against the configuration that
// ROOMLINK_CONFIG names.
TEST_F(CliTest, TheOperatingGuidesExamplesWorkAsWritten) {
    std::string guide = readFile(std::string(ROOMLINK_SOURCE_DIR) + "/docs/operating.md");
    size_t section = guide.find("## How a PMS queues events");
    ASSERT_NE(section, std::string::npos);
    size_t open = guide.find("```\n", section);
    size_t close = guide.find("```\n", open + 4);
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos);
    std::istringstream block(guide.substr(open + 4, close - open - 4));
    writeFile(dir_ / "guide.conf", "db=" + (dir_ / "guide.db") + "\n", 0644);
    std::vector<std::string> env{"ROOMLINK_CONFIG=" + (dir_ / "guide.conf")};
    int commands = 0;
    for (std::string line; std::getline(block, line);) {
        // Words as a shell splits them here: blanks, 'single quotes', and a # comment after a blank.
        std::vector<std::string> argv;
        std::string word;
        bool quoted = false, inWord = false;
        for (size_t i = 0; i < line.size(); ++i) {
            char c = line[i];
            if (quoted) {
                if (c == '\'') quoted = false;
                else word += c;
            } else if (c == '\'') {
                quoted = inWord = true;
            } else if (c == ' ') {
                if (inWord) argv.push_back(word);
                word.clear();
                inWord = false;
            } else if (c == '#' && !inWord) {
                break;
            } else {
                word += c;
                inWord = true;
            }
        }
        if (inWord) argv.push_back(word);
        if (argv.empty()) continue;
        ASSERT_EQ(argv[0], "roomlink-host") << line;
        argv[0] = ROOMLINK_HOST_PROGRAM;
        Result r = runProgram(argv, env);
        EXPECT_EQ(r.exitCode, 0) << line << "\n" << r.err;
        ++commands;
    }
    EXPECT_GE(commands, 10);
    Result status = runProgram({ROOMLINK_HOST_PROGRAM, "status", "--json"}, env);
    EXPECT_NE(status.out.find("\"pending\":"), std::string::npos) << status.out << status.err;
}

// What can never work stops the start at once, with exit code 2 and one line that names the setting.
TEST_F(CliTest, WhatCanNeverWorkIsRefusedAtStart) {
    const std::vector<std::string> credentials{"ROOMLINK_USER=u", "ROOMLINK_PASSWORD=p"};
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"run", "--exchange", "serial:/dev/ttyS0:300"}, "exchange: the serial line takes no speed 300 (speeds: 1200, 2400,"},
        {{"run", "--exchange", "serial:/dev/ttyS0:5000000"}, "exchange: the serial line takes no speed 5000000"},
        {{"run", "--exchange", "serial:/dev/null:9600"}, "exchange: /dev/null is no serial line"},
        {{"run", "--exchange", "tcp:127.0.0.1:70000"}, "exchange: port 70000 out of range"},
        {{"run", "--exchange", "tcp:127.0.0.1:9", "--driver", "libm.so.6"}, "driver: libm.so.6 exports no Run"},
    };
    for (const Case &c : cases) {
        Result r = host(c.args, credentials);
        EXPECT_EQ(r.exitCode, 2) << c.args[2] << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    writeFile(dir_ / "host.conf", "exchange=serial:/dev/ttyS0:300\n", 0644);
    Result speed = host({"status"});
    EXPECT_EQ(speed.exitCode, 2);
    EXPECT_NE(speed.err.find("host.conf:1: exchange: the serial line takes no speed 300"), std::string::npos) << speed.err;
    // A number out of the table's bounds names the setting and the bounds.
    writeFile(dir_ / "host.conf", "log_keep_days=90\nframe_wait_ms=5\n", 0644);
    Result bounds = host({"status"});
    EXPECT_EQ(bounds.exitCode, 2);
    EXPECT_NE(bounds.err.find("host.conf:2: frame_wait_ms: '5' is not a whole number from 100 to 60000"), std::string::npos) << bounds.err;
    writeFile(dir_ / "host.conf", "log_keep_days=ninety\n", 0644);
    EXPECT_EQ(host({"status"}).exitCode, 2);
    // A zero byte would end the value that the program reads where the check did not.
    writeFile(dir_ / "host.conf", std::string("frame_wait_ms=3000\0junk\n", 24), 0644);
    Result zero = host({"status"});
    EXPECT_EQ(zero.exitCode, 2);
    EXPECT_NE(zero.err.find("host.conf:1: frame_wait_ms holds a zero byte"), std::string::npos) << zero.err;
    writeFile(dir_ / "host.conf", "retention=5\n", 0644);
    Result unknown = host({"status"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_NE(unknown.err.find("host.conf:1: unknown key 'retention'"), std::string::npos) << unknown.err;
}

// A password that the wire would change is refused at start, with the reason and without the password.
TEST_F(CliTest, APasswordTheWireWouldAlterIsRefused) {
    struct Case {
        std::string password;
        std::string reason;
    };
    const Case cases[] = {
        {"lozinka-čž", "beyond ASCII"},
        {"Pass word ", "begins or ends with a blank"},
        {" Password", "begins or ends with a blank"},
        {"Pass\tword", "control character"},
    };
    for (const Case &c : cases) {
        Result r = host({"run", "--exchange", "tcp:127.0.0.1:9"}, {"ROOMLINK_USER=u", "ROOMLINK_PASSWORD=" + c.password});
        EXPECT_EQ(r.exitCode, 3) << c.password << ": " << r.err;
        EXPECT_NE(r.err.find("the password of ROOMLINK_PASSWORD is refused: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(c.password), std::string::npos);
    }
    writeFile(dir_ / "host.conf", "user=u\npassword=Sunce-7 \n", 0600);
    Result file = host({"run", "--exchange", "tcp:127.0.0.1:9"});
    EXPECT_EQ(file.exitCode, 3);
    EXPECT_NE(file.err.find("host.conf:2: the password begins or ends with a blank"), std::string::npos) << file.err;
    EXPECT_EQ(file.err.find("Sunce-7"), std::string::npos);
}

// As ssh does: a configuration or a driver library that someone else could change is not trusted.
TEST_F(CliTest, FilesOthersCouldChangeAreRefused) {
    writeFile(dir_ / "host.conf", "user=u\n", 0666);
    Result open = host({"status"});
    EXPECT_EQ(open.exitCode, 3);
    EXPECT_NE(open.err.find("the configuration " + (dir_ / "host.conf") + " is refused: group or others may write it"), std::string::npos)
        << open.err;
    writeFile(dir_ / "host.conf", "user=u\n", 0620);
    EXPECT_EQ(host({"status"}).exitCode, 3);
    writeFile(dir_ / "host.conf", "user=u\n", 0644);
    ASSERT_EQ(host({"status"}).exitCode, 1);  // accepted; no daemon runs
    if (geteuid() == 0) {
        // Owned by another user: refused although only that user may write it.
        ASSERT_EQ(chown((dir_ / "host.conf").c_str(), 12345, 12345), 0);
        Result foreign = host({"status"});
        EXPECT_EQ(foreign.exitCode, 3);
        EXPECT_NE(foreign.err.find("owned by user 12345"), std::string::npos) << foreign.err;
        ASSERT_EQ(chown((dir_ / "host.conf").c_str(), 0, 0), 0);
    }
    // In a directory that others may write (without the sticky bit), the file could be swapped.
    ASSERT_EQ(mkdir((dir_ / "shared").c_str(), 0777), 0);
    ASSERT_EQ(chmod((dir_ / "shared").c_str(), 0777), 0);
    writeFile(dir_ / "shared/host.conf", "user=u\n", 0644);
    Result dir = runProgram({ROOMLINK_HOST_PROGRAM, "--config", dir_ / "shared/host.conf", "--db", dir_ / "hotel.db", "status"});
    EXPECT_EQ(dir.exitCode, 3);
    EXPECT_NE(dir.err.find("its directory " + (dir_ / "shared") + " may be changed by others"), std::string::npos) << dir.err;
    // A driver library that others may write would run with the daemon's rights and see the password.
    std::filesystem::copy_file(ROOMLINK_DRIVER_LIBRARY, dir_ / "libroomlink.so");
    ASSERT_EQ(chmod((dir_ / "libroomlink.so").c_str(), 0666), 0);
    Result driver = host({"run", "--exchange", "tcp:127.0.0.1:9", "--driver", dir_ / "libroomlink.so"}, {"ROOMLINK_USER=u", "ROOMLINK_PASSWORD=p"});
    EXPECT_EQ(driver.exitCode, 3);
    EXPECT_NE(driver.err.find("the driver library " + (dir_ / "libroomlink.so") + " is refused: group or others may write it"),
              std::string::npos)
        << driver.err;
}

// The page says room status in the same words (it takes them from the daemon's table).
TEST_F(CliTest, PostingsSayRoomStatusInWords) {
    {
        Store store(dir_ / "hotel.db", false);
        store.postRoomStatus({"101", "2", "2027-01-02 09:00:00"});
        store.postRoomStatus({"203", "5", "2027-01-02 09:01:00"});
        store.postRoomStatus({"204", "7", "2027-01-02 09:02:00"});
    }
    Result r = host({"postings"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char *words : {"cleaned (2)", "out of service (5)", "status code 7"}) EXPECT_NE(r.out.find(words), std::string::npos) << words << "\n" << r.out;
}

}  // namespace
}  // namespace roomlink::host::testing
