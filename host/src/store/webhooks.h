// Webhook subscriptions and their feed, as the store keeps them: the daemon's delivery threads, the API and the
// `webhooks` command all read and write through these. No HTTP here: the command line uses it without the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/store.h"

namespace roomlink::host {

// What a subscription may ask for, as the feed names them.
inline constexpr const char *kWebhookKinds[] = {"charge", "wakeup", "room_status", "event_state", "alert"};

struct WebhookSubscription {
    int64_t id = 0;
    std::string url;
    std::vector<std::string> kinds;
    std::string source;  // "api" or "config"
    int64_t cursor = 0;  // the last feed row handled (delivered, or not of its kinds)
    std::string state;   // ok, retrying, failing
    int64_t delivered = 0, failures = 0, attempts = 0;  // failures: answers other than 2xx or no answer, in all
    int64_t lastStatus = 0;  // the receiver's last HTTP status; 0 for none (no connection, a time-out)
    std::string lastAnswer, lastAttemptAt, retryingSince, createdAt;
    int64_t lag = 0;  // feed rows of its kinds after its cursor
};

struct WebhookItem {
    int64_t seq = 0;
    std::string kind, record;  // record: the JSON document of the posting or change
};

// A secret in the form the common verifying libraries take: "whsec_" and the base64 of 24 to 64 bytes. Empty: fine;
// else why not.
std::string checkWebhookSecret(const std::string &secret);
// A comma list of kinds, each one of kWebhookKinds, none twice, at least one; empty: fine, else why not.
std::string checkWebhookKinds(const std::string &list, std::vector<std::string> &kinds);
// http:// or https://, a host, no credentials in it; empty: fine, else why not.
std::string checkWebhookUrl(const std::string &url);

// A new subscription; it starts after the feed's last row (what is posted from now on). Its id.
int64_t addWebhook(Store &store, const std::string &url, const std::vector<std::string> &kinds, const std::string &secret,
                   const std::string &source = "api");
// The configuration's subscription: made or brought to the url, kinds and secret given (its cursor stays);
// an empty url removes it. Its id, or 0.
int64_t configureWebhook(Store &store, const std::string &url, const std::vector<std::string> &kinds, const std::string &secret);
bool removeWebhook(Store &store, int64_t id);
std::vector<WebhookSubscription> webhooks(Store &store);
std::vector<int64_t> webhookIds(Store &store);
std::optional<WebhookSubscription> webhook(Store &store, int64_t id);
// The same without its lag, which counts the rows after the cursor: for the delivery thread, once per delivery.
std::optional<WebhookSubscription> webhookTarget(Store &store, int64_t id);
// The secret, for the delivery thread alone (it is never shown nor logged).
std::string webhookSecret(Store &store, int64_t id);

// The next rows of the subscription's kinds after its cursor, in seq order, at most limit.
std::vector<WebhookItem> webhookItemsAfter(Store &store, int64_t cursor, const std::vector<std::string> &kinds, int limit);
// A delivery that the receiver took (2xx): the cursor moves to lastSeq, the failure streak ends.
void webhookDelivered(Store &store, int64_t id, int64_t lastSeq, int status, const std::string &answer, const std::string &at);
// One that it did not: the cursor stays; state "retrying", or "failing" once failing is set.
void webhookFailed(Store &store, int64_t id, int status, const std::string &answer, const std::string &at, bool failing);
// With no row of its kinds after its cursor, the cursor moves on to the feed's end (one transaction, so that no row
// committed meanwhile is passed over), so that its lag and the pruning see it there.
void webhookSkipAhead(Store &store, int64_t id);
// Deletes the feed's rows that every subscription is past; how many.
int64_t pruneWebhookFeed(Store &store);

}  // namespace roomlink::host
