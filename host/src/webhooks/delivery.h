// The daemon's webhook deliveries: one thread per subscription, each with its own database connection, posting the
// feed's rows of its kinds in seq order to its receiver, signed; a receiver that fails is retried with exponential
// back-off and jitter, never skipped, so a slow or dead one holds up its own subscription alone and never the
// driver's loop. A supervisor thread starts the threads of new subscriptions and prunes the feed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "clock.h"

namespace roomlink::host {

class Metrics;

struct WebhookSettings {
    int batch = 1;                                  // feed rows in one delivery
    std::chrono::milliseconds retryFirst{1000};     // the first retry's delay; doubled for each further one
    std::chrono::milliseconds retryMax{300000};     // the longest delay
    std::chrono::seconds failingAfter{3600};        // a receiver failing this long marks the subscription failing
    std::chrono::milliseconds timeout{10000};       // connection and answer
    std::chrono::milliseconds idle{200};            // how often a caught-up subscription looks for new rows
    std::string caFile;                             // the CAs an https receiver's certificate is checked against; empty: the system's
};

// The Standard Webhooks signature: "v1," and the base64 HMAC-SHA256, keyed with the secret's decoded bytes, of
// "id.timestamp.body". Empty for a secret that is not "whsec_" and base64.
std::string webhookSignature(const std::string &secret, const std::string &id, int64_t timestamp, const std::string &body);

class WebhookDelivery {
public:
    // metrics may be null; time is the clock seam the back-off waits on.
    WebhookDelivery(WebhookSettings settings, std::string dbPath, Metrics *metrics, SteadyTime time = {});
    ~WebhookDelivery();  // stops the threads
    WebhookDelivery(const WebhookDelivery &) = delete;
    WebhookDelivery &operator=(const WebhookDelivery &) = delete;

    void start();
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace roomlink::host
