// The webhook settings of the configuration file: the delivery policy and the configuration's own subscription.
#pragma once

#include <string>
#include <vector>

#include "config.h"
#include "webhooks/delivery.h"

namespace roomlink::host {

struct WebhookConfig {
    WebhookSettings delivery;
    std::string url;  // empty: no subscription of the configuration's (one made before is removed)
    std::vector<std::string> kinds;
    std::string secret;
    ~WebhookConfig();  // wipes the secret
};

// Throws SettingError for a url or kinds that can never work, ConfigError for a secret file that others may read.
void loadWebhookConfig(const Config &config, WebhookConfig &out);

}  // namespace roomlink::host
