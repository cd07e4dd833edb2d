// The property's edge of the chain's fabric, with real processes: Debian's nats-server (JetStream, loopback, a free
// port, users with the permissions docs/chain.md gives a property; support/nats.h), roomlink-exchange and
// roomlink-host. The test reads the streams as the chain's operator does, through the NATS C client.
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fabric/command.h"
#include "store/outbox.h"
#include "fabric_settings.h"
#include "store/store.h"
#include "support/nats.h"
#include "support/processes.h"

namespace roomlink::host::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class FabricTest : public ::testing::Test {
protected:
    void SetUp() override {
        program_ = natsServerProgram();
        if (program_.empty()) GTEST_SKIP() << "nats-server is not installed (scripts/deps installs it); the fabric tests are skipped";
        if (std::string(ROOMLINK_EXCHANGE_PROGRAM).empty()) GTEST_SKIP() << "roomlink-exchange is not part of this build";
        nats_ = std::make_unique<NatsServer>(dir_, program_);
        writeFile(dir_ / "exchange.conf", "user=hotel\npassword=s3cret-Pa55\n", 0600);
        writeFile(dir_ / "admin.creds", "user=admin\npassword=pw-admin\n", 0600);
        writeFile(dir_ / "admin.conf", "fabric=" + nats_->url() + "\nfabric_credentials=" + (dir_ / "admin.creds") + "\n", 0600);
    }
    void TearDown() override {
        daemon_.reset();
        exchange_.reset();
        if (nats_) nats_->stop();
    }

    void startNatsAndDeclare() {
        nats_->start();
        Result declared = runProgram({ROOMLINK_HOST_PROGRAM, "--config", dir_ / "admin.conf", "fabric-declare"}, {"NO_COLOR=1"});
        ASSERT_EQ(declared.exitCode, 0) << declared.err << nats_->log();
        ASSERT_NE(declared.out.find("created ROOMLINK_POSTINGS"), std::string::npos) << declared.out;
    }

    void startExchange(const std::string &scenario, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{ROOMLINK_EXCHANGE_PROGRAM, "--listen", "127.0.0.1:0", "--port-file", dir_ / "port",
                                      "--config", dir_ / "exchange.conf", "--journal", dir_ / "journal.jsonl"};
        if (!scenario.empty()) {
            writeFile(dir_ / "day.scenario", scenario);
            argv.insert(argv.end(), {"--scenario", dir_ / "day.scenario"});
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        exchange_ = std::make_unique<Process>(argv, std::vector<std::string>{}, dir_ / "exchange.out");
        ASSERT_TRUE(eventually([&] { return !readFile(dir_ / "port").empty(); }, 10s)) << readFile(dir_ / "exchange.out");
    }

    // The daemon of property zg-centar; extra lines go into its configuration.
    void startDaemon(const std::string &extra = "", bool fabric = true) {
        std::string urls = fabricUrls_.empty() ? nats_->url() : fabricUrls_;
        writeFile(dir_ / "zg.creds", "user=zg-centar\npassword=pw-zg-centar\n", 0600);
        std::string config = "user=hotel\npassword=s3cret-Pa55\n" + extra;
        if (fabric)
            config += "property=zg-centar\nfabric=" + urls + "\nfabric_credentials=" + (dir_ / "zg.creds") + "\nfabric_health_s=5\n";
        writeFile(dir_ / "host.conf", config, 0600);
        // Made before the daemon starts, so that the test's reads never meet its first open of a new file.
        if (access(db().c_str(), F_OK) != 0) {
            ASSERT_EQ(runProgram({ROOMLINK_HOST_PROGRAM, "--db", db(), "init"}).exitCode, 0);
        }
        output_ = dir_ / ("daemon" + std::to_string(++starts_) + ".out");
        daemon_ = std::make_unique<Process>(
            std::vector<std::string>{ROOMLINK_HOST_PROGRAM, "--config", dir_ / "host.conf", "--db", db(), "run", "--exchange",
                                     "tcp:127.0.0.1:" + std::to_string(std::stoi(readFile(dir_ / "port"))), "--driver", ROOMLINK_DRIVER_LIBRARY},
            std::vector<std::string>{"NO_COLOR=1"}, output_);
        ASSERT_TRUE(eventually([&] { return state("link") == "up" || !daemon_->running(); }, 20s)) << readFile(output_);
        ASSERT_TRUE(daemon_->running()) << readFile(output_);
    }

    std::string state(const std::string &key) {
        try {
            Store store(db(), false);
            return store.state(key).value_or("");
        } catch (const std::exception &) {
            return {};
        }
    }
    int64_t count(const std::string &sql) {
        Database d(db(), false);
        Statement s = d.prepare(sql);
        return s.step() ? s.integer(0) : -1;
    }
    std::string db() const { return dir_ / "hotel.db"; }
    std::string logs() { return readFile(output_) + readFile(dir_ / "exchange.out"); }

    // The charges the exchange sent, by their digits, in the order first sent.
    std::vector<std::string> journalCharges() {
        std::vector<std::string> out;
        std::set<std::string> seen;
        std::ifstream in(dir_ / "journal.jsonl");
        for (std::string line; std::getline(in, line);) {
            Json j = Json::parse(line, nullptr, false);
            if (j.is_object() && j["dir"] == "out" && j["command"] == "VIPPhoneChargePosting") {
                std::string digits = j["fields"]["DialedDigits"];
                if (seen.insert(digits).second) out.push_back(digits);
            }
        }
        return out;
    }

    TempDir dir_;
    std::string program_, output_, fabricUrls_;
    std::unique_ptr<NatsServer> nats_;
    std::unique_ptr<Process> exchange_, daemon_;
    int starts_ = 0;
};

// Postings and event states go out once each and in the property's order, each under "<property>:<outbox id>";
// commands reach the exchange once however often they come, and one the edge refuses ends as a rejected record.
TEST_F(FabricTest, PostingsEventsAndCommandsCrossTheFabricOnceAndInOrder) {
    startNatsAndDeclare();
    startExchange("@1s charge 301 0038512345 125 2.40\n+200ms room-status 301 3\n+200ms wakeup-report 301 ANSWERED\n+200ms charge 302 0911 30 0.50\n");
    startDaemon();
    NatsClient admin(nats_->url(), "admin", "pw-admin");
    ASSERT_TRUE(admin.ok());
    const std::string commands = "roomlink.zg-centar.commands";
    Json checkIn = {{"id", "cmd-1"}, {"event", {{"kind", "check-in"}, {"room", "301"}, {"guest_number", "2002"}, {"last", "Horvat"}}}};
    ASSERT_EQ(admin.publish(commands, checkIn.dump(), "cmd-1"), NATS_OK);
    ASSERT_EQ(admin.publish(commands, Json{{"id", "cmd-2"}, {"event", {{"kind", "fax"}, {"room", "301"}}}}.dump(), "cmd-2"), NATS_OK);
    ASSERT_EQ(admin.publish(commands, "no json", "cmd-3"), NATS_OK);
    // The same command again under another message id (the stream keeps it): the edge queues nothing twice.
    ASSERT_EQ(admin.publish(commands, checkIn.dump(), "cmd-1-again"), NATS_OK);
    ASSERT_EQ(admin.publish(commands, Json{{"id", "cmd-4"}, {"event", {{"kind", "dnd"}, {"room", "301"}, {"state", "on"}}}}.dump(), "cmd-4"), NATS_OK);

    std::vector<NatsClient::Record> postings, events;
    ASSERT_TRUE(eventually([&] { return (postings = admin.records("ROOMLINK_POSTINGS", "roomlink.zg-centar.postings")).size() >= 4; }, 30s))
        << postings.size() << logs();
    auto done = [&](const char *id) {
        for (auto &r : events)
            if (r.body["command_id"] == id && r.body["state"] == "done") return true;
        return false;
    };
    ASSERT_TRUE(eventually([&] { return events = admin.records("ROOMLINK_EVENTS", "roomlink.zg-centar.events"), done("cmd-1") && done("cmd-4"); }, 30s))
        << logs();

    ASSERT_EQ(postings.size(), 4u);
    const char *kinds[] = {"charge", "room_status", "wakeup", "charge"};
    int64_t lastOutbox = 0;
    for (size_t i = 0; i < postings.size(); ++i) {
        const Json &b = postings[i].body;
        EXPECT_EQ(b["kind"], kinds[i]) << b;
        EXPECT_EQ(b["posting"], static_cast<int64_t>(i + 1)) << b;
        EXPECT_EQ(b["property"], "zg-centar");
        EXPECT_GT(b["outbox_id"].get<int64_t>(), lastOutbox);
        lastOutbox = b["outbox_id"];
        EXPECT_EQ(postings[i].msgId, "zg-centar:" + std::to_string(lastOutbox));
    }
    EXPECT_EQ(postings[0].body["cost"], 2.4);
    EXPECT_EQ(postings[0].body["digits"], "0038512345");
    EXPECT_EQ(postings[3].body["room"], "302");

    std::vector<std::string> states;
    for (auto &r : events)
        if (r.body["command_id"] == "cmd-1") {
            states.push_back(r.body["state"]);
            EXPECT_EQ(r.subject, "roomlink.zg-centar.events.cmd-1");  // the command's own subject, where its last state is found
        }
    EXPECT_EQ(states, (std::vector<std::string>{"pending", "in-flight", "done"}));
    std::string journal = readFile(dir_ / "journal.jsonl");
    size_t first = journal.find("\"command\":\"VIPGuestCheckIn\"");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(journal.find("\"command\":\"VIPGuestCheckIn\"", first + 1), std::string::npos) << "the repeated command reached the exchange twice";
    EXPECT_NE(journal.find("\"GuestLastName\":\"Horvat\""), std::string::npos);

    std::vector<Json> refusals;
    for (auto &r : events)
        if (r.body["state"] == "rejected") refusals.push_back(r.body);
    ASSERT_EQ(refusals.size(), 2u) << refusals.size();
    EXPECT_EQ(refusals[0]["command_id"], "cmd-2");
    EXPECT_NE(refusals[0]["reason"].get<std::string>().find("'fax' is no event kind"), std::string::npos) << refusals[0];
    EXPECT_EQ(refusals[0]["field"], "event.kind");
    EXPECT_EQ(refusals[1]["command_id"], "stream:3");
    EXPECT_EQ(refusals[1]["reason"], "the command is no JSON object");

    std::vector<NatsClient::Record> health;
    ASSERT_TRUE(eventually([&] { return !(health = admin.records("ROOMLINK_HEALTH", "roomlink.zg-centar.health")).empty(); }, 20s));
    EXPECT_EQ(health.back().body["kind"], "health");
    EXPECT_TRUE(health.back().body.contains("backlog")) << health.back().body;
    EXPECT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM outbox") == 0; }, 10s));
    Result status = runProgram({ROOMLINK_HOST_PROGRAM, "--db", db(), "status", "--json"});
    Json s = Json::parse(status.out, nullptr, false);
    ASSERT_TRUE(s.contains("fabric")) << status.out;
    EXPECT_EQ(s["fabric"]["state"], "connected");
    EXPECT_EQ(s["fabric"]["property"], "zg-centar");
    // The threads and the connection end with the daemon, cleanly.
    EXPECT_EQ(daemon_->stop(SIGTERM, 20s), 0) << logs();
}

// With the fabric unreachable the property works as before; its backlog shows in status, /v1/status and /metrics,
// and goes out in order once the fabric is back.
TEST_F(FabricTest, BacklogWaitsWhileTheFabricIsDownAndDrainsInOrder) {
    startNatsAndDeclare();
    nats_->stop();
    std::string scenario = "@1s charge 301 0100 10 1.00\n";
    for (int i = 1; i < 40; ++i) scenario += "+20ms charge 3" + std::to_string(10 + i % 20) + " 01" + std::to_string(100 + i) + " 10 1.00\n";
    startExchange(scenario);
    startDaemon("http=127.0.0.1:0\n");
    ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM charges") == 40; }, 30s)) << logs();
    EXPECT_EQ(state("fabric"), "down");
    EXPECT_GE(count("SELECT COUNT(*) FROM outbox WHERE stream = 'postings'"), 40);
    Result status = runProgram({ROOMLINK_HOST_PROGRAM, "--db", db(), "status", "--json"});
    Json s = Json::parse(status.out, nullptr, false);
    ASSERT_TRUE(s.contains("fabric")) << status.out;
    EXPECT_GE(s["fabric"]["backlog"].get<int64_t>(), 40) << s["fabric"];
    EXPECT_EQ(s["fabric"]["state"], "down");
    Result metrics = runProgram({"/usr/bin/curl", "-s", "http://" + state("http") + "/metrics"});
    EXPECT_NE(metrics.out.find("roomlink_fabric_backlog "), std::string::npos) << metrics.out;
    EXPECT_NE(metrics.out.find("roomlink_fabric_backlog_oldest_age_seconds "), std::string::npos) << metrics.out;
    Result api = runProgram({"/usr/bin/curl", "-s", "http://" + state("http") + "/v1/status"});
    EXPECT_NE(api.out.find("\"backlog\":"), std::string::npos) << api.out;

    // Events queued through the local API while the fabric is down go out after the postings, in order.
    for (int i = 0; i < 3; ++i)
        runProgram({"/usr/bin/curl", "-s", "-X", "POST", "-H", "Content-Type: application/json", "--data",
                    R"({"kind":"check-in","guest_number":"7","room":"30)" + std::to_string(i + 1) + R"("})", "http://" + state("http") + "/v1/events"});
    ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM events WHERE state = 'done'") == 3; }, 30s)) << logs();

    nats_->start();
    NatsClient admin(nats_->url(), "admin", "pw-admin");
    ASSERT_TRUE(admin.ok());
    std::vector<NatsClient::Record> postings, events;
    ASSERT_TRUE(eventually([&] { return (postings = admin.records("ROOMLINK_POSTINGS", "roomlink.zg-centar.postings")).size() >= 40; }, 30s))
        << postings.size() << logs();
    ASSERT_TRUE(eventually([&] { return (events = admin.records("ROOMLINK_EVENTS", "roomlink.zg-centar.events")).size() >= 9; }, 30s)) << logs();
    EXPECT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM outbox") == 0; }, 10s));
    EXPECT_EQ(state("fabric"), "connected");
    std::vector<std::string> sent = journalCharges(), published;
    for (auto &p : postings) published.push_back(p.body["digits"]);
    EXPECT_EQ(published, sent);
    EXPECT_EQ(postings.size(), 40u);
    for (size_t i = 1; i < events.size(); ++i) EXPECT_GT(events[i].body["outbox_id"].get<int64_t>(), events[i - 1].body["outbox_id"].get<int64_t>());
    std::map<int64_t, std::vector<std::string>> states;
    for (auto &e : events) states[e.body["event_id"].get<int64_t>()].push_back(e.body["state"]);
    ASSERT_EQ(states.size(), 3u);
    for (auto &[id, seen] : states) EXPECT_EQ(seen, (std::vector<std::string>{"pending", "in-flight", "done"})) << id;
}

// A daemon SIGKILLed after its rows were published but before they were deleted publishes them again at its next
// start: the stream drops every repeat by its message id, and nothing the exchange posted is lost.
TEST_F(FabricTest, ADaemonKilledBetweenPublishAndMarkDoublesNothing) {
    startNatsAndDeclare();
    ASSERT_EQ(runProgram({ROOMLINK_HOST_PROGRAM, "--db", db(), "init"}).exitCode, 0);
    {
        // Every row the relay deletes is kept aside, to be put back as a crash before the delete would leave it.
        Database d(db(), false);
        d.exec("CREATE TABLE published AS SELECT * FROM outbox WHERE 0;"
               "CREATE TRIGGER keep_published BEFORE DELETE ON outbox BEGIN INSERT INTO published VALUES (OLD.id, OLD.stream, OLD.record, OLD.created_ms); END;");
    }
    startExchange("", {"--load", "40", "--load-duration", "3", "--load-kind", "charge"});
    startDaemon();
    NatsClient admin(nats_->url(), "admin", "pw-admin");
    ASSERT_TRUE(admin.ok());
    ASSERT_TRUE(eventually([&] { return admin.records("ROOMLINK_POSTINGS", "roomlink.zg-centar.postings").size() >= 20; }, 30s)) << logs();
    daemon_->signal(SIGKILL);
    daemon_->wait(10s);
    int64_t restored = 0;
    {
        Database d(db(), false);
        d.exec("INSERT OR IGNORE INTO outbox SELECT * FROM published; DELETE FROM published;");
        restored = count("SELECT COUNT(*) FROM outbox");
    }
    EXPECT_GE(restored, 20);
    startDaemon();
    ASSERT_TRUE(eventually([&] { return journalCharges().size() == 120; }, 40s)) << logs();
    // The last charges may still be on their way to the store: until what it holds is in the stream, and no more.
    std::vector<NatsClient::Record> postings;
    ASSERT_TRUE(eventually([&] {
        return count("SELECT COUNT(*) FROM outbox WHERE stream <> 'health'") == 0 &&
               static_cast<int64_t>((postings = admin.records("ROOMLINK_POSTINGS", "roomlink.zg-centar.postings")).size()) == count("SELECT COUNT(*) FROM charges");
    }, 20s)) << postings.size() << " published, " << count("SELECT COUNT(*) FROM charges") << " stored";
    std::set<int64_t> outboxIds, postingSeqs;
    std::set<std::string> digits;
    for (auto &p : postings) {
        EXPECT_TRUE(outboxIds.insert(p.body["outbox_id"].get<int64_t>()).second) << "twice: " << p.body;
        EXPECT_TRUE(postingSeqs.insert(p.body["posting"].get<int64_t>()).second) << "twice: " << p.body;
        digits.insert(p.body["digits"].get<std::string>());
    }
    EXPECT_EQ(static_cast<int64_t>(postings.size()), count("SELECT COUNT(*) FROM charges"));
    for (size_t i = 1; i < postings.size(); ++i) EXPECT_GT(postings[i].body["posting"], postings[i - 1].body["posting"]);
    std::set<std::string> stored;
    {
        Store store(db(), false);
        for (const ChargeRow &c : store.charges()) stored.insert(c.digits);
    }
    EXPECT_EQ(digits, stored);
    // The load went on across the kill; only what was in flight at that moment may be missing at the property.
    EXPECT_GE(stored.size(), 110u);
}

// A backlog of thousands of rows goes out in batches, with a server SIGKILLed while they are in flight and started
// again: every row is in the stream once, in the outbox's order, under its own message id, and the outbox empties.
TEST_F(FabricTest, ABacklogDrainsInBatchesThroughAServerKilledMidwayLosingAndDoublingNothing) {
    constexpr int kRows = 5000;
    startNatsAndDeclare();
    nats_->stop();
    ASSERT_EQ(runProgram({ROOMLINK_HOST_PROGRAM, "--db", db(), "init"}).exitCode, 0);
    {
        Database d(db(), false);
        d.exec(("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kRows) +
               ") INSERT INTO outbox(stream, record, created_ms) SELECT 'postings', '{\"kind\":\"charge\",\"posting\":' || i || '}', 0 FROM n")
                   .c_str());
    }
    startExchange("");
    startDaemon();
    ASSERT_GE(count("SELECT COUNT(*) FROM outbox WHERE stream = 'postings'"), kRows);
    nats_->start();
    // Killed once the first batches are marked, while later ones are on their way.
    ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM outbox WHERE stream = 'postings'") < kRows; }, 30s, 1ms)) << logs();
    nats_->stop(SIGKILL);
    int64_t left = count("SELECT COUNT(*) FROM outbox WHERE stream = 'postings'");
    std::this_thread::sleep_for(500ms);
    nats_->start();
    ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM outbox WHERE stream = 'postings'") == 0; }, 60s)) << logs();
    NatsClient admin(nats_->url(), "admin", "pw-admin");
    ASSERT_TRUE(admin.ok());
    std::vector<NatsClient::Record> postings = admin.records("ROOMLINK_POSTINGS", "roomlink.zg-centar.postings");
    ASSERT_EQ(postings.size(), static_cast<size_t>(kRows)) << left << " rows were left at the kill";
    for (size_t i = 0; i < postings.size(); ++i) {
        ASSERT_EQ(postings[i].body["posting"], static_cast<int64_t>(i + 1)) << "out of order or twice at " << i;
        ASSERT_EQ(postings[i].msgId, "zg-centar:" + std::to_string(postings[i].body["outbox_id"].get<int64_t>()));
    }
    EXPECT_GT(left, 0) << "the kill came after the whole backlog was out: nothing was in flight";
}

// One property cannot publish under another's subjects nor take its commands: the server's authorization refuses.
TEST_F(FabricTest, APropertyCannotPublishAsAnother) {
    startNatsAndDeclare();
    NatsClient zagreb(nats_->url(), "zg-centar", "pw-zg-centar");
    ASSERT_TRUE(zagreb.ok());
    EXPECT_EQ(zagreb.publish("roomlink.zg-centar.postings", R"({"kind":"charge"})", "zg-centar:1"), NATS_OK);
    EXPECT_NE(zagreb.publish("roomlink.st-split.postings", R"({"kind":"charge"})", "st-split:1"), NATS_OK);
    EXPECT_NE(zagreb.publish("roomlink.st-split.commands", R"({"id":"x"})", "x"), NATS_OK);
    NatsClient admin(nats_->url(), "admin", "pw-admin");
    EXPECT_TRUE(admin.records("ROOMLINK_POSTINGS", "roomlink.st-split.postings").empty());
    EXPECT_TRUE(admin.records("ROOMLINK_COMMANDS", "roomlink.st-split.commands").empty());
    EXPECT_EQ(admin.records("ROOMLINK_POSTINGS", "roomlink.zg-centar.postings").size(), 1u);
}

// Three nodes on loopback with R3 streams: a node SIGKILLed during the exchange's load and started again loses
// nothing and doubles nothing, the relay going on through the others.
TEST_F(FabricTest, ANodeOfTheClusterKilledDuringLoadLosesAndDoublesNothing) {
    std::vector<int> routes = {freePort(), freePort(), freePort()};
    std::vector<std::unique_ptr<NatsServer>> nodes;
    for (int i = 0; i < 3; ++i) {
        std::vector<int> others;
        for (int j = 0; j < 3; ++j)
            if (j != i) others.push_back(routes[j]);
        nodes.push_back(std::make_unique<NatsServer>(dir_, program_, "n" + std::to_string(i + 1), routes[i], others));
    }
    for (auto &n : nodes) n->start();
    fabricUrls_ = nodes[0]->url() + "," + nodes[1]->url() + "," + nodes[2]->url();
    writeFile(dir_ / "admin.conf", "fabric=" + fabricUrls_ + "\nfabric_credentials=" + (dir_ / "admin.creds") + "\n", 0600);
    // The cluster elects its JetStream leader some moments after the nodes are up.
    Result declared;
    ASSERT_TRUE(eventually([&] { return (declared = runProgram({ROOMLINK_HOST_PROGRAM, "--config", dir_ / "admin.conf", "fabric-declare", "--replicas", "3"},
                                                               {"NO_COLOR=1"})).exitCode == 0; }, 30s, 1s))
        << declared.err << nodes[0]->log();
    startExchange("", {"--load", "40", "--load-duration", "4", "--load-kind", "charge"});
    startDaemon();
    NatsClient admin(fabricUrls_, "admin", "pw-admin");
    ASSERT_TRUE(admin.ok());
    ASSERT_TRUE(eventually([&] { return admin.records("ROOMLINK_POSTINGS", "roomlink.zg-centar.postings").size() >= 30; }, 30s)) << logs();
    nodes[0]->stop(SIGKILL);
    std::this_thread::sleep_for(1s);
    nodes[0]->start();
    ASSERT_TRUE(eventually([&] { return journalCharges().size() == 160; }, 40s)) << logs();
    std::vector<NatsClient::Record> postings;
    ASSERT_TRUE(eventually([&] {
        return count("SELECT COUNT(*) FROM outbox WHERE stream <> 'health'") == 0 &&
               static_cast<int64_t>((postings = admin.records("ROOMLINK_POSTINGS", "roomlink.zg-centar.postings")).size()) == count("SELECT COUNT(*) FROM charges");
    }, 40s)) << postings.size() << " published, " << count("SELECT COUNT(*) FROM charges") << " stored";
    std::vector<std::string> published, stored;
    for (auto &p : postings) published.push_back(p.body["digits"]);
    {
        Store store(db(), false);
        for (const ChargeRow &c : store.charges()) stored.push_back(c.digits);
    }
    EXPECT_EQ(published, stored);  // each once, in the property's order
    EXPECT_EQ(stored.size(), 160u);
    for (auto &n : nodes) n->stop();
}

std::vector<std::string> threadNames(pid_t pid) {
    std::vector<std::string> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') out.push_back(readFile(dir + "/" + e->d_name + "/comm"));
    closedir(d);
    return out;
}

// Without fabric settings the daemon is as it was: no fabric thread, no outbox row, no fabric in status.
TEST_F(FabricTest, APropertyWithoutTheFabricKeepsNoOutbox) {
    startExchange("@1s charge 301 0038512345 125 2.40\n+200ms room-status 301 3\n");
    startDaemon("", false);
    ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM postings") == 2; }, 20s)) << logs();
    Result queued = runProgram({ROOMLINK_HOST_PROGRAM, "--db", db(), "check-in", "--room", "301", "--guest-number", "1"});
    ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM events WHERE state = 'done'") == 1; }, 20s)) << queued.err << logs();
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM fabric"), 0);
    EXPECT_EQ(state("fabric"), "");
    for (const std::string &name : threadNames(daemon_->pid())) EXPECT_EQ(name.find("fabric"), std::string::npos) << name;
    Result status = runProgram({ROOMLINK_HOST_PROGRAM, "--db", db(), "status", "--json"});
    EXPECT_FALSE(Json::parse(status.out, nullptr, false).contains("fabric")) << status.out;
}

// The settings that join a property: both or neither, names a subject can carry, and credentials of the owner alone.
TEST(FabricSettingsTest, RefusesWhatCouldNeverJoinOrWouldLeakTheCredentials) {
    TempDir dir;
    writeFile(dir / "good.creds", "user=zg-centar\npassword=pw\n", 0600);
    writeFile(dir / "open.creds", "user=zg-centar\npassword=pw\n", 0644);
    writeFile(dir / "nouser.creds", "password=pw\n", 0600);
    struct Case {
        const char *what;
        std::map<std::string, std::string> values;
        const char *refusal;  // empty: accepted
    } cases[] = {
        {"neither", {}, ""},
        {"both", {{"property", "zg-centar"}, {"fabric", "nats://127.0.0.1:4222, nats://127.0.0.1:4223"}, {"fabric_credentials", dir / "good.creds"}}, ""},
        {"a property alone", {{"property", "zg-centar"}}, "needs both property= and fabric="},
        {"a fabric alone", {{"fabric", "nats://127.0.0.1:4222"}}, "needs both property= and fabric="},
        {"no credentials", {{"property", "zg-centar"}, {"fabric", "nats://127.0.0.1:4222"}}, "fabric_credentials="},
        {"credentials others may read", {{"property", "zg-centar"}, {"fabric", "nats://127.0.0.1:4222"}, {"fabric_credentials", dir / "open.creds"}},
         "chmod 600"},
        {"credentials without a user", {{"property", "zg-centar"}, {"fabric", "nats://127.0.0.1:4222"}, {"fabric_credentials", dir / "nouser.creds"}},
         "no user="},
    };
    for (const Case &c : cases) {
        Config config;
        config.path = "test.conf";
        config.values = c.values;
        FabricSettings settings;
        std::string refusal;
        try {
            loadFabricSettings(config, settings);
        } catch (const ConfigError &e) {
            refusal = e.what();
        }
        if (*c.refusal == 0) EXPECT_EQ(refusal, "") << c.what;
        else EXPECT_NE(refusal.find(c.refusal), std::string::npos) << c.what << ": " << refusal;
        if (std::string(c.what) == "both") {
            EXPECT_EQ(settings.servers.size(), 2u);
            EXPECT_EQ(settings.user, "zg-centar");
            EXPECT_EQ(settings.password, "pw");
        }
    }
    // What the configuration file's checks refuse at once, naming the setting.
    struct Bad {
        const char *key, *value;
    } bad[] = {{"property", "zg.centar"}, {"property", "*"}, {"property", "Zg"}, {"property", "-zg"}, {"fabric", "http://127.0.0.1:4222"},
               {"fabric", "nats://user:pw@127.0.0.1:4222"}, {"fabric", "nats://127.0.0.1"}, {"fabric", "nats://127.0.0.1:4222,"}};
    for (const Bad &b : bad) EXPECT_THROW(checkSetting(b.key, b.value), SettingError) << b.key << "=" << b.value;
    EXPECT_NO_THROW(checkSetting("fabric", "tls://nats.chain.example:4222"));
    EXPECT_NO_THROW(checkSetting("property", "zg-centar-2"));
}

TEST(FabricCommandTest, TakesAnIdAndAnEventObjectAndRefusesAnythingElseNamingTheField) {
    const std::string longest(200, 'c'), tooLong(201, 'c');
    struct Case {
        std::string text;
        const char *id, *field;  // field: empty when the command is taken
    } cases[] = {
        {R"({"id":"cmd-1","event":{"kind":"dnd","room":"101","state":"on"}})", "cmd-1", ""},
        {R"({"event":{"kind":"dnd"},"id":")" + longest + R"("})", longest.c_str(), ""},
        {R"({"id":")" + tooLong + R"(","event":{}})", "", "id"},
        {R"({"id":"","event":{}})", "", "id"},
        {R"({"id":7,"event":{}})", "", "id"},
        {R"({"event":{}})", "", "id"},
        {R"({"id":"cmd-2"})", "cmd-2", "event"},
        {R"({"id":"cmd-3","event":"check-in"})", "cmd-3", "event"},
        {"[1,2]", "", ""},
        {"{\"id\":", "", ""},
        {"", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        FabricCommand command = decodeCommand(c.text);
        EXPECT_EQ(command.id, c.id);
        EXPECT_EQ(command.field, c.field);
        bool taken = *c.field == 0 && *c.id != 0;
        EXPECT_EQ(command.reason.empty(), taken) << command.reason;
        if (taken) {
            EXPECT_EQ(command.event["kind"], "dnd");
        }
    }
}

// A command's id as a subject token: one token whatever the id holds, and two ids never share one.
TEST(FabricCommandTest, AnIdBecomesOneSubjectTokenOfItsOwn) {
    struct Case {
        std::string id, token;
    } cases[] = {
        {"cmd-1_A", "cmd-1_A"},
        {"a.b", "a%2Eb"},
        {"*", "%2A"},
        {">", "%3E"},
        {"a b\tc", "a%20b%09c"},
        {"%2E", "%252E"},
        {"\xC5\xBE", "%C5%BE"},
    };
    for (const Case &c : cases) EXPECT_EQ(commandToken(c.id), c.token) << c.id;
    EXPECT_NE(commandToken("a.b"), commandToken("a%2Eb"));
}

}  // namespace
}  // namespace roomlink::host::testing
