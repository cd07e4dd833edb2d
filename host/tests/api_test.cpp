// The HTTP API of `roomlink-host run`, spoken to over loopback as the hotel's management system would: each route
// and its errors, idempotency keys and the postings cursor across a daemon restart, the long poll, the token, the
// body caps, and the whole path from the API through the driver to the exchange simulator and back.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <memory>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "store/database.h"
#include "store/store.h"
#include "support/fake_exchange.h"
#include "support/processes.h"

namespace roomlink::host::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

struct Reply {
    int status = 0;
    std::string type;  // Content-Type
    Json body;
    httplib::Headers headers;
    std::string header(const std::string &name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

class ApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A server that refuses a body early closes the connection while the client still writes it.
        signal(SIGPIPE, SIG_IGN);
        config_ = dir_ / "roomlink-host.conf";
        db_ = dir_ / "hotel.db";
        configure("http=127.0.0.1:0\n");
    }
    void TearDown() override { stopDaemon(); }

    void configure(const std::string &extra) {
        writeFile(config_, "user=hotel\npassword=s3cret-Pa55\n" + extra, 0600);
    }

    std::vector<std::string> daemonArgv(const std::string &exchange) {
        return {ROOMLINK_HOST_PROGRAM, "--config", config_, "--db", db_, "run", "--exchange", exchange, "--driver", ROOMLINK_DRIVER_LIBRARY};
    }

    // Starts the daemon and waits until its API answers; the port is the one it recorded.
    void startDaemon(const std::string &exchange = "") {
        std::string link = exchange.empty() ? "tcp:127.0.0.1:" + std::to_string(exchange_->port()) : exchange;
        // Made first, as an operator does: the reads below must not race the daemon's own first open of the file.
        if (access(db_.c_str(), F_OK) != 0) {
            ASSERT_EQ(runProgram({ROOMLINK_HOST_PROGRAM, "--db", db_, "init"}).exitCode, 0);
        }
        std::string output = dir_ / ("daemon" + std::to_string(++starts_) + ".out");
        daemon_ = std::make_unique<Process>(daemonArgv(link), std::vector<std::string>{"NO_COLOR=1"}, output);
        ASSERT_TRUE(eventually(
            [&] {
                if (!daemon_->running()) return true;
                try {
                    Store store(db_, false);
                    auto address = store.state("http");
                    auto pid = store.state("pid");
                    if (!address || address->empty() || pid != std::to_string(daemon_->pid())) return false;
                    port_ = std::stoi(address->substr(address->rfind(':') + 1));
                    return true;
                } catch (const std::exception &) {
                    return false;
                }
            },
            20s));
        ASSERT_TRUE(daemon_->running()) << readFile(output);
    }

    int stopDaemon() {
        if (!daemon_) return -1;
        int code = daemon_->stop(SIGTERM, 20s);
        daemon_.reset();
        return code;
    }

    Reply call(const std::string &method, const std::string &path, const std::string &body = "",
               const std::string &type = "application/json", httplib::Headers headers = {}) {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(70, 0);
        if (!token_.empty() && headers.find("Authorization") == headers.end()) headers.emplace("Authorization", "Bearer " + token_);
        httplib::Result r = method == "GET"    ? client.Get(path.c_str(), headers)
                            : method == "PUT"  ? client.Put(path.c_str(), headers, body, type.c_str())
                            : method == "POST" ? client.Post(path.c_str(), headers, body, type.c_str())
                                               : client.Delete(path.c_str(), headers);
        Reply reply;
        if (!r) return reply;
        reply.status = r->status;
        reply.type = r->get_header_value("Content-Type");
        reply.headers = r->headers;
        reply.body = Json::parse(r->body, nullptr, false);
        return reply;
    }
    // Sends the bytes as they are and reads the answer until the server closes or a second passes.
    std::string rawRequest(const std::string &bytes) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string answer;
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
            timeval wait{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            char buffer[4096];
            for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
        }
        close(fd);
        return answer;
    }
    Reply post(const std::string &path, const Json &body, httplib::Headers headers = {}) {
        return call("POST", path, body.dump(), "application/json", std::move(headers));
    }

    void charge(const std::string &room, const std::string &digits) {
        exchange_->send("VIPPhoneChargePosting", {{"RoomNumber", room},
                                                  {"DialedDigits", digits},
                                                  {"Duration", "61"},
                                                  {"TotalCost", "1.20"},
                                                  {"PostingDate", "20261224"},
                                                  {"PostingTime", "101530"}});
    }

    // Follows the feed from the cursor until `count` postings came or the time is up; the cursor moves on.
    std::vector<Json> follow(int64_t &cursor, size_t count) {
        std::vector<Json> seen;
        auto end = std::chrono::steady_clock::now() + 20s;
        while (seen.size() < count && std::chrono::steady_clock::now() < end) {
            Reply r = call("GET", "/v1/postings?after=" + std::to_string(cursor) + "&wait=5&limit=2");
            EXPECT_EQ(r.status, 200) << r.body;
            if (r.status != 200) break;
            for (const Json &p : r.body["postings"]) seen.push_back(p);
            cursor = r.body["cursor"].get<int64_t>();
        }
        return seen;
    }

    TempDir dir_;
    std::string config_, db_, token_;
    std::unique_ptr<FakeExchange> exchange_ = std::make_unique<FakeExchange>();
    std::unique_ptr<Process> daemon_;
    int port_ = 0, starts_ = 0;
};

TEST_F(ApiTest, EachRouteAnswersItsHappyPath) {
    startDaemon();
    Reply in = post("/v1/events", {{"kind", "check-in"}, {"room", "101"}, {"guest_number", "1733"}, {"first", "Đurđa"}, {"last", "Žagar"}});
    ASSERT_EQ(in.status, 201) << in.body;
    EXPECT_EQ(in.type, "application/json");
    int64_t id = in.body["id"].get<int64_t>();
    EXPECT_EQ(in.header("Location"), "/v1/events/" + std::to_string(id));
    EXPECT_EQ(in.body["kind"], "check-in");
    // The answer shows the event as it is by then: the daemon may have taken it already.
    EXPECT_TRUE(in.body["state"] == "pending" || in.body["state"] == "in-flight" || in.body["state"] == "done") << in.body;
    ASSERT_TRUE(exchange_->waitFor("VIPGuestCheckIn", 1, 20s));
    Json event;
    ASSERT_TRUE(eventually([&] { return (event = call("GET", "/v1/events/" + std::to_string(id)).body)["state"] == "done"; }, 10s)) << event;
    EXPECT_EQ(event["confirmation"], "confirmed");
    EXPECT_EQ(event["request"], "VIPGuestCheckIn");
    EXPECT_EQ(event["attempts"], 1);

    Reply batch = post("/v1/events:batch", {{"events",
                                             {{{"kind", "dnd"}, {"room", "101"}, {"state", "on"}},
                                              {{"kind", "wakeup-set"}, {"room", "101"}, {"at", "2030-01-02 06:30"}},
                                              {{"kind", "message-send"}, {"room", "101"}, {"text", "Vaš taksi čeka."}}}}});
    ASSERT_EQ(batch.status, 201) << batch.body;
    ASSERT_EQ(batch.body["events"].size(), 3u);
    EXPECT_FALSE(in.body.contains("warnings")) << in.body;  // every letter has its Windows-1250 form
    EXPECT_FALSE(batch.body.contains("warnings")) << batch.body;
    EXPECT_EQ(batch.body["events"][1]["wake_at"], "2030-01-02 06:30:00");
    EXPECT_LT(batch.body["events"][0]["id"].get<int64_t>(), batch.body["events"][2]["id"].get<int64_t>());
    ASSERT_TRUE(exchange_->waitFor("VIPSendTextMessage", 1, 20s));

    Reply listed = call("GET", "/v1/events?room=101&state=done");
    ASSERT_TRUE(eventually([&] { return (listed = call("GET", "/v1/events?room=101&state=done")).body["events"].size() == 4; }, 10s)) << listed.body;
    EXPECT_EQ(call("GET", "/v1/events?room=102").body["events"].size(), 0u);
    EXPECT_EQ(call("GET", "/v1/events?after=" + std::to_string(id) + "&limit=1").body["events"][0]["kind"], "dnd");

    Reply items = call("PUT", "/v1/accounts/1733/items", R"({"items":[{"description":"Minibar","amount":12.5},{"description":"Večera","amount":"3.25"}]})");
    ASSERT_EQ(items.status, 200) << items.body;
    // A second PUT replaces the first: the bill that the exchange asks for holds what the PMS last said.
    items = call("PUT", "/v1/accounts/1733/items", R"({"items":[{"description":"Minibar","amount":12.5}]})");
    ASSERT_EQ(items.body["items"].size(), 1u) << items.body;
    exchange_->send("VIPGuestBillRequest", {{"RoomNumber", "101"}, {"GuestNumber", "1733"}});
    ASSERT_TRUE(exchange_->waitFor("VIPGuestBillBalance", 1, 20s));
    EXPECT_EQ(exchange_->count("VIPGuestBillItem"), 1u);

    Reply guests = call("GET", "/v1/guests");
    ASSERT_EQ(guests.body["guests"].size(), 1u) << guests.body;
    EXPECT_EQ(guests.body["guests"][0]["last_name"], "Žagar");
    Reply status = call("GET", "/v1/status");
    EXPECT_EQ(status.body["healthy"], true) << status.body;
    EXPECT_EQ(status.body["daemon"]["http"], "127.0.0.1:" + std::to_string(port_));
    Reply log = call("GET", "/v1/log?limit=2");
    ASSERT_EQ(log.body["lines"].size(), 2u) << log.body;
    EXPECT_EQ(log.body["lines"][0]["text"], "Poslan je VIPBind");
    int64_t cursor = log.body["cursor"].get<int64_t>();
    EXPECT_EQ(cursor, log.body["lines"][1]["id"].get<int64_t>());
    Reply more = call("GET", "/v1/log?after=" + std::to_string(cursor));
    EXPECT_GT(more.body["lines"][0]["id"].get<int64_t>(), cursor);

    charge("101", "0123456789");
    exchange_->send("VIPRoomStatus", {{"RoomNumber", "101"}, {"RoomStatus", "2"}});
    int64_t from = 0;
    std::vector<Json> postings = follow(from, 2);
    ASSERT_EQ(postings.size(), 2u);
    EXPECT_EQ(postings[0]["kind"], "charge");
    EXPECT_EQ(postings[0]["cost"], 1.2);
    EXPECT_EQ(postings[0]["digits"], "0123456789");
    EXPECT_EQ(postings[1]["kind"], "room_status");
    EXPECT_EQ(postings[1]["status"], "2");
    // Taken, but the answer says what the exchange will not show as sent.
    Reply snow = post("/v1/events", {{"kind", "message-send"}, {"room", "101"}, {"text", "Snow \u2603 and \u20ac"}});
    ASSERT_EQ(snow.status, 201) << snow.body;
    ASSERT_EQ(snow.body["warnings"].size(), 1u) << snow.body;
    EXPECT_EQ(snow.body["warnings"][0]["field"], "text");
    EXPECT_EQ(snow.body["warnings"][0]["replaced"], 1);
}

TEST_F(ApiTest, ErrorsAreProblemDocumentsNamingTheFieldAtFault) {
    startDaemon();
    ASSERT_EQ(post("/v1/events", {{"kind", "check-in"}, {"room", "101"}, {"guest_number", "1"}}).status, 201);
    struct Case {
        const char *what, *method, *path, *body, *type;
        int status;
        const char *field;
    } cases[] = {
        {"a room that is no extension", "POST", "/v1/events", R"({"kind":"check-in","room":"1a","guest_number":"5"})", "application/json", 400, "room"},
        {"a control byte in a name", "POST", "/v1/events", "{\"kind\":\"check-in\",\"room\":\"102\",\"guest_number\":\"5\",\"last\":\"a\\u0001\"}",
         "application/json", 400, "last"},
        {"no kind", "POST", "/v1/events", R"({"room":"101"})", "application/json", 400, "kind"},
        {"an unknown kind", "POST", "/v1/events", R"({"kind":"fax","room":"101"})", "application/json", 400, "kind"},
        {"a field the kind does not take", "POST", "/v1/events", R"({"kind":"dnd","room":"101","state":"on","colour":"red"})",
         "application/json", 400, "colour"},
        {"a required field missing", "POST", "/v1/events", R"({"kind":"move","room":"101"})", "application/json", 400, "to"},
        {"a switch neither on nor off", "POST", "/v1/events", R"({"kind":"lamp","room":"101","state":"blink"})", "application/json", 400, "state"},
        {"a room nobody stays in", "POST", "/v1/events", R"({"kind":"check-out","room":"999"})", "application/json", 400, "room"},
        {"a room already taken", "POST", "/v1/events", R"({"kind":"check-in","room":"101","guest_number":"7"})", "application/json", 400, "room"},
        {"a number where a flag belongs", "POST", "/v1/events", R"({"kind":"move","room":"101","to":"102","share":1})", "application/json", 400, "share"},
        {"a wake-up time that is none", "POST", "/v1/events", R"({"kind":"wakeup-set","room":"101","at":"tomorrow"})", "application/json", 400, "at"},
        {"a text with DEL", "POST", "/v1/events", "{\"kind\":\"message-send\",\"room\":\"101\",\"text\":\"a\x7F\"}", "application/json", 400, "text"},
        {"a text with a C1 control", "POST", "/v1/events", R"({"kind":"message-send","room":"101","text":"a\u0085b"})", "application/json", 400, "text"},
        {"a body that is no JSON", "POST", "/v1/events", "{kind:", "application/json", 400, ""},
        {"a body that is no object", "POST", "/v1/events", "[1]", "application/json", 400, ""},
        {"a form instead of JSON", "POST", "/v1/events", "kind=dnd", "application/x-www-form-urlencoded", 415, ""},
        {"an empty batch", "POST", "/v1/events:batch", R"({"events":[]})", "application/json", 400, "events"},
        {"an unknown event", "GET", "/v1/events/424242", "", "", 404, ""},
        {"an unknown state", "GET", "/v1/events?state=lost", "", "", 400, "state"},
        {"a limit beyond the bound", "GET", "/v1/events?limit=5000", "", "", 400, "limit"},
        {"a wait beyond a minute", "GET", "/v1/postings?wait=61", "", "", 400, "wait"},
        {"a cursor that is no number", "GET", "/v1/postings?after=x", "", "", 400, "after"},
        {"an unknown account", "PUT", "/v1/accounts/424242/items", R"({"items":[]})", "application/json", 404, "account"},
        {"an amount with three decimals", "PUT", "/v1/accounts/1/items", R"({"items":[{"description":"Bar","amount":"1.234"}]})",
         "application/json", 400, "items[0].amount"},
        {"an item without description", "PUT", "/v1/accounts/1/items", R"({"items":[{"amount":1}]})", "application/json", 400,
         "items[0].description"},
        {"a path the API does not have", "GET", "/v1/nowhere", "", "", 404, ""},
        {"a method the route does not take", "DELETE", "/v1/events/1", "", "", 405, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = call(c.method, c.path, c.body, c.type);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.type, "application/problem+json");
        EXPECT_EQ(r.body["status"], c.status);
        EXPECT_TRUE(r.body["type"].is_string() && r.body["title"].is_string()) << r.body;
        if (*c.field != 0) {
            EXPECT_EQ(r.body.value("field", ""), c.field) << r.body;
        }
    }
    // A batch with one bad event queues none of them, and says which one it was.
    size_t before = call("GET", "/v1/events").body["events"].size();
    Reply bad = post("/v1/events:batch", {{"events", {{{"kind", "wakeup-cancel"}, {"room", "101"}}, {{"kind", "wakeup-cancel"}, {"room", "x"}}}}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body["field"], "events[1].room") << bad.body;
    EXPECT_EQ(call("GET", "/v1/events").body["events"].size(), before);
    Json many = Json::array();
    for (int i = 0; i < 1001; ++i) many.push_back({{"kind", "wakeup-cancel"}, {"room", "101"}});
    EXPECT_EQ(post("/v1/events:batch", {{"events", many}}).status, 400);
}

TEST_F(ApiTest, AnEventRowWithAMessageIdThatIsNoNumberIsShownAsStored) {
    startDaemon();
    {
        Database other(db_, false);
        other.exec("INSERT INTO events(code, room, message_id, state, queued_at) VALUES "
                   "('55', '101', 'x7', 'failed', '2026-01-01 00:00:00'), ('55', '102', '42', 'failed', '2026-01-01 00:00:00')");
    }
    Reply listed = call("GET", "/v1/events?state=failed");
    ASSERT_EQ(listed.status, 200) << listed.body;
    ASSERT_EQ(listed.body["events"].size(), 2u) << listed.body;
    EXPECT_EQ(listed.body["events"][0]["message_id"], "x7");
    EXPECT_EQ(listed.body["events"][1]["message_id"], 42);
    Reply one = call("GET", "/v1/events/" + std::to_string(listed.body["events"][0]["id"].get<int64_t>()));
    EXPECT_EQ(one.status, 200) << one.body;
}

TEST_F(ApiTest, BodiesBeyondTheirCapAreRefused) {
    startDaemon();
    std::string big = R"({"kind":"message-send","room":"101","text":")" + std::string(70 * 1024, 'a') + "\"}";
    Reply r = call("POST", "/v1/events", big);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.type, "application/problem+json");
    // A batch may be larger: 1,000 events in one request, one transaction.
    Json events = Json::array();
    for (int i = 0; i < 1000; ++i) events.push_back({{"kind", "class"}, {"room", std::to_string(1000 + i)}, {"status", "2"}});
    std::string batch = Json{{"events", events}}.dump(2);
    ASSERT_GT(batch.size(), 64u * 1024);
    Reply queued = call("POST", "/v1/events:batch", batch);
    ASSERT_EQ(queued.status, 201) << queued.body;
    EXPECT_EQ(queued.body["events"].size(), 1000u);
    // Past the batch's cap the declared length is refused before any of the body is read.
    std::string head = rawRequest("POST /v1/events:batch HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                  "Content-Length: 4194305\r\n\r\n");
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 413") << head;
    EXPECT_NE(head.find("application/problem+json"), std::string::npos) << head;
}

TEST_F(ApiTest, AnIdempotencyKeyReturnsTheFirstEventAlsoAfterADaemonRestart) {
    startDaemon();
    Json body = {{"kind", "wakeup-set"}, {"room", "204"}, {"at", "2030-05-06 07:00"}};
    Reply first = post("/v1/events", body, {{"Idempotency-Key", "pms-4711"}});
    ASSERT_EQ(first.status, 201);
    // Killed at once after the answer: what was answered 201 was on disk already.
    daemon_->signal(SIGKILL);
    daemon_->wait(10s);
    daemon_.reset();
    startDaemon();
    Reply again = post("/v1/events", body, {{"Idempotency-Key", "pms-4711"}});
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.header("Idempotent-Replayed"), "true");
    EXPECT_EQ(again.body["id"], first.body["id"]);
    Reply other = post("/v1/events", {{"kind", "wakeup-cancel"}, {"room", "204"}}, {{"Idempotency-Key", "pms-4711"}});
    EXPECT_EQ(other.status, 409);
    EXPECT_EQ(other.body["field"], "Idempotency-Key");
    EXPECT_EQ(call("GET", "/v1/events?room=204").body["events"].size(), 1u);
    // A batch under a key of its own is queued once too.
    Json batch = {{"events", {{{"kind", "wakeup-cancel"}, {"room", "205"}}, {{"kind", "wakeup-cancel"}, {"room", "206"}}}}};
    Reply b1 = post("/v1/events:batch", batch, {{"Idempotency-Key", "night-audit-1"}});
    Reply b2 = post("/v1/events:batch", batch, {{"Idempotency-Key", "night-audit-1"}});
    ASSERT_EQ(b1.status, 201);
    EXPECT_EQ(b2.status, 200);
    EXPECT_EQ(b2.body["events"][1]["id"], b1.body["events"][1]["id"]);
    EXPECT_EQ(call("GET", "/v1/events?room=206").body["events"].size(), 1u);
}

TEST_F(ApiTest, AnEventIsAnswered503WhileTheDatabaseCannotTakeItAndNotQueued) {
    startDaemon();
    ASSERT_TRUE(exchange_->waitFor("VIPBind", 1, 20s));
    {
        // Another writer holds the database past the busy time-out of the API's connection.
        Database holder(db_, false);
        holder.exec("BEGIN EXCLUSIVE");
        Reply r = post("/v1/events", {{"kind", "wakeup-cancel"}, {"room", "101"}});
        EXPECT_EQ(r.status, 503) << r.body;
        EXPECT_EQ(r.type, "application/problem+json");
        EXPECT_EQ(r.header("Retry-After"), "1");
        holder.exec("ROLLBACK");
    }
    EXPECT_EQ(call("GET", "/v1/events").body["events"].size(), 0u);
    EXPECT_EQ(post("/v1/events", {{"kind", "wakeup-cancel"}, {"room", "101"}}).status, 201);
}

TEST_F(ApiTest, ALongPollReturnsAsSoonAsAPostingArrives) {
    // Sixteen workers: long polls may hold half of them.
    configure("http=127.0.0.1:0\nhttp_workers=16\n");
    startDaemon();
    ASSERT_TRUE(exchange_->waitFor("VIPBind", 1, 20s));
    Reply empty = call("GET", "/v1/postings?wait=0");
    EXPECT_EQ(empty.body["postings"].size(), 0u);
    EXPECT_EQ(empty.body["cursor"], 0);
    auto started = std::chrono::steady_clock::now();
    auto poll = std::async(std::launch::async, [&] { return call("GET", "/v1/postings?after=0&wait=60"); });
    EXPECT_EQ(poll.wait_for(300ms), std::future_status::timeout);
    // Polls beyond those that may wait at once answer at once, so that the waits never hold every thread.
    std::vector<std::future<Reply>> others;
    for (int i = 1; i < 8; ++i) others.push_back(std::async(std::launch::async, [&] { return call("GET", "/v1/postings?after=0&wait=60"); }));
    ASSERT_TRUE(eventually([&] { return call("GET", "/v1/status").body["api"]["waiting_polls"] == 8; }, 20s));
    auto ninth = std::async(std::launch::async, [&] { return call("GET", "/v1/postings?after=0&wait=60"); });
    ASSERT_EQ(ninth.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(ninth.get().body["postings"].empty());
    for (auto &f : others) EXPECT_EQ(f.wait_for(0ms), std::future_status::timeout);
    charge("118", "0991234567");
    for (auto &f : others) EXPECT_EQ(f.get().body["postings"].size(), 1u);
    Reply r = poll.get();
    // Well before the minute that it would have waited for nothing.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    ASSERT_EQ(r.body["postings"].size(), 1u) << r.body;
    EXPECT_EQ(r.body["postings"][0]["digits"], "0991234567");
    EXPECT_EQ(r.body["cursor"], r.body["postings"][0]["cursor"]);
}

TEST_F(ApiTest, ACursorFollowedAcrossADaemonRestartSkipsAndRepeatsNothing) {
    startDaemon();
    // The fake exchange drops what it sends before it has taken the daemon's connection.
    ASSERT_TRUE(exchange_->waitFor("VIPBind", 1, 20s));
    for (const char *digits : {"01", "02", "03"}) charge("118", digits);
    int64_t cursor = 0;
    std::vector<Json> seen = follow(cursor, 3);
    ASSERT_EQ(seen.size(), 3u);
    ASSERT_EQ(stopDaemon(), 0);
    exchange_ = std::make_unique<FakeExchange>();
    startDaemon();
    ASSERT_TRUE(exchange_->waitFor("VIPBind", 1, 20s));
    for (const char *digits : {"04", "05"}) charge("118", digits);
    exchange_->send("VIPRoomStatus", {{"RoomNumber", "118"}, {"RoomStatus", "5"}});
    std::vector<Json> after = follow(cursor, 3);
    seen.insert(seen.end(), after.begin(), after.end());
    std::vector<std::string> order;
    for (const Json &p : seen) order.push_back(p["kind"] == "charge" ? p["digits"].get<std::string>() : "status " + p["status"].get<std::string>());
    EXPECT_EQ(order, (std::vector<std::string>{"01", "02", "03", "04", "05", "status 5"}));
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i]["cursor"].get<int64_t>(), seen[i - 1]["cursor"].get<int64_t>());
    EXPECT_EQ(call("GET", "/v1/postings?after=" + std::to_string(cursor)).body["postings"].size(), 0u);
}

TEST_F(ApiTest, ATokenIsCheckedAndRequiredOffLoopback) {
    token_ = "pms-token-7f3a9c";
    configure("http=127.0.0.1:0\nhttp_token=" + token_ + "\n");
    startDaemon();
    Reply none = call("GET", "/v1/status", "", "", {{"Authorization", ""}});
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.header("WWW-Authenticate"), "Bearer");
    EXPECT_EQ(none.type, "application/problem+json");
    EXPECT_EQ(call("GET", "/v1/status", "", "", {{"Authorization", "Bearer pms-token-7f3a9"}}).status, 403);
    EXPECT_EQ(call("GET", "/v1/status", "", "", {{"Authorization", "Bearer " + token_ + "x"}}).status, 403);
    EXPECT_EQ(call("POST", "/v1/events", R"({"kind":"wakeup-cancel","room":"101"})", "application/json", {{"Authorization", "Basic abc"}}).status, 401);
    EXPECT_EQ(call("GET", "/v1/status").status, 200);
    ASSERT_EQ(stopDaemon(), 0);
    // The token is never written to the daemon's output or the operator's log.
    for (int i = 1; i <= starts_; ++i) EXPECT_EQ(readFile(dir_ / ("daemon" + std::to_string(i) + ".out")).find(token_), std::string::npos);
    {
        Store store(db_, false);
        for (const LogRow &row : store.log(100000)) EXPECT_EQ(row.text.find(token_), std::string::npos);
    }

    // Off loopback, no token: the daemon does not start.
    configure("http=0.0.0.0:0\n");
    Result refused = runProgram(daemonArgv("tcp:127.0.0.1:" + std::to_string(exchange_->port())), {"NO_COLOR=1"});
    EXPECT_EQ(refused.exitCode, 3) << refused.err;
    EXPECT_NE(refused.err.find("needs a token"), std::string::npos) << refused.err;
    // An address that can never work stops the start as a setting does; a token in a configuration that others
    // may read is refused like a password.
    configure("http=pms.hotel.example:8470\n");
    refused = runProgram(daemonArgv("tcp:127.0.0.1:" + std::to_string(exchange_->port())), {"NO_COLOR=1"});
    EXPECT_EQ(refused.exitCode, 2) << refused.err;
    EXPECT_NE(refused.err.find("http: 'pms.hotel.example' is no IP address"), std::string::npos) << refused.err;
    writeFile(config_, "user=hotel\nhttp=127.0.0.1:0\nhttp_token=" + token_ + "\n", 0644);
    refused = runProgram(daemonArgv("tcp:127.0.0.1:" + std::to_string(exchange_->port())), {"NO_COLOR=1"});
    EXPECT_EQ(refused.exitCode, 3) << refused.err;
    EXPECT_NE(refused.err.find("holds http_token but group or others may read it"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find(token_), std::string::npos) << refused.err;
    // A token file that others may read is refused; the owner's alone is taken.
    writeFile(dir_ / "token", token_ + "\n", 0644);
    configure("http=127.0.0.1:0\nhttp_token_file=" + (dir_ / "token") + "\n");
    refused = runProgram(daemonArgv("tcp:127.0.0.1:" + std::to_string(exchange_->port())), {"NO_COLOR=1"});
    EXPECT_EQ(refused.exitCode, 3) << refused.err;
    EXPECT_NE(refused.err.find("chmod 600"), std::string::npos) << refused.err;
    writeFile(dir_ / "token", token_ + "\n", 0600);
    startDaemon();
    EXPECT_EQ(call("GET", "/v1/guests").status, 200);
    EXPECT_EQ(call("GET", "/v1/guests", "", "", {{"Authorization", "Bearer wrong"}}).status, 403);
}

// The whole path with the real simulator: an event queued through the API reaches the exchange, the API shows its
// confirmation, and what the exchange posts comes back through the API's feed.
TEST_F(ApiTest, EndToEndFromTheApiThroughTheDriverToTheSimulatorAndBack) {
    if (std::string(ROOMLINK_EXCHANGE_PROGRAM).empty()) GTEST_SKIP() << "roomlink-exchange is not part of this build";
    writeFile(dir_ / "exchange.conf", "user=hotel\npassword=s3cret-Pa55\n", 0600);
    writeFile(dir_ / "day.scenario", "@1s charge 301 0038512345 125 2.40\n+200ms room-status 301 3\n+200ms wakeup-report 301 ANSWERED\n");
    Process simulator({ROOMLINK_EXCHANGE_PROGRAM, "--listen", "127.0.0.1:0", "--port-file", dir_ / "port", "--config", dir_ / "exchange.conf",
                       "--journal", dir_ / "journal.jsonl", "--scenario", dir_ / "day.scenario"},
                      {}, dir_ / "exchange.out");
    ASSERT_TRUE(eventually([&] { return !readFile(dir_ / "port").empty(); }, 10s)) << readFile(dir_ / "exchange.out");
    startDaemon("tcp:127.0.0.1:" + std::to_string(std::stoi(readFile(dir_ / "port"))));
    Reply in = post("/v1/events", {{"kind", "check-in"}, {"room", "301"}, {"guest_number", "2002"}, {"last", "Horvat"}});
    ASSERT_EQ(in.status, 201) << in.body;
    Json event;
    ASSERT_TRUE(eventually([&] { return (event = call("GET", "/v1/events/" + std::to_string(in.body["id"].get<int64_t>())).body)["state"] == "done"; }, 20s))
        << event << readFile(dir_ / "exchange.out");
    EXPECT_EQ(event["confirmation"], "confirmed");
    EXPECT_NE(readFile(dir_ / "journal.jsonl").find("\"command\":\"VIPGuestCheckIn\""), std::string::npos);
    EXPECT_NE(readFile(dir_ / "journal.jsonl").find("\"GuestLastName\":\"Horvat\""), std::string::npos);
    int64_t cursor = 0;
    std::vector<Json> postings = follow(cursor, 3);
    ASSERT_EQ(postings.size(), 3u) << readFile(dir_ / "exchange.out");
    EXPECT_EQ(postings[0]["kind"], "charge");
    EXPECT_EQ(postings[0]["room"], "301");
    EXPECT_EQ(postings[0]["cost"], 2.4);
    EXPECT_EQ(postings[1]["kind"], "room_status");
    EXPECT_EQ(postings[2]["kind"], "wakeup");
    EXPECT_EQ(postings[2]["room"], "301");
    stopDaemon();
    simulator.signal(SIGINT);
    simulator.wait(10s);
}

}  // namespace
}  // namespace roomlink::host::testing
