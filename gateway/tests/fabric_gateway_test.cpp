// The chain's centre with real processes: Debian's nats-server (one node, or three on loopback with R3 streams),
// three properties each with its own roomlink-exchange and roomlink-host joined to the fabric, and two
// roomlink-gateway instances. What the gateways answer is checked against what the exchanges' journals hold.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/nats.h"
#include "support/processes.h"
#include "support/tcp_cutter.h"

namespace roomlink::host::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::vector<std::string> kProperties = {"zg-centar", "st-split", "ri-molo"};
const std::string kToken = "chain-token-0123456789abcdef";

struct Property {
    std::string name;
    std::unique_ptr<Process> exchange, daemon;
    std::unique_ptr<TcpCutter> wan;  // between the daemon and the fabric, when the test cuts it
    int starts = 0;
};

struct Gateway {
    std::unique_ptr<Process> process;
    int port = 0;
    std::string output;
};

// A posting as the chain's feed and the exchange's journal both name it: kind, room and (for a charge) digits.
std::string postingKey(const std::string &kind, const std::string &room, const std::string &digits) { return kind + " " + room + " " + digits; }

class ChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        program_ = natsServerProgram();
        if (program_.empty()) GTEST_SKIP() << "nats-server is not installed (scripts/deps installs it); the chain's tests are skipped";
        if (std::string(ROOMLINK_EXCHANGE_PROGRAM).empty()) GTEST_SKIP() << "roomlink-exchange is not part of this build";
        writeFile(dir_ / "exchange.conf", "user=hotel\npassword=s3cret-Pa55\n", 0600);
        writeFile(dir_ / "admin.creds", "user=admin\npassword=pw-admin\n", 0600);
        writeFile(dir_ / "gateway.creds", "user=gateway\npassword=pw-gateway\n", 0600);
        writeFile(dir_ / "token", kToken + "\n", 0600);
        for (const std::string &p : kProperties) properties_.push_back(Property{p, nullptr, nullptr, nullptr, 0});
    }
    void TearDown() override {
        for (Gateway &g : gateways_) g.process.reset();
        for (Property &p : properties_) {
            p.daemon.reset();
            p.exchange.reset();
            p.wan.reset();
        }
        for (auto &n : nodes_) n->stop();
    }

    // One node, or three in a cluster; the streams declared by the chain's operator with replicas to match.
    void startFabric(int nodes, const std::string &extra = {}) {
        std::vector<int> routes;
        for (int i = 0; i < nodes; ++i) routes.push_back(nodes > 1 ? freePort() : 0);
        for (int i = 0; i < nodes; ++i) {
            std::vector<int> others;
            for (int j = 0; j < nodes; ++j)
                if (j != i) others.push_back(routes[j]);
            std::string name = "n";
            name += std::to_string(i + 1);
            nodes_.push_back(std::make_unique<NatsServer>(dir_, program_, name, routes[i], others, kProperties, extra));
        }
        for (auto &n : nodes_) n->start();
        urls_.clear();
        for (auto &n : nodes_) {
            if (!urls_.empty()) urls_ += ",";
            urls_ += n->url();
        }
        writeFile(dir_ / "admin.conf", "fabric=" + urls_ + "\nfabric_credentials=" + (dir_ / "admin.creds") + "\n" + ca(), 0600);
        Result declared;
        // A cluster elects its JetStream leader some moments after the nodes are up.
        ASSERT_TRUE(eventually([&] {
            return (declared = runProgram({ROOMLINK_HOST_PROGRAM, "--config", dir_ / "admin.conf", "fabric-declare", "--replicas", std::to_string(nodes)},
                                          {"NO_COLOR=1"})).exitCode == 0;
        }, 30s, 1s)) << declared.err << nodes_[0]->log();
    }

    Property &property(const std::string &name) {
        for (Property &p : properties_)
            if (p.name == name) return p;
        throw std::logic_error("no property " + name);
    }
    std::string file(const Property &p, const std::string &what) const { return dir_ / (p.name + "." + what); }

    void startExchange(Property &p, const std::string &scenario, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{ROOMLINK_EXCHANGE_PROGRAM, "--listen", "127.0.0.1:0", "--port-file", file(p, "port"),
                                      "--config", dir_ / "exchange.conf", "--journal", file(p, "journal.jsonl")};
        if (!scenario.empty()) {
            writeFile(file(p, "scenario"), scenario);
            argv.insert(argv.end(), {"--scenario", file(p, "scenario")});
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        p.exchange = std::make_unique<Process>(argv, std::vector<std::string>{}, file(p, "exchange.out"));
        ASSERT_TRUE(eventually([&] { return !readFile(file(p, "port")).empty(); }, 10s)) << readFile(file(p, "exchange.out"));
    }

    // The property's daemon, joined to the fabric (through its cutter when it has one).
    void startDaemon(Property &p) {
        writeFile(file(p, "creds"), "user=" + p.name + "\npassword=pw-" + p.name + "\n", 0600);
        std::string urls = p.wan ? "nats://127.0.0.1:" + std::to_string(p.wan->port()) : urls_;
        writeFile(file(p, "conf"), "user=hotel\npassword=s3cret-Pa55\nproperty=" + p.name + "\nfabric=" + urls + "\nfabric_credentials=" +
                                       file(p, "creds") + "\nfabric_health_s=5\n" + ca(), 0600);
        if (access(file(p, "db").c_str(), F_OK) != 0) {
            ASSERT_EQ(runProgram({ROOMLINK_HOST_PROGRAM, "--db", file(p, "db"), "init"}).exitCode, 0);
        }
        std::string out = file(p, "daemon" + std::to_string(++p.starts) + ".out");
        p.daemon = std::make_unique<Process>(
            std::vector<std::string>{ROOMLINK_HOST_PROGRAM, "--config", file(p, "conf"), "--db", file(p, "db"), "run", "--exchange",
                                     "tcp:127.0.0.1:" + std::to_string(std::stoi(readFile(file(p, "port")))), "--driver", ROOMLINK_DRIVER_LIBRARY},
            std::vector<std::string>{"NO_COLOR=1"}, out);
    }

    void startProperties(const std::map<std::string, std::string> &scenarios, std::vector<std::string> exchangeExtra = {}) {
        for (Property &p : properties_) {
            auto it = scenarios.find(p.name);
            startExchange(p, it == scenarios.end() ? "" : it->second, exchangeExtra);
            startDaemon(p);
        }
    }

    Gateway startGateway(const std::string &name, int silentAfter = 60) {
        Gateway g;
        writeFile(dir_ / (name + ".conf"), "listen=127.0.0.1:0\ntoken_file=" + (dir_ / "token") + "\nfabric=" + urls_ + "\nfabric_credentials=" +
                                               (dir_ / "gateway.creds") + "\nsilent_after_s=" + std::to_string(silentAfter) + "\n" + ca(), 0600);
        g.output = dir_ / (name + ".out");
        g.process = std::make_unique<Process>(std::vector<std::string>{ROOMLINK_GATEWAY_PROGRAM, "--config", dir_ / (name + ".conf")},
                                              std::vector<std::string>{}, g.output);
        const std::string marker = "serving the chain's API on 127.0.0.1:";
        EXPECT_TRUE(eventually([&] { return readFile(g.output).find(marker) != std::string::npos || !g.process->running(); }, 10s));
        std::string text = readFile(g.output);
        size_t at = text.find(marker);
        EXPECT_NE(at, std::string::npos) << text;
        if (at != std::string::npos) g.port = std::stoi(text.substr(at + marker.size()));
        return g;
    }

    struct Reply {
        int status = 0;
        Json body;
        httplib::Headers headers;
    };
    Reply call(const Gateway &g, const std::string &method, const std::string &path, const std::string &body = {}, const std::string &key = {},
               const std::string &token = kToken) {
        httplib::Client client("127.0.0.1", g.port);
        client.set_read_timeout(70, 0);
        httplib::Headers headers;
        if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
        if (!key.empty()) headers.emplace("Idempotency-Key", key);
        httplib::Result r = method == "GET" ? client.Get(path, headers) : client.Post(path, headers, body, "application/json");
        Reply out;
        if (!r) return out;
        out.status = r->status;
        out.body = Json::parse(r->body, nullptr, false);
        out.headers = r->headers;
        return out;
    }

    // Every posting of the chain's feed through this gateway from the start, read in pages of `page`.
    std::vector<Json> feed(const Gateway &g, const std::string &filter = {}, int page = 7) {
        std::vector<Json> out;
        uint64_t after = 0;
        while (true) {
            Reply r = call(g, "GET", "/v1/postings?limit=" + std::to_string(page) + "&after=" + std::to_string(after) + (filter.empty() ? "" : "&property=" + filter));
            if (r.status != 200) {
                ADD_FAILURE() << "feed: " << r.status << " " << r.body;
                return out;
            }
            for (const Json &p : r.body["postings"]) out.push_back(p);
            if (r.body["postings"].empty()) return out;
            after = r.body["next"];
        }
    }

    // What the exchange posted, once each (a message it sent again after a lost acknowledgement counts once).
    std::vector<std::string> journalPostings(const Property &p) {
        std::vector<std::string> out;
        std::set<std::string> seen;
        std::ifstream in(file(p, "journal.jsonl"));
        for (std::string line; std::getline(in, line);) {
            Json j = Json::parse(line, nullptr, false);
            if (!j.is_object() || j["dir"] != "out") continue;
            std::string command = j.value("command", ""), kind = command == "VIPPhoneChargePosting" ? "charge"
                                                               : command == "VIPWakeUpReport"       ? "wakeup"
                                                               : command == "VIPRoomStatus"         ? "room_status"
                                                                                                    : "";
            if (kind.empty()) continue;
            std::string key = postingKey(kind, j["fields"].value("RoomNumber", ""), j["fields"].value("DialedDigits", ""));
            if (seen.insert(key).second) out.push_back(key);
        }
        return out;
    }
    size_t journalCount(const Property &p, const std::string &command) {
        std::string journal = readFile(file(p, "journal.jsonl"));
        size_t n = 0;
        for (size_t at = journal.find("\"command\":\"" + command + "\""); at != std::string::npos; at = journal.find("\"command\":\"" + command + "\"", at + 1))
            ++n;
        return n;
    }

    // The feed's postings of each property, in the feed's order, checked: cursors rising, no outbox id twice.
    std::map<std::string, std::vector<std::string>> byProperty(const std::vector<Json> &postings) {
        std::map<std::string, std::vector<std::string>> out;
        std::map<std::string, int64_t> lastOutbox;
        uint64_t lastCursor = 0;
        for (const Json &p : postings) {
            EXPECT_GT(p["cursor"].get<uint64_t>(), lastCursor);
            lastCursor = p["cursor"];
            std::string name = p["property"];
            EXPECT_GT(p["outbox_id"].get<int64_t>(), lastOutbox[name]) << "out of order or twice: " << p;
            lastOutbox[name] = p["outbox_id"];
            out[name].push_back(postingKey(p["kind"], p.value("room", ""), p.value("digits", "")));
        }
        return out;
    }

    // Until the feed holds every posting that each exchange's journal holds; then the two must be equal.
    // Each exchange posts `posted` in all: first until its journal holds them, then until the feed does.
    void expectFeedMatchesJournals(const Gateway &g, size_t posted, std::chrono::seconds timeout) {
        for (Property &p : properties_)
            ASSERT_TRUE(eventually([&] { return journalPostings(p).size() >= posted; }, timeout)) << p.name << ": " << journalPostings(p).size();
        std::map<std::string, std::vector<std::string>> fed;
        bool complete = eventually([&] {
            fed = byProperty(feed(g, {}, 200));
            for (Property &p : properties_)
                if (fed[p.name].size() < journalPostings(p).size()) return false;
            return true;
        }, timeout, 250ms);
        for (Property &p : properties_) EXPECT_EQ(fed[p.name], journalPostings(p)) << p.name << (complete ? "" : " (the feed never caught up)");
    }

    std::string logs() {
        std::string out;
        for (Property &p : properties_) out += readFile(file(p, "daemon" + std::to_string(p.starts) + ".out")) + readFile(file(p, "exchange.out"));
        for (Gateway &g : gateways_) out += readFile(g.output);
        return out;
    }

    std::string stateAt(const Gateway &g, const std::string &id) {
        Reply r = call(g, "GET", "/v1/events/" + id);
        return r.status == 200 ? r.body.value("state", "") : std::to_string(r.status);
    }

    // The authority of a TLS fabric, for every client's configuration; empty on a plain one.
    std::string ca() const { return caFile_.empty() ? "" : "fabric_ca=" + caFile_ + "\n"; }

    TempDir dir_;
    std::string program_, urls_, caFile_;
    std::vector<std::unique_ptr<NatsServer>> nodes_;
    std::vector<Property> properties_;
    std::vector<Gateway> gateways_;
};

// Events sent through either gateway reach their own property's exchange and no other, once however often they are
// sent again with their key; their final state is seen at both gateways; every posting of every exchange is in the
// one feed exactly once, in its property's order, whichever gateway serves it; and the API's refusals are
// problem documents.
TEST_F(ChainTest, EventsReachOnlyTheirPropertyAndTheFeedHoldsEveryPostingOnceInOrder) {
    startFabric(1);
    std::map<std::string, std::string> scenarios;
    for (size_t i = 0; i < kProperties.size(); ++i) {
        std::string n = std::to_string(i + 1);
        scenarios[kProperties[i]] = "@1s charge 30" + n + " 0100" + n + " 60 1.00\n+100ms room-status 40" + n + " 2\n+100ms wakeup-report 50" + n +
                                    " ANSWERED\n+100ms charge 31" + n + " 0200" + n + " 30 0.50\n+300ms charge 32" + n + " 0300" + n + " 20 0.20\n";
    }
    startProperties(scenarios);
    Gateway a = startGateway("gw-a"), b = startGateway("gw-b");
    ASSERT_TRUE(eventually([&] { Reply r = call(a, "GET", "/v1/properties"); return r.status == 200 && r.body["properties"].size() == 3; }, 30s))
        << call(a, "GET", "/v1/properties").body << NatsClient(urls_, "admin", "pw-admin").records("ROOMLINK_HEALTH", "roomlink.zg-centar.health").size();

    Reply zg = call(a, "POST", "/v1/properties/zg-centar/events", R"({"kind":"check-in","room":"301","guest_number":"2002","last":"Horvat"})", "zg-1");
    ASSERT_EQ(zg.status, 202) << zg.body;
    EXPECT_EQ(zg.body["id"], "zg-1");
    Reply st = call(b, "POST", "/v1/properties/st-split/events", R"({"kind":"check-in","room":"302","guest_number":"3003","last":"Kovac"})", "st-1");
    ASSERT_EQ(st.status, 202) << st.body;
    // The same key at another property is another command; the same request again through the other gateway is none.
    Reply ri = call(b, "POST", "/v1/properties/ri-molo/events:batch",
                    R"({"events":[{"kind":"check-in","room":"304","guest_number":"4004","last":"Babic"},{"kind":"dnd","room":"304","state":"on"}]})", "zg-1");
    ASSERT_EQ(ri.status, 202) << ri.body;
    Reply again = call(b, "POST", "/v1/properties/zg-centar/events", R"({"kind":"check-in","room":"301","guest_number":"2002","last":"Horvat"})", "zg-1");
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.headers.count("Idempotent-Replayed"), 1u);
    Reply other = call(a, "POST", "/v1/properties/zg-centar/events", R"({"kind":"check-in","room":"399","guest_number":"9"})", "zg-1");
    EXPECT_EQ(other.status, 409) << other.body;

    for (const Gateway *g : {&a, &b}) {
        EXPECT_TRUE(eventually([&] { return stateAt(*g, "zg-1?property=zg-centar") == "done"; }, 30s)) << stateAt(*g, "zg-1?property=zg-centar");
        EXPECT_TRUE(eventually([&] { return stateAt(*g, "st-1") == "done"; }, 30s)) << stateAt(*g, "st-1");
        EXPECT_TRUE(eventually([&] { return stateAt(*g, "zg-1%2F2") == "done"; }, 30s)) << stateAt(*g, "zg-1%2F2");
    }
    Reply state = call(b, "GET", "/v1/events/st-1");
    EXPECT_EQ(state.body["property"], "st-split");
    EXPECT_EQ(state.body["room"], "302");
    EXPECT_EQ(journalCount(property("zg-centar"), "VIPGuestCheckIn"), 1u);
    EXPECT_EQ(journalCount(property("st-split"), "VIPGuestCheckIn"), 1u);
    EXPECT_EQ(journalCount(property("ri-molo"), "VIPGuestCheckIn"), 1u);
    EXPECT_EQ(journalCount(property("ri-molo"), "VIPDoNotDisturb"), 1u);
    EXPECT_EQ(journalCount(property("zg-centar"), "VIPDoNotDisturb"), 0u);
    EXPECT_NE(readFile(file(property("zg-centar"), "journal.jsonl")).find("Horvat"), std::string::npos);
    EXPECT_EQ(readFile(file(property("st-split"), "journal.jsonl")).find("Horvat"), std::string::npos);

    expectFeedMatchesJournals(a, 5, 30s);
    EXPECT_EQ(feed(a), feed(b));  // the same answers from either gateway, in pages of any size
    std::vector<Json> split = feed(b, "st-split", 2);
    ASSERT_EQ(split.size(), 5u);
    for (const Json &p : split) EXPECT_EQ(p["property"], "st-split");
    // A record gone from the stream (aged out, or removed by the operator) is a gap that the feed steps over.
    std::vector<Json> whole = feed(a, {}, 1000);
    ASSERT_GE(whole.size(), 4u);
    NatsClient admin(urls_, "admin", "pw-admin");
    ASSERT_EQ(admin.deleteMessage("ROOMLINK_POSTINGS", whole[1]["cursor"]), NATS_OK);
    ASSERT_EQ(admin.deleteMessage("ROOMLINK_POSTINGS", whole[0]["cursor"]), NATS_OK);
    std::vector<Json> gapped = feed(b, {}, 3);
    whole.erase(whole.begin(), whole.begin() + 2);
    EXPECT_EQ(gapped, whole);

    // The health records come every 5 s: the first may be from before the log-in.
    Reply properties;
    EXPECT_TRUE(eventually([&] {
        properties = call(b, "GET", "/v1/properties");
        for (const Json &p : properties.body["properties"])
            if (p["link"] != "up" || p["state"] != "heard" || p["last_log_in"] == "") return false;
        return properties.body["properties"].size() == 3;
    }, 15s, 200ms)) << properties.body;

    // The API's rules: a token, known properties, bodies the edge could take, all refusals as problem documents.
    struct Refusal {
        const char *what, *method, *path, *body, *token;
        int status;
        const char *field;
    } refusals[] = {
        {"no token", "GET", "/v1/properties", "", "", 401, ""},
        {"another token", "GET", "/v1/properties", "", "not-the-chain-token-at-all", 403, ""},
        {"unknown property", "POST", "/v1/properties/os-drava/events", R"({"kind":"dnd","room":"1","state":"on"})", kToken.c_str(), 404, "property"},
        {"no such kind", "POST", "/v1/properties/zg-centar/events", R"({"kind":"fax","room":"1"})", kToken.c_str(), 400, "kind"},
        {"unknown field", "POST", "/v1/properties/zg-centar/events", R"({"kind":"dnd","room":"1","colour":"red"})", kToken.c_str(), 400, "colour"},
        {"batch field", "POST", "/v1/properties/zg-centar/events:batch", R"({"events":[{"kind":"dnd","room":"1","state":"on"},{"kind":"dnd"}]})",
         kToken.c_str(), 400, "events[1].room"},
        {"empty batch", "POST", "/v1/properties/zg-centar/events:batch", R"({"events":[]})", kToken.c_str(), 400, "events"},
        {"no json", "POST", "/v1/properties/zg-centar/events", "{", kToken.c_str(), 400, ""},
        {"bad cursor", "GET", "/v1/postings?after=-1", "", kToken.c_str(), 400, "after"},
        {"unknown command", "GET", "/v1/events/never-sent", "", kToken.c_str(), 404, ""},
        {"no route", "GET", "/v1/nothing", "", kToken.c_str(), 404, ""},
        {"wrong method", "POST", "/v1/postings", "{}", kToken.c_str(), 405, ""},
    };
    for (const Refusal &r : refusals) {
        Reply reply = call(a, r.method, r.path, r.body, "", r.token);
        EXPECT_EQ(reply.status, r.status) << r.what << ": " << reply.body;
        EXPECT_EQ(reply.headers.find("Content-Type") != reply.headers.end() ? reply.headers.find("Content-Type")->second : "", "application/problem+json") << r.what;
        EXPECT_EQ(reply.body.value("status", 0), r.status) << r.what;
        if (*r.field != 0) {
            EXPECT_EQ(reply.body.value("field", ""), r.field) << r.what << ": " << reply.body;
        }
    }
    EXPECT_EQ(journalCount(property("zg-centar"), "VIPDoNotDisturb"), 0u);  // nothing refused was sent

    // A long poll answers as soon as a posting arrives, with it alone.
    uint64_t last = call(a, "GET", "/v1/postings?after=0&limit=1000").body["next"];
    Reply polled;
    std::thread poll([&] { polled = call(b, "GET", "/v1/postings?wait=30&after=" + std::to_string(last)); });
    std::this_thread::sleep_for(300ms);
    NatsClient zagreb(urls_, "zg-centar", "pw-zg-centar");
    ASSERT_EQ(zagreb.publish("roomlink.zg-centar.postings", R"({"property":"zg-centar","outbox_id":99999,"kind":"room_status","room":"999"})",
                             "zg-centar:99999"), NATS_OK);
    poll.join();
    ASSERT_EQ(polled.status, 200) << polled.body;
    ASSERT_EQ(polled.body["postings"].size(), 1u) << polled.body;
    EXPECT_EQ(polled.body["postings"][0]["room"], "999");
}

// Three nodes on loopback with R3 streams: one SIGKILLed during the exchanges' load and started again. The edges and
// the gateways go on through the others; every posting is in the feed once, in its property's order, and events
// sent while the node was down reach their exchanges once.
TEST_F(ChainTest, ANodeKilledDuringLoadLosesAndDoublesNothing) {
    startFabric(3);
    startProperties({}, {"--load", "20", "--load-duration", "4", "--load-kind", "charge"});
    Gateway a = startGateway("gw-a"), b = startGateway("gw-b");
    ASSERT_TRUE(eventually([&] { return call(a, "GET", "/v1/postings?limit=1000").body["postings"].size() >= 30; }, 30s)) << logs();
    nodes_[0]->stop(SIGKILL);
    for (size_t i = 0; i < kProperties.size(); ++i) {
        const Gateway &g = i % 2 == 0 ? a : b;
        std::string body = R"({"kind":"check-in","room":"40)" + std::to_string(i) + R"(","guest_number":"77","last":"Outage)" + std::to_string(i) + R"("})";
        Reply r;
        // The cluster may take a moment to elect new leaders: the client retries with its key, as it must.
        ASSERT_TRUE(eventually([&] { return (r = call(g, "POST", "/v1/properties/" + kProperties[i] + "/events", body, "outage-" + std::to_string(i))).status / 100 == 2; },
                               20s, 500ms)) << r.status << r.body;
    }
    std::this_thread::sleep_for(1s);
    nodes_[0]->start();
    expectFeedMatchesJournals(b, 80, 60s);
    EXPECT_EQ(feed(a, {}, 100), feed(b, {}, 100));
    for (size_t i = 0; i < kProperties.size(); ++i) {
        EXPECT_TRUE(eventually([&] { return stateAt(a, "outage-" + std::to_string(i)) == "done"; }, 30s)) << stateAt(a, "outage-" + std::to_string(i));
        EXPECT_EQ(journalCount(property(kProperties[i]), "VIPGuestCheckIn"), 1u) << kProperties[i];
    }
}

// A property cut off from the fabric (its line down) goes on at home: its exchange posts, the chain's commands for
// it wait in the stream, and the gateways show it silent. Rejoined, all of it arrives in order and the commands
// reach its exchange once.
TEST_F(ChainTest, APropertyCutOffAndRejoinedLosesNothing) {
    startFabric(1);
    Property &zg = property("zg-centar");
    zg.wan = std::make_unique<TcpCutter>(std::stoi(urls_.substr(urls_.rfind(':') + 1)));
    std::string busy = "@3s charge 301 05000 10 1.00\n";
    for (int i = 1; i < 40; ++i) busy += "+300ms charge 3" + std::to_string(i % 10) + "1 05" + std::to_string(100 + i) + " 10 1.00\n";
    startProperties({{"zg-centar", busy}, {"st-split", "@1s charge 302 0600 10 1.00\n"}, {"ri-molo", "@1s room-status 303 2\n"}});
    Gateway a = startGateway("gw-a", 8), b = startGateway("gw-b", 8);
    ASSERT_TRUE(eventually([&] { Reply r = call(a, "GET", "/v1/properties"); return r.status == 200 && r.body["properties"].size() == 3; }, 30s)) << logs();
    zg.wan->cut();
    auto stateOf = [&](const Gateway &g, const std::string &name) {
        Reply r = call(g, "GET", "/v1/properties");
        for (const Json &p : r.body["properties"])
            if (p["property"] == name) return p.value("state", "");
        return std::string("missing");
    };
    ASSERT_EQ(call(b, "POST", "/v1/properties/zg-centar/events", R"({"kind":"check-in","room":"310","guest_number":"5","last":"Offline"})", "while-cut").status, 202);
    ASSERT_TRUE(eventually([&] { return stateOf(a, "zg-centar") == "silent"; }, 30s)) << call(a, "GET", "/v1/properties").body;
    EXPECT_EQ(stateOf(b, "zg-centar"), "silent");
    EXPECT_TRUE(eventually([&] { return stateOf(b, "st-split") == "heard"; }, 15s));  // its records go on every 5 s
    EXPECT_EQ(journalCount(zg, "VIPGuestCheckIn"), 0u);
    zg.wan->rejoin();
    ASSERT_TRUE(eventually([&] { return journalPostings(zg).size() == 40; }, 30s)) << journalPostings(zg).size();
    expectFeedMatchesJournals(a, 1, 60s);
    EXPECT_TRUE(eventually([&] { return stateAt(b, "while-cut") == "done"; }, 30s)) << stateAt(b, "while-cut");
    EXPECT_EQ(journalCount(zg, "VIPGuestCheckIn"), 1u);
    EXPECT_TRUE(eventually([&] { return stateOf(a, "zg-centar") == "heard"; }, 30s));
}

// Writes a request on a raw connection to the gateway and leaves it open.
int sendRaw(int port, const std::string &bytes) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return -1;
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return fd;
}

// A gateway killed in the middle of a request (before its body is whole, or with the request whole and its answer
// not yet written): the client's retry with the same key through the other gateway queues the event once.
TEST_F(ChainTest, AGatewayKilledMidRequestAndTheRetryThroughAnotherQueuesOnce) {
    startFabric(1);
    startProperties({});
    Gateway b = startGateway("gw-b");
    ASSERT_TRUE(eventually([&] { Reply r = call(b, "GET", "/v1/properties"); return r.status == 200 && r.body["properties"].size() == 3; }, 30s)) << logs();
    struct Case {
        const char *what;
        bool wholeRequest;
    } cases[] = {{"half the body", false}, {"the whole request", true}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string key = "killed-" + std::to_string(++n), last = "Retry" + std::to_string(n);
        std::string body = R"({"kind":"check-in","room":"32)" + std::to_string(n) + R"(","guest_number":"8","last":")" + last + R"("})";
        Gateway a = startGateway("gw-a" + std::to_string(n));
        std::string head = "POST /v1/properties/st-split/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
                           "\r\nContent-Type: application/json\r\nIdempotency-Key: " + key + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        int fd = sendRaw(a.port, head + (c.wholeRequest ? body : body.substr(0, body.size() / 2)));
        ASSERT_GE(fd, 0);
        a.process->signal(SIGKILL);
        a.process->wait(10s);
        close(fd);
        Reply retry = call(b, "POST", "/v1/properties/st-split/events", body, key);
        EXPECT_TRUE(retry.status == 202 || retry.status == 200) << retry.status << retry.body;
        EXPECT_EQ(call(b, "POST", "/v1/properties/st-split/events", body, key).status, 200);
        EXPECT_TRUE(eventually([&] { return stateAt(b, key) == "done"; }, 30s)) << stateAt(b, key);
        EXPECT_EQ(journalCount(property("st-split"), "VIPGuestCheckIn"), static_cast<size_t>(n)) << "queued twice, or never";
    }
    // Stopped while a long poll waits for a minute, a gateway ends that wait and exits cleanly, well within it.
    uint64_t last = call(b, "GET", "/v1/postings?limit=1000").body["next"];
    std::thread poll([&] { call(b, "GET", "/v1/postings?wait=60&after=" + std::to_string(last)); });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(b.process->stop(SIGTERM, 20s), 0) << readFile(b.output);
    poll.join();
}

// The fabric over TLS, its certificate made here with openssl: the daemons and a gateway check it against the
// authority they are given (fabric_ca=), and events and postings cross as on a plain fabric.
TEST_F(ChainTest, TheChainWorksOverATlsFabric) {
    if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is not installed (scripts/deps installs it)";
    Result made = runProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                              "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", dir_ / "key.pem", "-out", dir_ / "cert.pem"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    caFile_ = dir_ / "cert.pem";
    startFabric(1, "tls {\n  cert_file: \"" + (dir_ / "cert.pem") + "\"\n  key_file: \"" + (dir_ / "key.pem") + "\"\n}\n");
    ASSERT_EQ(urls_.rfind("tls://", 0), 0u) << urls_;
    startProperties({{"zg-centar", "@1s charge 301 0700 10 1.00\n"}});
    Gateway a = startGateway("gw-a");
    ASSERT_TRUE(eventually([&] { Reply r = call(a, "GET", "/v1/properties"); return r.status == 200 && r.body["properties"].size() == 3; }, 30s))
        << call(a, "GET", "/v1/properties").body << logs();
    ASSERT_EQ(call(a, "POST", "/v1/properties/zg-centar/events", R"({"kind":"check-in","room":"301","guest_number":"1","last":"Secure"})", "tls-1").status, 202);
    EXPECT_TRUE(eventually([&] { return stateAt(a, "tls-1") == "done"; }, 30s)) << stateAt(a, "tls-1");
    EXPECT_EQ(journalCount(property("zg-centar"), "VIPGuestCheckIn"), 1u);
    expectFeedMatchesJournals(a, 0, 30s);
    EXPECT_TRUE(eventually([&] { return feed(a, "zg-centar").size() == 1; }, 30s));
}

}  // namespace
}  // namespace roomlink::host::testing
