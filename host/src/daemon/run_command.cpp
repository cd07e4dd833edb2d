#include "daemon/run_command.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "diagnostics.h"
#include "fabric_settings.h"
#include "fias/front.h"
#include "webhooks/settings.h"

namespace roomlink::host {
namespace {

// http_host: names separated by commas, blanks around them dropped.
std::vector<std::string> hostNames(const std::string &list) {
    std::vector<std::string> names;
    size_t at = 0;
    while (at <= list.size()) {
        size_t comma = std::min(list.find(',', at), list.size());
        std::string name = list.substr(at, comma - at);
        name.erase(0, name.find_first_not_of(" \t"));
        name.erase(name.find_last_not_of(" \t") + 1);
        if (!name.empty()) names.push_back(name);
        at = comma + 1;
    }
    return names;
}

// The API's token: http_token of the configuration, else the first line of the file that http_token_file names,
// which only its owner (and the service's group of a root-owned file) may read, and only its owner change.
std::string apiToken(const Config &config) {
    if (auto token = config.get("http_token"); token && !token->empty()) return *token;
    auto path = config.get("http_token_file");
    if (!path || path->empty()) return {};
    std::string token = readSecretFile(*path, "the token file", 512);
    token = token.substr(0, token.find_first_of("\r\n"));
    if (token.empty()) throw ConfigError("the token file " + *path + " holds no token on its first line");
    return token;
}

}  // namespace

int runCommand(CommandContext &c, DaemonOptions &daemon) {
    daemon.dbPath = c.database();
    daemon.exchange = !c.exchange.empty() ? c.exchange : c.config.get("exchange").value_or("");
    if (daemon.exchange.empty()) {
        reportError("name the exchange: --exchange tcp:HOST:PORT or serial:DEVICE[:BAUD], or exchange= in " + c.configPath);
        return static_cast<int>(kExitUsage);
    }
    checkSetting("exchange", daemon.exchange);
    Credentials credentials;
    loadCredentials(c.config, credentials);
    if (daemon.driverPath.empty()) daemon.driverPath = c.config.get("driver").value_or("");
    daemon.frameWaitMs = static_cast<int>(c.config.number("frame_wait_ms"));
    daemon.logKeepDays = static_cast<int>(c.config.number("log_keep_days"));
    daemon.hungAfterSeconds = static_cast<int>(c.config.number("status_hung_s"));
    daemon.wakeUpFollowUps = static_cast<int>(c.config.number("wakeup_follow_ups"));
    daemon.wakeUpFollowUpMinutes = static_cast<int>(c.config.number("wakeup_follow_up_minutes"));
    daemon.linkAlertMinutes = static_cast<int>(c.config.number("link_alert_minutes"));
    daemon.clockAlertMinutes = static_cast<int>(c.config.number("clock_alert_minutes"));
    daemon.clockAlertMessages = static_cast<int>(c.config.number("clock_alert_messages"));
    daemon.api.listen = c.config.get("http").value_or("");
    daemon.api.token = apiToken(c.config);
    daemon.api.dbPath = daemon.dbPath;
    daemon.api.statusWaitingSeconds = static_cast<int>(c.config.number("status_waiting_s"));
    daemon.api.hostNames = hostNames(c.config.get("http_host").value_or(""));
    daemon.api.workers = static_cast<int>(c.config.number("http_workers"));
    daemon.api.headerTimeoutMs = static_cast<int>(c.config.number("http_header_timeout") * 1000);
    daemon.api.maxConnections = static_cast<int>(c.config.number("http_max_connections"));
    daemon.api.maxConnectionsPerAddress = static_cast<int>(c.config.number("http_max_connections_per_address"));
    FabricSettings fabric;
    loadFabricSettings(c.config, fabric);
    daemon.fabric = &fabric;
    WebhookConfig webhooks;
    loadWebhookConfig(c.config, webhooks);
    daemon.webhooks = &webhooks;
    fias::FrontOptions pms;
    if (std::string link = !daemon.fiasLink.empty() ? daemon.fiasLink : c.config.get("fias").value_or(""); !link.empty()) {
        checkSetting("fias", link);
        std::string why = parseListenAddress(link, pms.host, pms.port);
        if (why.empty()) why = fias::parseRole(c.config.get("fias_role").value_or(""), pms.listen);
        if (!why.empty()) throw SettingError("fias: " + why);
        pms.session.aliveSeconds = static_cast<int>(c.config.number("fias_alive_s"));
        pms.session.answerSeconds = static_cast<int>(c.config.number("fias_answer_s"));
        pms.session.window = static_cast<int>(c.config.number("fias_window"));
        pms.session.resyncOnLink = c.config.number("fias_resync") == 1;
        daemon.fias = &pms;
    }
    return runDaemon(daemon, credentials);
}

}  // namespace roomlink::host
