#include "store/webhooks.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace roomlink::host {
namespace {

std::string joinKinds(const std::vector<std::string> &kinds) {
    std::string out;
    for (const std::string &k : kinds) out += (out.empty() ? "" : ",") + k;
    return out;
}

std::vector<std::string> splitKinds(const std::string &list) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < list.size()) {
        size_t comma = std::min(list.find(',', at), list.size());
        if (comma > at) out.push_back(list.substr(at, comma - at));
        at = comma + 1;
    }
    return out;
}

// The kinds as an SQL list of bound values: "?2, ?3, ..." from the index given.
std::string placeholders(size_t count, int first) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += (i == 0 ? "?" : ", ?") + std::to_string(first + static_cast<int>(i));
    return out;
}

constexpr const char *kColumns =
    "id, url, kinds, source, cursor, state, delivered, failures, attempts, last_status, last_answer, last_attempt_at, "
    "retrying_since, created_at";

WebhookSubscription readSubscription(Statement &s) {
    WebhookSubscription w;
    w.id = s.integer(0);
    w.url = s.text(1);
    w.kinds = splitKinds(s.text(2));
    w.source = s.text(3);
    w.cursor = s.integer(4);
    w.state = s.text(5);
    w.delivered = s.integer(6);
    w.failures = s.integer(7);
    w.attempts = s.integer(8);
    w.lastStatus = s.integer(9);
    w.lastAnswer = s.text(10);
    w.lastAttemptAt = s.text(11);
    w.retryingSince = s.text(12);
    w.createdAt = s.text(13);
    return w;
}

int64_t lagOf(Store &store, const WebhookSubscription &w) {
    if (w.kinds.empty()) return 0;
    Statement s = store.database().prepare("SELECT count(*) FROM webhook_feed WHERE seq > ?1 AND kind IN (" +
                                           placeholders(w.kinds.size(), 2) + ")");
    s.bind(1, w.cursor);
    for (size_t i = 0; i < w.kinds.size(); ++i) s.bind(static_cast<int>(i) + 2, w.kinds[i]);
    return s.step() ? s.integer(0) : 0;
}

int64_t feedEnd(Store &store) {
    // The feed's AUTOINCREMENT counter: still right when every row has been pruned.
    Statement s = store.database().prepare(
        "SELECT max(coalesce((SELECT max(seq) FROM webhook_feed), 0), "
        "coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'webhook_feed'), 0))");
    return s.step() ? s.integer(0) : 0;
}

}  // namespace

std::string checkWebhookSecret(const std::string &secret) {
    const std::string prefix = "whsec_";
    if (secret.rfind(prefix, 0) != 0) return "a secret is \"whsec_\" and the base64 of 24 to 64 random bytes";
    std::string encoded = secret.substr(prefix.size());
    if (encoded.empty() || encoded.size() % 4 != 0 || encoded.size() > 88 ||
        encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") != std::string::npos)
        return "a secret is \"whsec_\" and the base64 of 24 to 64 random bytes";
    unsigned char bytes[96];
    int n = EVP_DecodeBlock(bytes, reinterpret_cast<const unsigned char *>(encoded.data()), static_cast<int>(encoded.size()));
    size_t padding = static_cast<size_t>(std::count(encoded.end() - 2, encoded.end(), '='));
    OPENSSL_cleanse(bytes, sizeof bytes);
    if (n < 0 || static_cast<size_t>(n) - padding < 24 || static_cast<size_t>(n) - padding > 64)
        return "a secret is \"whsec_\" and the base64 of 24 to 64 random bytes";
    return {};
}

std::string checkWebhookKinds(const std::string &list, std::vector<std::string> &kinds) {
    kinds.clear();
    for (const std::string &kind : splitKinds(list)) {
        if (std::none_of(std::begin(kWebhookKinds), std::end(kWebhookKinds), [&](const char *k) { return kind == k; }))
            return "kinds are charge, wakeup, room_status, event_state and alert, not '" + kind + "'";
        if (std::find(kinds.begin(), kinds.end(), kind) != kinds.end()) return "the kind " + kind + " is named twice";
        kinds.push_back(kind);
    }
    if (kinds.empty()) return "name at least one kind: charge, wakeup, room_status, event_state, alert";
    return {};
}

std::string checkWebhookUrl(const std::string &url) {
    size_t scheme = url.rfind("https://", 0) == 0 ? 8 : url.rfind("http://", 0) == 0 ? 7 : 0;
    if (scheme == 0) return "a webhook's url starts with https:// or http://";
    if (url.size() > 2000) return "a webhook's url is at most 2000 characters";
    if (url.find_first_of(" \t\r\n\"<>\\") != std::string::npos) return "a webhook's url holds no blanks, quotes or control characters";
    for (unsigned char c : url)
        if (c < 0x20 || c >= 0x7F) return "a webhook's url holds no blanks, quotes or control characters";
    std::string authority = url.substr(scheme, url.find('/', scheme) - scheme);
    if (authority.empty() || authority[0] == ':') return "a webhook's url names a host";
    if (authority.find('@') != std::string::npos) return "a webhook's url carries no user or password: the signature proves the sender";
    return {};
}

int64_t addWebhook(Store &store, const std::string &url, const std::vector<std::string> &kinds, const std::string &secret,
                   const std::string &source) {
    Transaction t(store.database());
    // From the feed's end: what is posted from now on. Rows already in the feed are other subscriptions' business.
    int64_t start = feedEnd(store);
    store.database()
        .prepare("INSERT INTO webhooks(url, kinds, secret, source, cursor, created_at) VALUES (?, ?, ?, ?, ?, ?)")
        .bind(1, url)
        .bind(2, joinKinds(kinds))
        .bind(3, secret)
        .bind(4, source)
        .bind(5, start)
        .bind(6, localTimeTextAt(store.wallNow()))
        .run();
    int64_t id = store.database().lastInsertId();
    t.commit();
    return id;
}

int64_t configureWebhook(Store &store, const std::string &url, const std::vector<std::string> &kinds, const std::string &secret) {
    Transaction t(store.database());
    int64_t id = 0;
    {
        Statement s = store.database().prepare("SELECT id FROM webhooks WHERE source = 'config' ORDER BY id LIMIT 1");
        if (s.step()) id = s.integer(0);
    }
    if (url.empty()) {
        store.database().prepare("DELETE FROM webhooks WHERE source = 'config'").run();
        t.commit();
        return 0;
    }
    if (id == 0) {
        id = addWebhook(store, url, kinds, secret, "config");
    } else {
        store.database()
            .prepare("UPDATE webhooks SET url = ?, kinds = ?, secret = ? WHERE id = ?")
            .bind(1, url)
            .bind(2, joinKinds(kinds))
            .bind(3, secret)
            .bind(4, id)
            .run();
    }
    t.commit();
    return id;
}

bool removeWebhook(Store &store, int64_t id) {
    store.database().prepare("DELETE FROM webhooks WHERE id = ?").bind(1, id).run();
    return store.database().changes() > 0;
}

std::vector<WebhookSubscription> webhooks(Store &store) {
    std::vector<WebhookSubscription> out;
    {
        Statement s = store.database().prepare(std::string("SELECT ") + kColumns + " FROM webhooks ORDER BY id");
        while (s.step()) out.push_back(readSubscription(s));
    }
    for (WebhookSubscription &w : out) w.lag = lagOf(store, w);
    return out;
}

std::vector<int64_t> webhookIds(Store &store) {
    std::vector<int64_t> out;
    CachedStatement query = store.database().cached("SELECT id FROM webhooks ORDER BY id");
    while (query->step()) out.push_back(query->integer(0));
    return out;
}

std::optional<WebhookSubscription> webhookTarget(Store &store, int64_t id) {
    CachedStatement query = store.database().cached(std::string("SELECT ") + kColumns + " FROM webhooks WHERE id = ?");
    query->bind(1, id);
    if (!query->step()) return std::nullopt;
    return readSubscription(*query);
}

std::optional<WebhookSubscription> webhook(Store &store, int64_t id) {
    std::optional<WebhookSubscription> out = webhookTarget(store, id);
    if (out) out->lag = lagOf(store, *out);
    return out;
}

std::string webhookSecret(Store &store, int64_t id) {
    Statement s = store.database().prepare("SELECT secret FROM webhooks WHERE id = ?");
    s.bind(1, id);
    return s.step() ? s.text(0) : std::string();
}

std::vector<WebhookItem> webhookItemsAfter(Store &store, int64_t cursor, const std::vector<std::string> &kinds, int limit) {
    std::vector<WebhookItem> out;
    if (kinds.empty()) return out;
    CachedStatement query = store.database().cached("SELECT seq, kind, record FROM webhook_feed WHERE seq > ?1 AND kind IN (" +
                                                    placeholders(kinds.size(), 3) + ") ORDER BY seq LIMIT ?2");
    Statement &s = *query;
    s.bind(1, cursor).bind(2, static_cast<int64_t>(limit));
    for (size_t i = 0; i < kinds.size(); ++i) s.bind(static_cast<int>(i) + 3, kinds[i]);
    while (s.step()) out.push_back({s.integer(0), s.text(1), s.text(2)});
    return out;
}

void webhookDelivered(Store &store, int64_t id, int64_t lastSeq, int status, const std::string &answer, const std::string &at) {
    store.database()
        .prepare("UPDATE webhooks SET cursor = max(cursor, ?1), state = 'ok', delivered = delivered + 1, attempts = attempts + 1, "
                 "last_status = ?2, last_answer = ?3, last_attempt_at = ?4, retrying_since = '' WHERE id = ?5")
        .bind(1, lastSeq)
        .bind(2, static_cast<int64_t>(status))
        .bind(3, answer)
        .bind(4, at)
        .bind(5, id)
        .run();
}

void webhookFailed(Store &store, int64_t id, int status, const std::string &answer, const std::string &at, bool failing) {
    store.database()
        .prepare("UPDATE webhooks SET state = ?1, failures = failures + 1, attempts = attempts + 1, last_status = ?2, "
                 "last_answer = ?3, last_attempt_at = ?4, retrying_since = CASE retrying_since WHEN '' THEN ?4 ELSE retrying_since END "
                 "WHERE id = ?5")
        .bind(1, failing ? "failing" : "retrying")
        .bind(2, static_cast<int64_t>(status))
        .bind(3, answer)
        .bind(4, at)
        .bind(5, id)
        .run();
}

void webhookSkipAhead(Store &store, int64_t id) {
    auto w = webhookTarget(store, id);
    if (!w) return;
    Transaction t(store.database());
    if (!webhookItemsAfter(store, w->cursor, w->kinds, 1).empty()) return;
    store.database().prepare("UPDATE webhooks SET cursor = max(cursor, ?1) WHERE id = ?2").bind(1, feedEnd(store)).bind(2, id).run();
    t.commit();
}

int64_t pruneWebhookFeed(Store &store) {
    // Without subscriptions nothing is added, and what is left goes.
    store.database()
        .prepare("DELETE FROM webhook_feed WHERE seq <= coalesce((SELECT min(cursor) FROM webhooks), (SELECT max(seq) FROM webhook_feed))")
        .run();
    return store.database().changes();
}

}  // namespace roomlink::host
