// Whoever runs init, the daemon's user can use the database; a command whose user may not gets one text naming the
// file, its owner and mode, the daemon's user and the fix.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "permissions.h"
#include "support/processes.h"

namespace roomlink::host::testing {
namespace {

class DatabaseAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: the tests hand files to other users and run commands as them";
        chmod(dir_.path().c_str(), 0755);  // other users reach the files below it
        writeFile(dir_ / "host.conf", "# nothing but defaults\n", 0644);
    }
    // The program as root, or as another user through setpriv.
    Result host(const std::string &as, std::vector<std::string> args, const std::string &db) {
        std::vector<std::string> argv;
        if (!as.empty()) {
            struct passwd *pw = getpwnam(as.c_str());
            argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(pw->pw_uid), "--regid=" + std::to_string(pw->pw_gid),
                    "--clear-groups", "--"};
        }
        argv.insert(argv.end(), {ROOMLINK_HOST_PROGRAM, "--config", dir_ / "host.conf", "--db", db});
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(argv, {"ROOMLINK_USER=PMS01", "ROOMLINK_PASSWORD=secret"});
    }
    TempDir dir_;
};

// The failure that took the service down: init as root left a file the daemon's user could not open.
TEST_F(DatabaseAccessTest, InitAsRootMakesTheDatabaseTheUsersIncludingItsDirectory) {
    const std::string db = dir_ / "state/hotel.db";
    Result init = host("", {"init", "--user", "nobody"}, db);
    ASSERT_EQ(init.exitCode, 0) << init.err;
    EXPECT_NE(init.out.find("owned by nobody"), std::string::npos) << init.out;
    struct passwd *nobody = getpwnam("nobody");
    for (const std::string &path : {dir_ / "state", db}) {
        struct stat st{};
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, nobody->pw_uid) << path;
        EXPECT_EQ(st.st_mode & 077, 0u) << path << " is open to others";
    }
    for (const std::string &journal : {db + "-wal", db + "-shm"}) {
        struct stat st{};
        if (stat(journal.c_str(), &st) == 0) {
            EXPECT_EQ(st.st_uid, nobody->pw_uid) << journal;
        }
    }
    // The user can now write to it: an event is queued and shown.
    Result checkIn = host("nobody", {"check-in", "--room", "101", "--guest-number", "1"}, db);
    EXPECT_EQ(checkIn.exitCode, 0) << checkIn.err;
    EXPECT_NE(host("nobody", {"guests"}, db).out.find("101"), std::string::npos);
    // Another run as root on the existing file keeps it the user's.
    EXPECT_EQ(host("", {"init", "--user", "nobody"}, db).exitCode, 0);
    struct stat st{};
    ASSERT_EQ(stat(db.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);

    Result noSuchUser = host("", {"init", "--user", "no-such-user-here"}, dir_ / "other.db");
    EXPECT_EQ(noSuchUser.exitCode, 2);
    EXPECT_NE(noSuchUser.err.find("no such user"), std::string::npos) << noSuchUser.err;
    Result notRoot = host("nobody", {"init", "--user", "nobody"}, dir_ / "other.db");
    EXPECT_EQ(notRoot.exitCode, 2);
    EXPECT_NE(notRoot.err.find("needs root"), std::string::npos) << notRoot.err;
}

// init, run and status meet a file of root's the same way, in the same words, and none of them changes it.
TEST_F(DatabaseAccessTest, APermissionFailureNamesTheFileItsOwnerTheDaemonsUserAndTheFix) {
    const std::string db = dir_ / "hotel.db";
    ASSERT_EQ(host("", {"init", "--user", "root"}, db).exitCode, 0);
    const std::string expected = "permission denied: the database " + db +
                                 " is owned by root:root with mode 0600, and this command runs as nobody; the daemon runs as " +
                                 kServiceUser + "; fix it as root with 'roomlink-host init', which hands the database to " +
                                 kServiceUser + ", or 'chown " + kServiceUser + ":" + kServiceUser + " " + db + "'";
    const std::vector<std::vector<std::string>> commands = {
        {"init"}, {"status"}, {"check-in", "--room", "101", "--guest-number", "1"}, {"run", "--exchange", "tcp:127.0.0.1:9"}};
    for (const auto &args : commands) {
        Result r = host("nobody", args, db);
        EXPECT_EQ(r.exitCode, 4) << args[0] << ": " << r.err;
        EXPECT_NE(r.err.find(expected), std::string::npos) << args[0] << ": " << r.err;
    }
    struct stat st{};
    ASSERT_EQ(stat(db.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);

    // A directory the user cannot write keeps SQLite from making its journal: that is named, not the file.
    const std::string locked = dir_ / "locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    Result inLocked = host("nobody", {"init"}, locked + "/hotel.db");
    EXPECT_EQ(inLocked.exitCode, 4);
    EXPECT_NE(inLocked.err.find("permission denied: the directory " + locked + " is owned by root:root with mode 0755"),
              std::string::npos)
        << inLocked.err;
    // A directory the user cannot enter: status names it rather than calling the database missing.
    const std::string closed = dir_ / "closed";
    ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
    ASSERT_EQ(host("", {"init", "--user", "root"}, closed + "/hotel.db").exitCode, 0);
    Result inClosed = host("nobody", {"status"}, closed + "/hotel.db");
    EXPECT_EQ(inClosed.exitCode, 4) << inClosed.err;
    EXPECT_NE(inClosed.err.find("permission denied: the directory " + closed + " is owned by root:root with mode 0700"),
              std::string::npos)
        << inClosed.err;
}

// The daemon's own files, used by another user: the fix is to run the command as the daemon's user.
TEST_F(DatabaseAccessTest, ADatabaseOfTheDaemonsUserIsUsedAsThatUser) {
    if (getpwnam(kServiceUser) == nullptr) GTEST_SKIP() << "no user " << kServiceUser << " on this machine";
    const std::string db = dir_ / "hotel.db";
    ASSERT_EQ(host("", {"init"}, db).exitCode, 0);
    Result r = host("nobody", {"wakeup", "set", "--room", "101", "--at", "2099-01-01T07:00"}, db);
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_NE(r.err.find(std::string("run the command as that user: sudo -u ") + kServiceUser + " roomlink-host wakeup set"),
              std::string::npos)
        << r.err;
}

}  // namespace
}  // namespace roomlink::host::testing
