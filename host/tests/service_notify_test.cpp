// The daemon under systemd, without systemd: a notify socket of the test's own receives READY, WATCHDOG and
// STOPPING as the service manager would, and a JOURNAL_STREAM naming the output file brings the priority prefixes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "daemon/service_notify.h"
#include "support/fake_exchange.h"
#include "support/processes.h"

namespace roomlink::host::testing {
namespace {

using namespace std::chrono_literals;

// Checks what the host announces to a service manager, first by calling journalPrefix in the
// test's own process, then by running the real program as a child. The string built here, device
// and inode joined by a colon, is the form in which JOURNAL_STREAM names a stream. A failed stat
// gives an empty string, so the tests create their output files before they name them to a
// process. NotifySocket likewise has to be bound before the daemon starts; its datagrams then wait
// in the kernel until count or drain reads them.
std::string streamOf(const std::string &path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return "";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

class ScopedEnv {
public:
    ScopedEnv(const char *name, const std::string &value) : name_(name) {
        // The old value is copied, because the pointer from getenv may no longer be valid after
        // the setenv below.
        if (const char *old = getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        // An empty old_ stands for a variable that was not there, and it is removed rather than
        // left behind empty.
        if (old_.empty()) unsetenv(name_);
        else setenv(name_, old_.c_str(), 1);
    }

private:
    // Kept as a pointer, so the name must outlive the object; a string literal does.
    const char *name_;
    std::string old_;
};

TEST(JournalPrefix, OnlyTheStreamThatJournalStreamNamesGetsThePrefix) {
    TempDir dir;
    writeFile(dir / "journal", "");
    writeFile(dir / "other", "");
    // Append mode opens the file that is already there, so the descriptor has the inode that
    // streamOf reads from the path.
    FILE *journal = fopen((dir / "journal").c_str(), "a");
    ASSERT_NE(journal, nullptr);
    int fd = fileno(journal);
    struct Case {
        std::string stream;
        JournalPriority priority;
        const char *expected;
    } cases[] = {
        {streamOf(dir / "journal"), kJournalError, "<3>"},
        {streamOf(dir / "journal"), kJournalWarning, "<4>"},
        {streamOf(dir / "journal"), kJournalNotice, "<5>"},
        {streamOf(dir / "journal"), kJournalInfo, "<6>"},
        {streamOf(dir / "other"), kJournalError, ""},  // the variable was inherited, the stream redirected
        {"garbage", kJournalError, ""},
        {"", kJournalError, ""},
    };
    // The same descriptor and priority give "<3>" in the first row and "" in later ones, so the
    // variable has to be read at each call and not once per process.
    for (const auto &c : cases) {
        ScopedEnv env("JOURNAL_STREAM", c.stream);
        EXPECT_STREQ(journalPrefix(fd, c.priority), c.expected) << c.stream;
    }
    // A variable that is absent, as against the empty one in the last row.
    unsetenv("JOURNAL_STREAM");
    EXPECT_STREQ(journalPrefix(fd, kJournalError), "");
    fclose(journal);
}

// The service manager's end of NOTIFY_SOCKET: a datagram socket that collects what the daemon announces.
class NotifySocket {
public:
    explicit NotifySocket(const std::string &path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address is zeroed and one byte is held back, so the path stays null-terminated.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        // 50000 microseconds: drain ends 50 ms after the last datagram instead of blocking for
        // good.
        timeval wait{0, 50000};
        if (bound_) setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~NotifySocket() {
        if (fd_ >= 0) close(fd_);
        // bind leaves a socket file behind that close does not remove.
        unlink(path_.c_str());
    }
    bool bound() const { return bound_; }

    // Everything received so far, one datagram a line.
    const std::string &drain() {
        char buffer[512];
        for (;;) {
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            // A time-out gives -1 and ends the loop; what has arrived stays in received_ for later
            // calls.
            if (n <= 0) break;
            received_.append(buffer, static_cast<size_t>(n));
            received_ += '\n';
        }
        return received_;
    }
    // Counts over everything received since the socket was bound, so the number never falls and
    // two calls can be compared for growth.
    size_t count(const std::string &state) {
        const std::string &all = drain();
        size_t n = 0;
        for (size_t at = all.find(state); at != std::string::npos; at = all.find(state, at + 1)) ++n;
        return n;
    }

private:
    std::string path_, received_;
    int fd_ = -1;
    bool bound_ = false;
};

TEST(ServiceNotify, TheDaemonAnnouncesReadinessFeedsTheWatchdogAndAnnouncesItsStop) {
#ifndef ROOMLINK_HAVE_SYSTEMD
    GTEST_SKIP() << "built without libsystemd: the daemon announces nothing";
#endif
    TempDir dir;
    FakeExchange exchange;
    NotifySocket notify(dir / "notify");
    ASSERT_TRUE(notify.bound());
    writeFile(dir / "roomlink-host.conf", "user=hotel\npassword=s3cret\n", 0600);
    writeFile(dir / "daemon.out", "");
    Process daemon({ROOMLINK_HOST_PROGRAM, "--config", dir / "roomlink-host.conf", "--db", dir / "hotel.db", "run", "--exchange",
                    "tcp:127.0.0.1:" + std::to_string(exchange.port()), "--driver", ROOMLINK_DRIVER_LIBRARY},
                   {"NO_COLOR=1", "NOTIFY_SOCKET=" + (dir / "notify"), "WATCHDOG_USEC=200000",
                    "JOURNAL_STREAM=" + streamOf(dir / "daemon.out")},
                   dir / "daemon.out");
    ASSERT_TRUE(eventually([&] { return notify.count("READY=1") == 1; }, 20s)) << notify.drain() << readFile(dir / "daemon.out");
    EXPECT_GE(exchange.count("VIPBind"), 1u) << "ready only once the log-in has been tried";
    // Until then each step extends the start time-out, so a long first pass does not fail the start; after, none.
    const std::string &states = notify.drain();
    size_t ready = states.find("READY=1");
    // This also fails when no extension came at all, since npos is greater than any position.
    ASSERT_LT(states.find("EXTEND_TIMEOUT_USEC="), ready) << states;
    // Taken after READY and compared again after the stop, when it must not have grown.
    size_t extensions = notify.count("EXTEND_TIMEOUT_USEC=");
    // Fed at half its interval from the driver's steps: about ten pings a second while the link is idle.
    size_t before = notify.count("WATCHDOG=1");
    // At about 100 ms a ping, five take half a second; the 5 s leave room for a slow machine.
    ASSERT_TRUE(eventually([&] { return notify.count("WATCHDOG=1") >= before + 5; }, 5s)) << notify.drain();
    // None before the signal, so the one counted later is the answer to SIGTERM.
    EXPECT_EQ(notify.count("STOPPING=1"), 0u);
    daemon.signal(SIGTERM);
    auto status = daemon.wait(20s);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    // Datagrams sent before the exit are still queued in this socket, so they can be counted after
    // the process is gone.
    EXPECT_EQ(notify.count("STOPPING=1"), 1u);
    EXPECT_EQ(notify.count("READY=1"), 1u);
    EXPECT_EQ(notify.count("EXTEND_TIMEOUT_USEC="), extensions);
    // The driver's log lines on stdout carry the info priority.
    EXPECT_NE(readFile(dir / "daemon.out").find("<6>"), std::string::npos) << readFile(dir / "daemon.out");
}

TEST(ServiceNotify, ErrorsReachTheJournalWithTheErrorPriority) {
    TempDir dir;
    writeFile(dir / "roomlink-host.conf", "colour=yes\n", 0600);
    writeFile(dir / "out", "");
    Process program({ROOMLINK_HOST_PROGRAM, "--config", dir / "roomlink-host.conf", "--db", dir / "hotel.db", "run",
                     "--exchange", "tcp:127.0.0.1:9"},
                    {"NO_COLOR=1", "JOURNAL_STREAM=" + streamOf(dir / "out")}, dir / "out");
    // No signal is sent here: the program has to end by itself, with an error.
    auto status = program.wait(20s);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_NE(WEXITSTATUS(*status), 0);
    // rfind from position 0 can match at the start alone, so the prefix must be the first thing in
    // the output.
    EXPECT_EQ(readFile(dir / "out").rfind("<3>roomlink-host: error: ", 0), 0u) << readFile(dir / "out");
}

}  // namespace
}  // namespace roomlink::host::testing
