// The program's command line: credentials and their file's mode, refusals with exit code 2, the listening
// line and port file, signals, and a run that ends by itself after its scenario.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "framing.h"
#include "journal_reader.h"
#include "message.h"
#include "process.h"

namespace roomlink::exchange {
namespace {

using testing::ChildProcess;

// Bare names, unlike the NAME=value pairs below. The cases that use this list need a child that
// finds no log-in in its environment, so that the configuration file alone decides.
const std::vector<std::string> kNoEnvCredentials = {"ROOMLINK_EXCHANGE_USER", "ROOMLINK_EXCHANGE_PASSWORD"};
const std::vector<std::string> kEnvCredentials = {"ROOMLINK_EXCHANGE_USER=hotel", "ROOMLINK_EXCHANGE_PASSWORD=pw-42"};

// The process id in the name keeps test programs running side by side apart. Within one process
// the same name gives the same path, and the old content is truncated. The caller removes the
// file.
std::string tempFile(const std::string &name, const std::string &content, mode_t mode) {
    const char *dir = std::getenv("TMPDIR");
    std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/roomlink-cli-" + std::to_string(getpid()) + "-" + name;
    {
        // The inner block closes the stream, so the content is flushed before the path is handed
        // to a child process.
        std::ofstream file(path, std::ios::trunc);
        file << content;
    }
    // The stream creates the file with a mode that depends on the umask. The explicit chmod gives
    // exactly the mode that the permission check is tested with.
    chmod(path.c_str(), mode);
    return path;
}

// One start that must fail. The message is only a fragment to be found in stderr, so the wording
// around it may change without breaking the test.
struct Refusal {
    const char *what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char *message;
};

TEST(ExchangeCommandLine, RefusesToStartWithExitCodeTwoAndSaysWhy) {
    // The content is a complete log-in, so only the mode 0644 can be the reason for the refusal.
    // The next two files have mode 0600 and faulty content instead.
    std::string open = tempFile("open.conf", "user=hotel\npassword=pw\n", 0644);
    std::string noPassword = tempFile("nopw.conf", "user=hotel\n", 0600);
    std::string badKey = tempFile("bad.conf", "user=hotel\npasword=pw\n", 0600);
    std::string badScenario = tempFile("bad.scenario", "# fine\n@1s poll\n+1s charge 101 12 60 1,50\n", 0644);
    // The option cases come with valid credentials, so a missing log-in cannot hide the error
    // under test. Several values sit just past a rule: 65536 is one more than the highest port,
    // and 30 February has the right shape but is no date.
    Refusal cases[] = {
        {"no credentials", {}, kNoEnvCredentials, "no log-in credentials"},
        {"password file open to others", {"--config", open}, kNoEnvCredentials, "chmod 600"},
        {"file without a password", {"--config", noPassword}, kNoEnvCredentials, "the password is missing"},
        {"misspelt key", {"--config", badKey}, kNoEnvCredentials, "line 2: unknown key \"pasword\""},
        {"missing file", {"--config", "/nonexistent/roomlink.conf"}, kNoEnvCredentials, "cannot open the configuration"},
        {"bad scenario line", {"--scenario", badScenario}, kEnvCredentials, "line 3: cost must read like 14.70"},
        {"unknown option", {"--colour"}, kEnvCredentials, "unknown option --colour"},
        {"bad listen address", {"--listen", "localhost"}, kEnvCredentials, "expected ADDR:PORT"},
        {"listen on a name", {"--listen", "localhost:5010"}, kEnvCredentials, "expected an IPv4 address"},
        {"port out of range", {"--listen", "127.0.0.1:65536"}, kEnvCredentials, "expected ADDR:PORT"},
        {"load without duration", {"--load", "10"}, kEnvCredentials, "--load and --load-duration go together"},
        {"bad nak", {"--nak-with", "x:VIPBind"}, kEnvCredentials, "expected CODE or CODE:COMMAND"},
        {"bad clock start", {"--clock-start", "2024-02-30 06:00:00"}, kEnvCredentials, "YYYY-MM-DD HH:MM:SS"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.what);
        ChildProcess p(ROOMLINK_EXCHANGE_BINARY, c.args, c.env);
        // An empty optional, meaning no exit within 10 s, differs from 2 as well, so a program
        // that starts up instead of refusing fails here.
        EXPECT_EQ(p.wait(10000), std::optional<int>(2));
        EXPECT_NE(p.err().find(c.message), std::string::npos) << p.err();
        // The refusal has to come before the program announces a port, or a script waiting for
        // that line would take the start for a success.
        EXPECT_EQ(p.out().find("listening"), std::string::npos);
    }
    for (const std::string &path : {open, noPassword, badKey, badScenario}) std::remove(path.c_str());
}

TEST(ExchangeCommandLine, ListensOnLoopbackWritesThePortAndStopsCleanlyOnSignals) {
    std::string config = tempFile("ok.conf", "# exchange log-in\nuser=hotel\npassword=file-pw\n", 0600);
    // Each signal gets a process of its own, since the first one ends the run.
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        // The file exists but is empty beforehand, so the port read back below can only come from
        // the child.
        std::string portFile = tempFile("port", "", 0600);
        // Port 0 lets the kernel pick a free one, so parallel runs do not collide. The real number
        // is known only from the output.
        ChildProcess p(ROOMLINK_EXCHANGE_BINARY, {"--listen", "127.0.0.1:0", "--port-file", portFile, "--config", config},
                       kNoEnvCredentials);
        auto line = p.readLine(10000);
        ASSERT_TRUE(line) << p.err();
        unsigned port = 0;
        ASSERT_EQ(std::sscanf(line->c_str(), "listening on 127.0.0.1:%u", &port), 1) << *line;
        EXPECT_NE(port, 0u);
        // Read straight after the listening line, without a retry: the port file must be complete
        // by the time that line appears.
        EXPECT_EQ(testing::readFile(portFile), std::to_string(port) + "\n");
        p.signal(sig);
        // Exit code 0 shows that the signal was handled, as the default action would have killed
        // the process without an exit code.
        EXPECT_EQ(p.wait(10000), std::optional<int>(0)) << p.err();
        EXPECT_NE(p.err().find("room state at the end:"), std::string::npos) << p.err();
        EXPECT_EQ(p.err().find("file-pw"), std::string::npos);
        std::remove(portFile.c_str());
    }
    std::remove(config.c_str());
}

// A bare-bones driver on a blocking socket: log in, then acknowledge whatever comes.
TEST(ExchangeCommandLine, ExitAfterScenarioEndsTheRunOnceAnswered) {
    std::string scenario = tempFile("run.scenario", "@0s room-status 101 2\n+100ms poll\n", 0644);
    ChildProcess p(ROOMLINK_EXCHANGE_BINARY,
                   {"--listen", "127.0.0.1:0", "--scenario", scenario, "--exit-after-scenario", "--journal", "-"},
                   kEnvCredentials);
    auto line = p.readLine(10000);
    ASSERT_TRUE(line) << p.err();
    unsigned port = 0;
    ASSERT_EQ(std::sscanf(line->c_str(), "listening on 127.0.0.1:%u", &port), 1);

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without this limit a simulator that never closes the link would block recv, and the test,
    // for good.
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    auto sendMessage = [&](const Message &m) {
        std::string frame;
        // The frame number can stay 0, because the reader skips those two bytes whatever they
        // hold.
        appendFrame(frame, composeText(m), 0);
        ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    };
    Message bind{"VIPBind", 0, {}};
    bind.add("UserName", "hotel", "String").add("Password", "pw-42", "String");
    sendMessage(bind);
    // Declared outside the loop, because a frame may be spread over several recv calls and the
    // reader keeps the half it has.
    FrameReader reader;
    std::vector<std::string> received;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;  // closed by the simulator (or 5 s without a byte)
        std::vector<FrameEvent> events;
        reader.feed(std::string_view(buffer, static_cast<size_t>(n)), events);
        for (const FrameEvent &e : events) {
            Message m;
            std::string error;
            ASSERT_TRUE(parseMessage(e.text, m, error));
            received.push_back(m.command);
            // Acknowledgements are not acknowledged in turn: the simulator would count them as
            // strays, and the journal would hold more than the six entries expected below.
            if (m.command != "VIPAcknowledgement") sendMessage(positiveAck(m.sequence));
        }
    }
    ::close(fd);
    EXPECT_EQ(p.wait(10000), std::optional<int>(0)) << p.err();
    EXPECT_EQ(received, (std::vector<std::string>{"VIPAcknowledgement", "VIPRoomStatus", "VIPLinkStatus"}));
    // stdout: the listening line, then the journal.
    auto entries = testing::readJournal(p.out().substr(p.out().find('\n') + 1));
    // Log-in and its answer, room status and its answer, poll and its answer: three exchanges of
    // two messages each.
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[0].command, "VIPBind");
    EXPECT_EQ(entries[0].fields.at("Password"), "***");
    EXPECT_EQ(entries[5].dir, "in");
    EXPECT_EQ(entries[5].command, "VIPAcknowledgement");
    EXPECT_NE(p.err().find("the driver has answered"), std::string::npos) << p.err();
    std::remove(scenario.c_str());
}

}  // namespace
}  // namespace roomlink::exchange
