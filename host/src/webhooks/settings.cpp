#include "webhooks/settings.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/crypto.h>

#include "store/webhooks.h"

namespace roomlink::host {

WebhookConfig::~WebhookConfig() {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

namespace {

// The first line of a file that holds a secret, under the rule of the API's token file.
std::string secretFirstLine(const std::string &path) {
    std::string secret = readSecretFile(path, "the webhook secret file", 512);
    secret = secret.substr(0, secret.find_first_of("\r\n"));
    return secret;
}

}  // namespace

void loadWebhookConfig(const Config &config, WebhookConfig &out) {
    out.delivery.batch = static_cast<int>(config.number("webhook_batch"));
    out.delivery.retryFirst = std::chrono::milliseconds(config.number("webhook_retry_ms"));
    out.delivery.retryMax = std::chrono::milliseconds(config.number("webhook_retry_max_ms"));
    if (out.delivery.retryMax < out.delivery.retryFirst) out.delivery.retryMax = out.delivery.retryFirst;
    out.delivery.failingAfter = std::chrono::seconds(config.number("webhook_failing_s"));
    out.delivery.timeout = std::chrono::milliseconds(config.number("webhook_timeout_ms"));
    out.delivery.caFile = config.get("webhook_ca").value_or("");
    if (!out.delivery.caFile.empty() && access(out.delivery.caFile.c_str(), R_OK) != 0)
        throw ConfigError("cannot read webhook_ca " + out.delivery.caFile + ": " + strerror(errno));
    out.url = config.get("webhook_url").value_or("");
    if (out.url.empty()) return;
    if (std::string why = checkWebhookUrl(out.url); !why.empty()) throw SettingError("webhook_url: " + why);
    std::string kinds = config.get("webhook_kinds").value_or("charge,wakeup,room_status,event_state,alert");
    if (std::string why = checkWebhookKinds(kinds, out.kinds); !why.empty()) throw SettingError("webhook_kinds: " + why);
    auto file = config.get("webhook_secret_file");
    if (!file || file->empty()) throw SettingError("webhook_url needs webhook_secret_file: a file (a secret: mode 0600, or 0640 root:roomlink) with the signing secret");
    out.secret = secretFirstLine(*file);
    if (std::string why = checkWebhookSecret(out.secret); !why.empty()) throw ConfigError("the webhook secret file " + *file + ": " + why);
}

}  // namespace roomlink::host
