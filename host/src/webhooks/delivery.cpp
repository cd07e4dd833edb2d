#include "webhooks/delivery.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <httplib.h>

#include "api/metrics.h"
#include "store/audit_alerts.h"
#include "store/webhooks.h"

namespace roomlink::host {

std::string webhookSignature(const std::string &secret, const std::string &id, int64_t timestamp, const std::string &body) {
    if (!checkWebhookSecret(secret).empty()) return {};
    std::string encoded = secret.substr(6);
    std::vector<unsigned char> key(encoded.size());
    int length = EVP_DecodeBlock(key.data(), reinterpret_cast<const unsigned char *>(encoded.data()), static_cast<int>(encoded.size()));
    length -= static_cast<int>(std::count(encoded.end() - 2, encoded.end(), '='));
    std::string message = id + "." + std::to_string(timestamp) + "." + body;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    bool made = HMAC(EVP_sha256(), key.data(), length, reinterpret_cast<const unsigned char *>(message.data()), message.size(), mac,
                     &macLength) != nullptr;
    OPENSSL_cleanse(key.data(), key.size());
    if (!made) return {};
    std::string out(4 * ((macLength + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), mac, static_cast<int>(macLength));
    out.resize(static_cast<size_t>(n));
    return "v1," + out;
}

namespace {

// The answer's class for the metrics: "2xx" ... "5xx", or "error" when none came.
std::string answerClass(int status) {
    if (status < 100 || status > 599) return "error";
    return std::to_string(status / 100) + "xx";
}

// "https://host:port" and the path of a receiver's url.
std::pair<std::string, std::string> splitUrl(const std::string &url) {
    size_t authority = url.find("://");
    size_t path = url.find('/', authority == std::string::npos ? 0 : authority + 3);
    if (path == std::string::npos) return {url, "/"};
    return {url.substr(0, path), url.substr(path)};
}

// One delivery's body: a row as {"id","type","data"}, or a batch of them under "items".
std::string documentOf(const WebhookItem &item) {
    return "{\"id\":\"" + std::to_string(item.seq) + "\",\"type\":\"" + item.kind + "\",\"data\":" + item.record + "}";
}

}  // namespace

struct WebhookDelivery::Impl {
    WebhookSettings settings;
    std::string dbPath;
    Metrics *metrics;
    SteadyTime time;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::map<int64_t, std::thread> workers;
    std::map<int64_t, std::shared_ptr<std::atomic<bool>>> ended;  // a worker's own end (its subscription gone)
    std::thread supervisor;

    // Waits on the clock seam, in short steps so that a stop is seen soon; false when stopping.
    bool pause(std::chrono::milliseconds wait) {
        auto deadline = time.now() + wait;
        while (!stopping.load()) {
            auto now = time.now();
            if (now >= deadline) return true;
            time.sleep(std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), std::chrono::milliseconds(50)));
        }
        return false;
    }

    void supervise() {
        auto lastPrune = time.now() - std::chrono::hours(1);
        std::unique_ptr<Store> store;
        while (!stopping.load()) {
            try {
                if (!store) store = std::make_unique<Store>(dbPath, false);
                std::vector<int64_t> list = webhookIds(*store);
                std::lock_guard lock(mutex);
                for (auto it = ended.begin(); it != ended.end();) {
                    if (it->second->load()) {
                        workers[it->first].join();
                        workers.erase(it->first);
                        it = ended.erase(it);
                    } else {
                        ++it;
                    }
                }
                for (int64_t id : list) {
                    if (workers.count(id) != 0) continue;
                    auto done = std::make_shared<std::atomic<bool>>(false);
                    ended[id] = done;
                    workers[id] = std::thread([this, id, done] {
                        deliver(id);
                        done->store(true);
                    });
                }
                if (time.now() - lastPrune > std::chrono::seconds(10)) {
                    pruneWebhookFeed(*store);
                    lastPrune = time.now();
                }
            } catch (const std::exception &e) {
                // A database that cannot be read now is tried again; the subscriptions wait meanwhile.
                store.reset();
            }
            pause(std::chrono::milliseconds(500));
        }
    }

    void deliver(int64_t id) {
        std::mt19937_64 random(std::random_device{}());
        std::unique_ptr<Store> store;
        std::unique_ptr<httplib::Client> client;
        std::string clientFor;
        std::vector<WebhookItem> pending;  // the delivery being tried: the same rows, the same id, until taken
        int streak = 0;
        std::chrono::steady_clock::time_point failingSince{};
        bool retrying = false;
        bool failing = false;
        while (!stopping.load()) {
            try {
                if (!store) {
                    store = std::make_unique<Store>(dbPath, false);
                    store->setTime(time);
                }
                auto w = webhookTarget(*store, id);
                if (!w) return;
                if (pending.empty()) pending = webhookItemsAfter(*store, w->cursor, w->kinds, settings.batch);
                if (pending.empty()) {
                    webhookSkipAhead(*store, id);
                    pause(settings.idle);
                    continue;
                }
                std::string messageId = std::to_string(pending.front().seq);
                std::string body;
                if (pending.size() == 1 && settings.batch == 1) {
                    body = documentOf(pending.front());
                } else {
                    messageId.append("-").append(std::to_string(pending.back().seq));
                    body.append("{\"id\":\"").append(messageId).append("\",\"type\":\"batch\",\"items\":[");
                    for (size_t i = 0; i < pending.size(); ++i) body.append(i == 0 ? "" : ",").append(documentOf(pending[i]));
                    body.append("]}");
                }
                auto [base, path] = splitUrl(w->url);
                if (!client || clientFor != base) {
                    client = std::make_unique<httplib::Client>(base);
                    client->enable_server_certificate_verification(true);
                    if (!settings.caFile.empty()) client->set_ca_cert_path(settings.caFile);
                    auto seconds = std::chrono::duration_cast<std::chrono::microseconds>(settings.timeout).count();
                    client->set_connection_timeout(seconds / 1000000, seconds % 1000000);
                    client->set_read_timeout(seconds / 1000000, seconds % 1000000);
                    client->set_write_timeout(seconds / 1000000, seconds % 1000000);
                    client->set_keep_alive(true);
                    client->set_tcp_nodelay(true);  // a small POST after its headers: no wait for the peer's delayed ACK
                    clientFor = base;
                }
                int64_t timestamp = static_cast<int64_t>(time.wall());
                std::string signature = webhookSignature(webhookSecret(*store, id), messageId, timestamp, body);
                httplib::Headers headers = {{"webhook-id", messageId},
                                            {"webhook-timestamp", std::to_string(timestamp)},
                                            {"webhook-signature", signature},
                                            {"User-Agent", std::string("roomlink-host/") + ROOMLINK_HOST_VERSION}};
                auto result = client->Post(path, headers, body, "application/json");
                int status = result ? result->status : 0;
                std::string answer = result ? std::to_string(status) : httplib::to_string(result.error());
                if (metrics != nullptr) metrics->webhookDelivery(answerClass(status));
                std::string at = localTimeTextAt(time.wall());
                if (status >= 200 && status < 300) {
                    // The cursor and the alert's end in one commit: a reader never sees the one without the other.
                    Transaction t(store->database());
                    webhookDelivered(*store, id, pending.back().seq, status, answer, at);
                    // Also one marked failing before a restart of the daemon: its alert ends with its first 2xx.
                    if (failing || w->state == "failing") clearWebhookAlert(*store, id);
                    t.commit();
                    pending.clear();
                    streak = 0;
                    retrying = false;
                    failing = false;
                    continue;
                }
                client.reset();  // a fresh connection for the retry
                if (!retrying) failingSince = time.now();
                retrying = true;
                // Failing stays failing across a restart: its clock starts again, its mark does not.
                bool nowFailing = time.now() - failingSince >= settings.failingAfter || w->state == "failing";
                if (w->state == "failing") failing = true;
                {
                    Transaction t(store->database());
                    webhookFailed(*store, id, status, answer, at, nowFailing);
                    if (nowFailing && !failing)
                        raiseWebhookAlert(*store, id,
                                          "the receiver " + w->url + " has not taken a delivery for " +
                                              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(settings.failingAfter).count()) +
                                              " s (last answer: " + answer + "); its postings wait from cursor " + std::to_string(w->cursor));
                    t.commit();
                }
                failing = nowFailing;
                // Exponential back-off with jitter: half the delay to all of it, so that receivers coming back are not hit at once.
                auto delay = settings.retryFirst * (int64_t{1} << std::min(streak, 20));
                delay = std::min<std::chrono::milliseconds>(delay, settings.retryMax);
                ++streak;
                std::uniform_int_distribution<int64_t> spread(delay.count() / 2, delay.count());
                pause(std::chrono::milliseconds(spread(random)));
            } catch (const std::exception &e) {
                // The database refused (a full disk, a lock held too long): the same delivery is tried again later.
                store.reset();
                pause(std::chrono::milliseconds(1000));
            }
        }
    }
};

WebhookDelivery::WebhookDelivery(WebhookSettings settings, std::string dbPath, Metrics *metrics, SteadyTime time)
    : impl_(std::make_unique<Impl>()) {
    impl_->settings = std::move(settings);
    impl_->dbPath = std::move(dbPath);
    impl_->metrics = metrics;
    impl_->time = std::move(time);
}

WebhookDelivery::~WebhookDelivery() { stop(); }

void WebhookDelivery::start() {
    if (impl_->supervisor.joinable()) return;
    impl_->stopping = false;
    impl_->supervisor = std::thread([this] { impl_->supervise(); });
}

void WebhookDelivery::stop() {
    impl_->stopping = true;
    if (impl_->supervisor.joinable()) impl_->supervisor.join();
    std::lock_guard lock(impl_->mutex);
    for (auto &[id, thread] : impl_->workers)
        if (thread.joinable()) thread.join();
    impl_->workers.clear();
    impl_->ended.clear();
}

}  // namespace roomlink::host
