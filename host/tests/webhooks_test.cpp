// Webhook deliveries against receivers of the test's own on loopback: signatures in the Standard Webhooks form, order
// kept across failures and a receiver that is down, a slow receiver holding up only its own subscription, a
// subscription resumed from its cursor, a receiver that keeps failing marked and alerted on the clock seam, and
// https checked against a certificate authority that the test makes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/metrics.h"
#include "store/alerts.h"
#include "store/store.h"
#include "store/webhooks.h"
#include "support/processes.h"
#include "webhooks/delivery.h"
#include "webhooks/settings.h"

namespace roomlink::host::testing {
namespace {

using namespace std::chrono_literals;

const std::string kSecret = "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw";
const std::string kOtherSecret = "whsec_QmVzdGUgR3LDvMOfZSBhdXMgZGVyIFTDvHJr";

struct Received {
    std::string id, timestamp, signature, body;
    int answered = 0;
    bool verified = false;
};

// A receiver that checks each delivery's signature with its own secret and answers as told.
class Receiver {
public:
    explicit Receiver(std::string secret, int port = 0) : secret_(std::move(secret)) {
        server_.Post("/hook", [this](const httplib::Request &req, httplib::Response &res) {
            Received r{req.get_header_value("webhook-id"), req.get_header_value("webhook-timestamp"),
                       req.get_header_value("webhook-signature"), req.body};
            r.verified = !r.timestamp.empty() && webhookSignature(secret_, r.id, std::stoll(r.timestamp), r.body) == r.signature;
            size_t index;
            {
                std::lock_guard lock(mutex_);
                index = received_.size();
            }
            if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
            r.answered = answer ? answer(index, r) : (r.verified ? 204 : 401);
            res.status = r.answered;
            std::lock_guard lock(mutex_);
            received_.push_back(r);
        });
        port_ = port == 0 ? server_.bind_to_any_port("127.0.0.1") : (server_.bind_to_port("127.0.0.1", port) ? port : -1);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~Receiver() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
    int port() const { return port_; }
    std::vector<Received> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // The ids of the deliveries it took (2xx), in the order they came.
    std::vector<std::string> taken() {
        std::vector<std::string> out;
        for (const Received &r : received())
            if (r.answered >= 200 && r.answered < 300) out.push_back(r.id);
        return out;
    }
    void slow(std::chrono::milliseconds delay) { delay_ = delay; }
    std::function<int(size_t, const Received &)> answer;  // set before the first delivery

private:
    std::string secret_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Received> received_;
    std::chrono::milliseconds delay_{0};
};

// A policy that retries within milliseconds, so that the tests cost no wall time.
WebhookSettings quick() {
    WebhookSettings s;
    s.retryFirst = 5ms;
    s.retryMax = 40ms;
    s.failingAfter = 3600s;
    s.timeout = 2000ms;
    s.idle = 10ms;
    return s;
}

class WebhookTest : public ::testing::Test {
protected:
    void post(int n) {
        for (int i = 0; i < n; ++i) {
            ChargeRow c{"101", "09123" + std::to_string(posted_), "2026-12-24 10:00:00", 60, 1.25, ""};
            ASSERT_TRUE(store_.postCharge(c));
            ++posted_;
        }
    }
    // The feed's ids of what was posted, in order.
    std::vector<std::string> ids(int64_t from, int64_t to) {
        std::vector<std::string> out;
        for (int64_t i = from; i <= to; ++i) out.push_back(std::to_string(i));
        return out;
    }

    TempDir dir_;
    std::string db_ = dir_ / "host.db";
    Store store_{db_};
    int posted_ = 0;
};

TEST(WebhookSignature, IsTheStandardWebhooksFormAndAnyChangeBreaksIt) {
    // The worked example that Standard Webhooks publishes for verifiers.
    const std::string body = R"({"test": 2432232314})";
    EXPECT_EQ(webhookSignature(kSecret, "msg_p5jXN8AQM9LWM0D4loKWxJek", 1614265330, body), "v1,g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE=");
    struct Case {
        const char *what;
        std::string secret, id;
        int64_t timestamp;
        std::string body;
    } changed[] = {
        {"another secret", kOtherSecret, "msg_p5jXN8AQM9LWM0D4loKWxJek", 1614265330, body},
        {"another id", kSecret, "msg_p5jXN8AQM9LWM0D4loKWxJeK", 1614265330, body},
        {"another time", kSecret, "msg_p5jXN8AQM9LWM0D4loKWxJek", 1614265331, body},
        {"another body", kSecret, "msg_p5jXN8AQM9LWM0D4loKWxJek", 1614265330, R"({"test": 2432232315})"},
    };
    for (const Case &c : changed) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(webhookSignature(c.secret, c.id, c.timestamp, c.body), "v1,g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE=");
    }
    EXPECT_EQ(webhookSignature("MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw", "1", 1, body), "") << "a secret without its prefix signs nothing";
}

TEST(WebhookSecret, TheStandardFormIsTakenAndOthersRefused) {
    struct Case {
        std::string secret;
        bool good;
    } cases[] = {
        {kSecret, true},
        {"whsec_" + std::string(86, 'A') + "==", true},          // 64 bytes
        {"whsec_" + std::string(88, 'A'), false},                // 66
        {"whsec_QUJDREVGR0hJSktMTU5PUFFSU1RVVlc=", false},       // 23 bytes
        {"whsec_", false},
        {"MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw", false},            // no prefix
        {"whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaS", false},        // not a whole base64 group
        {"whsec_MfKQ9r8GKYqrTwjU PD8ILPZIo2LaLaSw", false},      // a blank
    };
    for (const Case &c : cases) EXPECT_EQ(checkWebhookSecret(c.secret).empty(), c.good) << c.secret;
}

TEST_F(WebhookTest, AReceiverThatAnswers500ThenTakesTheSameDeliveryAndTheRestInOrder) {
    Receiver receiver(kSecret);
    receiver.answer = [](size_t index, const Received &) { return index == 0 ? 500 : 200; };
    int64_t id = addWebhook(store_, receiver.url(), {"charge"}, kSecret);
    post(3);
    Metrics metrics;
    WebhookDelivery delivery(quick(), db_, &metrics);
    delivery.start();
    ASSERT_TRUE(eventually([&] { return receiver.taken().size() == 3; }, 10s));
    auto all = receiver.received();
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(all[0].id, "1");
    EXPECT_EQ(all[0].answered, 500);
    EXPECT_EQ(all[1].id, "1") << "the failed delivery is the one retried";
    EXPECT_EQ(all[1].body, all[0].body);
    EXPECT_EQ(receiver.taken(), ids(1, 3));
    for (const Received &r : all) EXPECT_TRUE(r.verified) << r.id;
    auto doc = nlohmann::json::parse(all[1].body);
    EXPECT_EQ(doc["id"], "1");
    EXPECT_EQ(doc["type"], "charge");
    EXPECT_EQ(doc["data"]["cursor"], 1) << "the posting's cursor of the feed";
    EXPECT_EQ(doc["data"]["room"], "101");
    delivery.stop();
    auto w = webhook(store_, id);
    EXPECT_EQ(w->cursor, 3);
    EXPECT_EQ(w->lag, 0);
    EXPECT_EQ(w->delivered, 3);
    EXPECT_EQ(w->failures, 1);
    EXPECT_EQ(w->state, "ok");
    EXPECT_EQ(w->lastStatus, 200);
    std::string text = metrics.render({});
    EXPECT_NE(text.find("roomlink_webhook_deliveries_total{answer=\"5xx\"} 1"), std::string::npos) << text;
    EXPECT_NE(text.find("roomlink_webhook_deliveries_total{answer=\"2xx\"} 3"), std::string::npos) << text;
}

TEST_F(WebhookTest, AReceiverDownForAWhileLosesNothingAndKeepsTheOrder) {
    // A port that nobody listens on yet: every attempt fails to connect until the receiver comes.
    int port = 0;
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length), 0);
        port = ntohs(address.sin_port);
        close(fd);
    }
    int64_t id = addWebhook(store_, "http://127.0.0.1:" + std::to_string(port) + "/hook", {"charge"}, kSecret);
    WebhookDelivery delivery(quick(), db_, nullptr);
    delivery.start();
    post(5);
    ASSERT_TRUE(eventually([&] { return webhook(store_, id)->failures >= 5; }, 10s));
    EXPECT_EQ(webhook(store_, id)->state, "retrying");
    EXPECT_EQ(webhook(store_, id)->lastStatus, 0) << "no answer came";
    EXPECT_EQ(webhook(store_, id)->cursor, 0);
    post(5);
    Receiver receiver(kSecret, port);
    ASSERT_GT(receiver.port(), 0);
    ASSERT_TRUE(eventually([&] { return receiver.taken().size() >= 10; }, 10s));
    EXPECT_EQ(receiver.taken(), ids(1, 10));
    delivery.stop();
    EXPECT_EQ(webhook(store_, id)->state, "ok");
    EXPECT_EQ(webhook(store_, id)->cursor, 10);
}

TEST_F(WebhookTest, AWrongSignatureFailsTheReceiversCheckAndTheDeliveryIsNotTakenForDone) {
    Receiver receiver(kOtherSecret);  // the receiver knows another secret: it answers 401 to what it cannot verify
    int64_t id = addWebhook(store_, receiver.url(), {"charge"}, kSecret);
    post(2);
    WebhookDelivery delivery(quick(), db_, nullptr);
    delivery.start();
    ASSERT_TRUE(eventually([&] { return receiver.received().size() >= 3; }, 10s));
    delivery.stop();
    for (const Received &r : receiver.received()) {
        EXPECT_FALSE(r.verified);
        EXPECT_EQ(r.id, "1") << "nothing after the posting the receiver refused";
    }
    auto w = webhook(store_, id);
    EXPECT_EQ(w->cursor, 0);
    EXPECT_EQ(w->lastStatus, 401);
    EXPECT_EQ(w->lag, 2);
}

TEST_F(WebhookTest, ASlowReceiverHoldsUpOnlyItsOwnSubscription) {
    Receiver slow(kSecret), fast(kSecret);
    slow.slow(150ms);
    int64_t slowId = addWebhook(store_, slow.url(), {"charge"}, kSecret);
    int64_t fastId = addWebhook(store_, fast.url(), {"charge"}, kSecret);
    WebhookDelivery delivery(quick(), db_, nullptr);
    delivery.start();
    post(20);
    ASSERT_TRUE(eventually([&] { return fast.taken().size() == 20; }, 10s));
    EXPECT_EQ(fast.taken(), ids(1, 20));
    EXPECT_LT(slow.taken().size(), 20u);
    EXPECT_GT(webhook(store_, slowId)->lag, 0);
    EXPECT_EQ(webhook(store_, fastId)->lag, 0);
    delivery.stop();
    // Whatever the slow one took, it took in order from the start.
    std::vector<std::string> taken = slow.taken();
    EXPECT_EQ(taken, ids(1, static_cast<int64_t>(taken.size())));
}

TEST_F(WebhookTest, ASubscriptionResumesFromItsCursorAfterARestartAndSeesOnlyItsKinds) {
    Receiver receiver(kSecret);
    int64_t id = addWebhook(store_, receiver.url(), {"charge", "event_state"}, kSecret);
    post(2);
    store_.postRoomStatus({"101", "2", "2026-12-24 10:00:00"});  // not of its kinds
    {
        WebhookDelivery delivery(quick(), db_, nullptr);
        delivery.start();
        ASSERT_TRUE(eventually([&] { return receiver.taken().size() == 2; }, 10s));
        ASSERT_TRUE(eventually([&] { return webhook(store_, id)->cursor == 3; }, 10s)) << "past the row not of its kinds";
    }
    post(2);
    Event e;
    e.code = "53";  // do not disturb
    e.room = "101";
    int64_t event = store_.queueEvent(e);
    ASSERT_TRUE(store_.fetchEvent());
    store_.completeEvent(event, Delivery{Delivery::kConfirmed, "DND", 7, ""});
    WebhookDelivery again(quick(), db_, nullptr);
    again.start();
    ASSERT_TRUE(eventually([&] { return receiver.taken().size() == 6; }, 10s));
    again.stop();
    EXPECT_EQ(receiver.taken(), (std::vector<std::string>{"1", "2", "4", "5", "6", "7"})) << "none twice, none lost";
    auto received = receiver.received();
    auto last = nlohmann::json::parse(received.back().body);
    EXPECT_EQ(last["type"], "event_state");
    EXPECT_EQ(last["data"]["event_id"], event);
    EXPECT_EQ(last["data"]["state"], "done");
}

TEST_F(WebhookTest, ABatchCarriesItsRowsInOrderUnderOneId) {
    Receiver receiver(kSecret);
    addWebhook(store_, receiver.url(), {"charge"}, kSecret);
    post(5);
    WebhookSettings settings = quick();
    settings.batch = 3;
    WebhookDelivery delivery(settings, db_, nullptr);
    delivery.start();
    ASSERT_TRUE(eventually([&] { return receiver.taken().size() == 2; }, 10s));
    delivery.stop();
    EXPECT_EQ(receiver.taken(), (std::vector<std::string>{"1-3", "4-5"}));
    auto doc = nlohmann::json::parse(receiver.received()[0].body);
    ASSERT_EQ(doc["items"].size(), 3u);
    EXPECT_EQ(doc["items"][2]["id"], "3");
    EXPECT_TRUE(receiver.received()[0].verified);
}

// The clock seam: a back-off of minutes and an hour of failing cost milliseconds.
struct FakeTime {
    std::atomic<int64_t> ms{0};
    SteadyTime seam() {
        SteadyTime t;
        t.now = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms.load())); };
        t.sleep = [this](std::chrono::milliseconds d) {
            ms += d.count();
            std::this_thread::sleep_for(50us);
        };
        t.wall = [this] { return static_cast<time_t>(1798100000 + ms.load() / 1000); };
        return t;
    }
};

TEST_F(WebhookTest, AReceiverFailingPastTheSettingMarksTheSubscriptionFailingAndKeepsItsPostings) {
    Receiver receiver(kSecret);
    std::atomic<bool> down{true};
    receiver.answer = [&](size_t, const Received &) { return down ? 503 : 200; };
    int64_t id = addWebhook(store_, receiver.url(), {"charge"}, kSecret);
    post(2);
    FakeTime fake;
    WebhookSettings settings;
    settings.retryFirst = 1000ms;
    settings.retryMax = 60000ms;
    settings.failingAfter = 600s;
    settings.idle = 200ms;
    WebhookDelivery delivery(settings, db_, nullptr, fake.seam());
    delivery.start();
    ASSERT_TRUE(eventually([&] { return webhook(store_, id)->state == "failing"; }, 20s));
    EXPECT_GE(fake.ms.load(), 600000);
    // Back-off: about a dozen attempts in ten minutes of the seam's time, not thousands.
    EXPECT_LT(receiver.received().size(), 40u);
    auto w = webhook(store_, id);
    EXPECT_EQ(w->cursor, 0);
    EXPECT_EQ(w->lastStatus, 503);
    auto open = openAlerts(store_);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].kind, "webhook");
    EXPECT_EQ(open[0].subject, std::to_string(id));
    EXPECT_NE(open[0].text.find("503"), std::string::npos) << open[0].text;
    // A restart of the daemon meanwhile: still failing, its alert still open, until the receiver takes a delivery.
    delivery.stop();
    size_t attempts = receiver.received().size();
    WebhookDelivery again(settings, db_, nullptr, fake.seam());
    again.start();
    ASSERT_TRUE(eventually([&] { return receiver.received().size() >= attempts + 2; }, 20s));
    EXPECT_EQ(webhook(store_, id)->state, "failing");
    EXPECT_EQ(openAlerts(store_).size(), 1u);
    down = false;
    ASSERT_TRUE(eventually([&] { return receiver.taken().size() == 2; }, 20s));
    again.stop();
    EXPECT_EQ(receiver.taken(), ids(1, 2));
    EXPECT_EQ(webhook(store_, id)->state, "ok");
    EXPECT_TRUE(openAlerts(store_).empty()) << "the alert is cleared once the receiver takes its deliveries again";
}

TEST_F(WebhookTest, TheFeedKeepsRowsUntilEverySubscriptionIsPastThem) {
    int64_t a = addWebhook(store_, "http://127.0.0.1:9/a", {"charge"}, kSecret);
    int64_t b = addWebhook(store_, "http://127.0.0.1:9/b", {"room_status"}, kSecret);
    post(3);
    store_.postRoomStatus({"101", "2", "2026-12-24 10:00:00"});
    webhookDelivered(store_, a, 3, 200, "200", "");
    EXPECT_EQ(pruneWebhookFeed(store_), 0) << "b has not had its row";
    webhookSkipAhead(store_, a);
    EXPECT_EQ(webhook(store_, a)->cursor, 4);
    webhookDelivered(store_, b, 4, 200, "200", "");
    EXPECT_EQ(pruneWebhookFeed(store_), 4);
    // A new subscription after a prune starts at the feed's end, not at its first id again.
    int64_t c = addWebhook(store_, "http://127.0.0.1:9/c", {"charge"}, kSecret);
    EXPECT_EQ(webhook(store_, c)->cursor, 4);
    post(1);
    EXPECT_EQ(webhookItemsAfter(store_, 4, {"charge"}, 10).front().seq, 5);
}

// https: the receiver's certificate is checked, against a pinned CA or the system's.
TEST_F(WebhookTest, HttpsDeliversOnlyToACertificateThatThePinnedAuthoritySigned) {
    if (system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "the openssl command is missing";
    std::string d = dir_.path();
    std::string script =
        "cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca 2>/dev/null && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile san.ext 2>/dev/null && "
        "printf 'subjectAltName=DNS:pms.example\\n' > other.ext && "
        "openssl req -new -key server.key -out other.csr -subj /CN=pms.example 2>/dev/null && "
        "openssl x509 -req -in other.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out other.pem -days 2 -extfile other.ext 2>/dev/null";
    ASSERT_EQ(system(script.c_str()), 0);
    httplib::SSLServer server((d + "/server.pem").c_str(), (d + "/server.key").c_str());
    std::atomic<int> taken{0};
    server.Post("/hook", [&](const httplib::Request &, httplib::Response &res) {
        ++taken;
        res.status = 200;
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    int64_t id = addWebhook(store_, "https://127.0.0.1:" + std::to_string(port) + "/hook", {"charge"}, kSecret);
    post(1);
    {
        WebhookDelivery unpinned(quick(), db_, nullptr);  // the system's authorities do not know the test's
        unpinned.start();
        ASSERT_TRUE(eventually([&] { return webhook(store_, id)->failures >= 2; }, 10s));
    }
    EXPECT_EQ(taken.load(), 0);
    EXPECT_EQ(webhook(store_, id)->cursor, 0);
    WebhookSettings pinned = quick();
    pinned.caFile = d + "/ca.pem";
    WebhookDelivery delivery(pinned, db_, nullptr);
    delivery.start();
    ASSERT_TRUE(eventually([&] { return webhook(store_, id)->cursor == 1; }, 10s));
    EXPECT_EQ(taken.load(), 1);
    // Signed by the pinned authority but for another name: refused as well.
    httplib::SSLServer other((d + "/other.pem").c_str(), (d + "/server.key").c_str());
    std::atomic<int> otherTaken{0};
    other.Post("/hook", [&](const httplib::Request &, httplib::Response &res) {
        ++otherTaken;
        res.status = 200;
    });
    int otherPort = other.bind_to_any_port("127.0.0.1");
    std::thread otherServing([&] { other.listen_after_bind(); });
    int64_t misnamed = addWebhook(store_, "https://127.0.0.1:" + std::to_string(otherPort) + "/hook", {"charge"}, kSecret);
    post(1);
    EXPECT_TRUE(eventually([&] { return webhook(store_, misnamed)->failures >= 2; }, 10s)) << webhook(store_, misnamed)->lastAnswer;
    delivery.stop();
    EXPECT_EQ(otherTaken.load(), 0);
    EXPECT_EQ(webhook(store_, id)->cursor, 2) << "the other subscription goes on meanwhile";
    other.stop();
    otherServing.join();
    server.stop();
    serving.join();
}

TEST(WebhookConfig, TheConfigurationsSubscriptionNeedsAUrlKindsAndASecretOnlyItsOwnerMayRead) {
    TempDir dir;
    writeFile(dir / "secret", kSecret + "\n", 0600);
    writeFile(dir / "open-secret", kSecret + "\n", 0644);
    writeFile(dir / "weak-secret", "hunter2\n", 0600);
    enum Outcome { kTaken, kSetting, kConfig };
    struct Case {
        const char *what;
        std::map<std::string, std::string> values;
        Outcome outcome;
    } cases[] = {
        {"none", {}, kTaken},
        {"all kinds by default", {{"webhook_url", "https://pms.example/hook"}, {"webhook_secret_file", dir / "secret"}}, kTaken},
        {"no secret", {{"webhook_url", "https://pms.example/hook"}}, kSetting},
        {"a url of another scheme", {{"webhook_url", "ftp://pms.example/"}, {"webhook_secret_file", dir / "secret"}}, kSetting},
        {"an unknown kind", {{"webhook_url", "https://pms.example/hook"}, {"webhook_kinds", "charge,bills"}, {"webhook_secret_file", dir / "secret"}}, kSetting},
        {"a secret others may read", {{"webhook_url", "https://pms.example/hook"}, {"webhook_secret_file", dir / "open-secret"}}, kConfig},
        {"a secret not in the standard form", {{"webhook_url", "https://pms.example/hook"}, {"webhook_secret_file", dir / "weak-secret"}}, kConfig},
        {"a CA file that is not there", {{"webhook_ca", dir / "missing.pem"}}, kConfig},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Config config;
        config.values = c.values;
        WebhookConfig out;
        Outcome got = kTaken;
        try {
            loadWebhookConfig(config, out);
        } catch (const SettingError &) {
            got = kSetting;
        } catch (const ConfigError &) {
            got = kConfig;
        }
        EXPECT_EQ(got, c.outcome);
        if (got == kTaken && !out.url.empty()) {
            EXPECT_EQ(out.secret, kSecret);
            EXPECT_EQ(out.kinds.size(), 5u);
        }
    }
}

TEST_F(WebhookTest, AlertsGoOutAsTheyAreRaisedAndCleared) {
    Receiver receiver(kSecret);
    addWebhook(store_, receiver.url(), {"alert"}, kSecret);
    WebhookDelivery delivery(quick(), db_, nullptr);
    delivery.start();
    raiseAlert(store_, "clock", "exchange", "the exchange's clock is 7 minutes ahead");
    clearAlert(store_, "clock", "exchange");
    post(1);  // not of its kinds
    ASSERT_TRUE(eventually([&] { return receiver.taken().size() == 2; }, 10s));
    delivery.stop();
    auto raised = nlohmann::json::parse(receiver.received()[0].body), cleared = nlohmann::json::parse(receiver.received()[1].body);
    EXPECT_EQ(raised["type"], "alert");
    EXPECT_EQ(raised["data"]["alert_kind"], "clock");
    EXPECT_EQ(raised["data"]["state"], "open");
    EXPECT_EQ(cleared["data"]["state"], "cleared");
    EXPECT_EQ(cleared["data"]["alert_id"], raised["data"]["alert_id"]);
}

}  // namespace
}  // namespace roomlink::host::testing
