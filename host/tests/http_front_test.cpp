// The API's front against a hostile client, over real loopback sockets to the real server in this process: no
// refused body is read as a request, framing that two readers could take differently is refused and closed, heads
// are bounded in size and time, slow clients stall nobody, connections are capped, and only our own Host and
// Origin may write.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "api/server.h"
#include "store/store.h"
#include "support/processes.h"

namespace roomlink::host {
namespace {

using namespace std::chrono_literals;

constexpr char kEvent[] = R"({"kind":"wakeup-cancel","room":"101"})";

// What came back on a connection: the bytes, and whether the server closed it.
struct Exchange {
    std::string bytes;
    bool closed = false;
    int status() const { return bytes.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(bytes.c_str() + 9) : 0; }
    size_t answers() const {  // status lines: "HTTP/1.1 " and three digits
        size_t n = 0;
        for (size_t at = bytes.find("HTTP/1.1 "); at != std::string::npos; at = bytes.find("HTTP/1.1 ", at + 1))
            n += at + 12 <= bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[at + 9])) &&
                         std::isdigit(static_cast<unsigned char>(bytes[at + 11])) && bytes[at + 12] == ' '
                     ? 1
                     : 0;
        return n;
    }
    bool has(const std::string &text) const { return bytes.find(text) != std::string::npos; }
};

int connectTo(int port, const char *from = nullptr) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from != nullptr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads until the server closes or says nothing for `quiet`.
void readAnswers(int fd, Exchange &e, std::chrono::milliseconds quiet) {
    char buffer[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            e.closed = true;
            return;
        }
        e.bytes.append(buffer, static_cast<size_t>(n));
    }
}

// Sends the bytes (stopping once an answer comes, as a client that reads would) and reads what comes back.
Exchange send(int port, const std::string &bytes, std::chrono::milliseconds quiet = 500ms) {
    Exchange e;
    int fd = connectTo(port);
    size_t at = 0;
    char buffer[65536];
    while (at < bytes.size()) {
        pollfd p{fd, POLLIN | POLLOUT, 0};
        if (poll(&p, 1, 2000) <= 0) break;
        if ((p.revents & POLLIN) != 0) {
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                e.closed = true;
                break;
            }
            e.bytes.append(buffer, static_cast<size_t>(n));
            break;
        }
        if ((p.revents & (POLLERR | POLLHUP)) != 0) break;
        ssize_t n = ::send(fd, bytes.data() + at, std::min<size_t>(bytes.size() - at, 65536), MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
    if (!e.closed) readAnswers(fd, e, quiet);
    close(fd);
    return e;
}

std::string post(const std::string &path, const std::string &body, const std::string &extra = {}) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

class FrontTest : public ::testing::Test {
protected:
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
    void TearDown() override {
        if (server_) server_->stop();
    }

    void start(const std::string &token = {}, int headerTimeoutMs = 10000, int perAddress = 32, int total = 512) {
        { Store create(dir_ / "hotel.db"); }
        options_.listen = "127.0.0.1:0";
        options_.token = token;
        options_.dbPath = dir_ / "hotel.db";
        options_.hostNames = {"pms.hotel.example"};
        options_.workers = 8;
        options_.headerTimeoutMs = headerTimeoutMs;
        options_.maxConnections = total;
        options_.maxConnectionsPerAddress = perAddress;
        server_ = std::make_unique<ApiServer>(options_, [] {}, &metrics_);
        std::string error;
        ASSERT_TRUE(server_->start(error)) << error;
        port_ = std::stoi(server_->address().substr(server_->address().rfind(':') + 1));
    }

    int64_t queued() {
        Store store(dir_ / "hotel.db", false);
        int64_t n = 0;
        for (const auto &[state, count] : store.eventCounts()) n += count;
        return n;
    }

    testing::TempDir dir_;
    ApiOptions options_;
    Metrics metrics_;
    std::unique_ptr<ApiServer> server_;
    int port_ = 0;
};

// Four POSTs that would each queue an event if the bytes after a refused head were read as requests.
std::string hiddenPosts(const std::string &extra = {}) {
    std::string hidden;
    for (int i = 0; i < 4; ++i) hidden += post("/v1/events", kEvent, extra);
    return hidden;
}

TEST_F(FrontTest, ARefusedRequestsBodyIsNeverReadAsRequests) {
    start("pms-token-7f3a9c");
    const std::string token = "Authorization: Bearer pms-token-7f3a9c\r\n";
    std::string hidden = hiddenPosts(token);
    struct Case {
        const char *name;
        std::string bytes;
        int status;
    } cases[] = {
        // Declared beyond the route's cap: refused on the head, the hidden requests are its body.
        {"413", "POST /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token + "Content-Type: application/json\r\nContent-Length: 70000\r\n\r\n" + hidden, 413},
        {"401", post("/v1/events", hidden), 401},
        {"403", post("/v1/events", hidden, "Authorization: Bearer wrong\r\n"), 403},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Exchange e = send(port_, c.bytes);
        EXPECT_EQ(e.status(), c.status) << e.bytes;
        EXPECT_EQ(e.answers(), 1u) << e.bytes;
        EXPECT_TRUE(e.has("Connection: close"));
        EXPECT_TRUE(e.closed);
    }
    EXPECT_EQ(queued(), 0);
    // The token's scheme is case-insensitive.
    EXPECT_EQ(send(port_, post("/v1/events", kEvent, "Authorization: bearer pms-token-7f3a9c\r\n")).status(), 201);
    EXPECT_EQ(send(port_, post("/v1/events", kEvent, "Authorization: BEARER pms-token-7f3a9c\r\n")).status(), 201);
}

TEST_F(FrontTest, FramingTwoReadersCouldTakeDifferentlyIsRefusedAndClosed) {
    start();
    const std::string smuggled = post("/v1/events", kEvent);
    const std::string head = "POST /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    std::string chunk = "0\r\n\r\n" + smuggled;
    struct Case {
        const char *name;
        std::string bytes;
        int status;
    } cases[] = {
        {"CL.TE", head + "Content-Length: " + std::to_string(chunk.size()) + "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk, 400},
        {"TE.CL", head + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n" + chunk, 400},
        {"two equal lengths", head + "Content-Length: 5\r\nContent-Length: 5\r\n\r\n" + chunk, 400},
        {"two lengths", head + "Content-Length: 5\r\nContent-Length: 0\r\n\r\n" + chunk, 400},
        {"a list of lengths", head + "Content-Length: 5, 5\r\n\r\n" + chunk, 400},
        {"a signed length", head + "Content-Length: +5\r\n\r\n" + chunk, 400},
        {"a coding before chunked", head + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunk, 400},
        {"chunked misspelt", head + "Transfer-Encoding: xchunked\r\n\r\n" + chunk, 400},
        {"two codings fields", head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n" + chunk, 400},
        {"chunked in HTTP/1.0", "POST /v1/events HTTP/1.0\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk, 400},
        {"a folded line", head + "X-Note: a\r\n b\r\nContent-Length: 0\r\n\r\n" + smuggled, 400},
        {"a space before the colon", head + "Content-Length : 0\r\n\r\n" + smuggled, 400},
        {"a bare LF", "POST /v1/events HTTP/1.1\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n" + smuggled, 400},
        {"a bare CR", head + "X-Note: a\rb\r\nContent-Length: 0\r\n\r\n" + smuggled, 400},
        {"HTTP/2.0", "POST /v1/events HTTP/2.0\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n" + smuggled, 400},
        {"a malformed chunk size", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + smuggled, 400},
        {"no length at all", head + "\r\n" + smuggled, 411},
        {"a request line over 8 KiB", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + smuggled, 414},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Exchange e = send(port_, c.bytes);
        EXPECT_EQ(e.status(), c.status) << e.bytes;
        EXPECT_EQ(e.answers(), 1u) << e.bytes;
        EXPECT_TRUE(e.has("application/problem+json"));
        EXPECT_TRUE(e.has("Connection: close"));
        EXPECT_TRUE(e.closed);
    }
    EXPECT_EQ(queued(), 0);
    // A chunked body that is well formed is taken, and the connection stays for the next request.
    char size[16];
    std::snprintf(size, sizeof size, "%zx", sizeof kEvent - 6);
    Exchange e = send(port_, head + "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"kin\r\n" + size + ";ext=1\r\n" + std::string(kEvent + 5) +
                                  "\r\n0\r\nX-Trailer: 1\r\n\r\n" + smuggled);
    EXPECT_EQ(e.status(), 201) << e.bytes;
    EXPECT_EQ(e.answers(), 2u) << e.bytes;
    EXPECT_FALSE(e.closed);
    EXPECT_EQ(queued(), 2);
}

TEST_F(FrontTest, HeaderFloodsAreCutOffAndLeaveTheMemoryAsItWas) {
    start();
    std::string many = "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < 100000; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
    many += "\r\n";
    std::string large = "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; large.size() < 25u * 1024 * 1024; ++i) large += "X-" + std::to_string(i) + ": " + std::string(4000, 'v') + "\r\n";
    std::string longLine = "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + std::string(25u * 1024 * 1024, 'v') + "\r\n\r\n";
    // Just under the bounds: still served.
    std::string fits = "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < 99; ++i) fits += "X-" + std::to_string(i) + ": " + std::string(250, 'v') + "\r\n";
    fits += "\r\n";
    EXPECT_EQ(send(port_, fits).status(), 200);

    size_t before = residentBytes();
    for (int round = 0; round < 4; ++round) {
        for (const std::string *flood : {&many, &large, &longLine}) {
            Exchange e = send(port_, *flood);
            EXPECT_EQ(e.status(), 431) << e.bytes.substr(0, 200);
            EXPECT_TRUE(e.has("Connection: close"));
            EXPECT_TRUE(e.closed);
        }
    }
    // Generous: each flood is 25 MiB or 1.5 MB, and four rounds of them must not stay in memory.
    EXPECT_LT(residentBytes(), before + 48u * 1024 * 1024);
    EXPECT_EQ(send(port_, fits).status(), 200);
}

TEST_F(FrontTest, SlowClientsAreCutOffWhileOthersAreAnswered) {
    start({}, 400, 1000, 1000);
    // 200 clients sending their headers a byte at a time, from addresses of their own.
    std::vector<int> slow;
    for (int i = 0; i < 200; ++i) {
        std::string from = "127.0.1." + std::to_string(i % 250 + 1);
        int fd = connectTo(port_, from.c_str());
        ASSERT_GE(fd, 0);
        ::send(fd, "GET /v1/status HTTP/1.1\r\nHo", 27, MSG_NOSIGNAL);
        slow.push_back(fd);
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        // A byte to each of them in turn, never the end of the head.
        for (int round = 0; !done.load() && round < 400; ++round) {
            for (int fd : slow) ::send(fd, "s", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(20ms);
        }
    });
    for (int i = 0; i < 20; ++i) {
        Exchange e = send(port_, "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(e.status(), 200) << i;
    }
    // Every slow one is answered 408 and closed once its head has taken longer than the time-out.
    size_t timedOut = 0;
    for (int fd : slow) {
        Exchange e;
        readAnswers(fd, e, 5000ms);
        timedOut += e.status() == 408 && e.closed ? 1 : 0;
    }
    done.store(true);
    trickle.join();
    for (int fd : slow) close(fd);
    EXPECT_EQ(timedOut, slow.size());
    EXPECT_NE(metrics_.render({}).find("roomlink_http_refused_connections_total{reason=\"timeout\"} 200"), std::string::npos);
}

TEST_F(FrontTest, ConnectionsBeyondTheCapsAreAnswered503) {
    start({}, 10000, 3, 5);
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) held.push_back(connectTo(port_));
    const std::string status = "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    Exchange fourth = send(port_, status);
    EXPECT_EQ(fourth.status(), 503) << fourth.bytes;
    EXPECT_TRUE(fourth.has("Retry-After: 1"));
    EXPECT_TRUE(fourth.has("too many connections"));
    EXPECT_TRUE(fourth.closed);
    // Another address still gets in, up to the total.
    for (const char *from : {"127.0.0.2", "127.0.0.3"}) held.push_back(connectTo(port_, from));
    int beyond = connectTo(port_, "127.0.0.4");
    ::send(beyond, status.data(), status.size(), MSG_NOSIGNAL);
    Exchange e;
    readAnswers(beyond, e, 2000ms);
    close(beyond);
    EXPECT_EQ(e.status(), 503);
    // A held connection is served as usual, and a closed one makes room.
    ::send(held[0], status.data(), status.size(), MSG_NOSIGNAL);
    Exchange first;
    readAnswers(held[0], first, 300ms);
    EXPECT_EQ(first.status(), 200);
    close(held[1]);
    EXPECT_TRUE(testing::eventually([&] { return send(port_, status).status() == 200; }, 5s));
    for (size_t i = 0; i < held.size(); ++i)
        if (i != 1) close(held[i]);
}

TEST_F(FrontTest, OnlyOurOwnHostAndOriginMayWrite) {
    start();
    std::string port = std::to_string(port_);
    struct Case {
        const char *name;
        std::string bytes;
        int status;
        bool closes;
    } cases[] = {
        {"a rebound name", "POST /v1/events HTTP/1.1\r\nHost: attacker.example:" + port + "\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(sizeof kEvent - 1) + "\r\n\r\n" + kEvent, 421, true},
        {"no Host", "GET /v1/status HTTP/1.1\r\n\r\n", 421, true},
        {"two Hosts", "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n", 400, true},
        {"another site's page", post("/v1/events", kEvent, "Origin: http://attacker.example\r\n"), 403, false},
        {"a page of another port", post("/v1/events", kEvent, "Origin: http://127.0.0.1:1\r\n"), 403, false},
        {"an opaque origin", post("/v1/events", kEvent, "Origin: null\r\n"), 403, false},
        {"HTTP/1.0 without Host", "GET /v1/status HTTP/1.0\r\n\r\n", 200, true},
        {"loopback by name", "GET /v1/status HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n", 200, false},
        {"IPv6 loopback", "GET /v1/status HTTP/1.1\r\nHost: [::1]:" + port + "\r\n\r\n", 200, false},
        {"a configured name", "GET /v1/status HTTP/1.1\r\nHost: PMS.hotel.example:" + port + "\r\n\r\n", 200, false},
        {"our own page", "POST /v1/events HTTP/1.1\r\nHost: localhost:" + port + "\r\nOrigin: http://localhost:" + port +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(sizeof kEvent - 1) + "\r\n\r\n" + kEvent, 201, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Exchange e = send(port_, c.bytes, 300ms);
        EXPECT_EQ(e.status(), c.status) << e.bytes;
        EXPECT_EQ(e.closed, c.closes);
        if (c.status == 421) {
            EXPECT_TRUE(e.has("urn:roomlink:problem:misdirected"));
        }
        if (c.status == 403) {
            EXPECT_TRUE(e.has("urn:roomlink:problem:forbidden-origin"));
        }
    }
    EXPECT_EQ(queued(), 1);
}

TEST_F(FrontTest, AKeptConnectionCarriesManyRequestsAndRefusalsThatKeepItConsumeTheirBody) {
    start();
    std::string many;
    for (int i = 0; i < 30; ++i) many += "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    Exchange e = send(port_, many);
    EXPECT_EQ(e.answers(), 30u);
    EXPECT_FALSE(e.closed);
    // A wrong method and an empty Idempotency-Key keep the connection, their bodies read past.
    std::string hidden = post("/v1/events", kEvent);
    Exchange wrong = send(port_, "PUT /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(hidden.size()) +
                                     "\r\n\r\n" + hidden + "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(wrong.status(), 405) << wrong.bytes;
    size_t allow = wrong.bytes.find("Allow: ");
    ASSERT_NE(allow, std::string::npos);
    std::string methods = wrong.bytes.substr(allow, wrong.bytes.find("\r\n", allow) - allow);
    for (const char *m : {"GET", "HEAD", "POST"}) EXPECT_NE(methods.find(m), std::string::npos) << methods;
    EXPECT_EQ(methods.find("PUT"), std::string::npos) << methods;
    EXPECT_EQ(wrong.answers(), 2u);
    EXPECT_FALSE(wrong.closed);
    Exchange empty = send(port_, post("/v1/events", kEvent, "Idempotency-Key: \r\n"));
    EXPECT_EQ(empty.status(), 400);
    EXPECT_TRUE(empty.has("\"field\":\"Idempotency-Key\""));
    EXPECT_EQ(queued(), 0);
    std::string text = metrics_.render({});
    EXPECT_NE(text.find("roomlink_http_requests_total{route=\"/v1/status\",status=\"200\"} 31"), std::string::npos) << text;
    EXPECT_NE(text.find("roomlink_http_open_connections "), std::string::npos);
}

// Many writers at once share commits; a refused one, or a repeat of a key, changes nothing for the others.
TEST_F(FrontTest, WritesThatArriveTogetherShareACommitAndARefusalSpoilsNoneOfTheOthers) {
    start();
    constexpr int kWriters = 24;
    std::vector<int> statuses(kWriters);
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i)
        writers.emplace_back([&, i] {
            std::string request;
            if (i % 3 == 0) request = post("/v1/events", R"({"kind":"check-out","room":"999"})");  // nobody stays there
            else if (i % 3 == 1) request = post("/v1/events", kEvent, "Idempotency-Key: same-key\r\n");
            else request = post("/v1/events", kEvent);
            statuses[static_cast<size_t>(i)] = send(port_, request, 200ms).status();
        });
    for (std::thread &t : writers) t.join();
    for (int i = 0; i < kWriters; ++i) {
        SCOPED_TRACE(i);
        if (i % 3 == 0) EXPECT_EQ(statuses[static_cast<size_t>(i)], 400);
        else if (i % 3 == 1) EXPECT_TRUE(statuses[static_cast<size_t>(i)] == 201 || statuses[static_cast<size_t>(i)] == 200);
        else EXPECT_EQ(statuses[static_cast<size_t>(i)], 201);
    }
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), kWriters / 3 + 1);
    EXPECT_EQ(queued(), kWriters / 3 + 1);  // the plain ones, and the keyed one once
}

}  // namespace
}  // namespace roomlink::host
