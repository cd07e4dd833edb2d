#include "config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "api_options.h"
#include "fabric_settings.h"
#include "link/link.h"
#include "permissions.h"

namespace roomlink::host {
namespace {

std::string trim(std::string_view s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string_view::npos) return {};
    size_t b = s.find_last_not_of(" \t\r");
    return std::string(s.substr(a, b - a + 1));
}

void wipe(std::string &s) {
    volatile char *p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
}

const Setting *findSetting(const std::string &key) {
    for (size_t i = 0; i < kSettingCount; ++i)
        if (key == kSettings[i].key) return &kSettings[i];
    return nullptr;
}

std::string untrusted(const struct stat &st) {
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "group or others may write it";
    if (st.st_uid != 0 && st.st_uid != geteuid()) return "it is owned by user " + std::to_string(st.st_uid) + ", neither root nor this user";
    return {};
}

}  // namespace

const Setting kSettings[] = {
    {Setting::kText, "user", "the log-in user name for the exchange"},
    {Setting::kText, "password", "the log-in password (the file then holds a secret: mode 0600, or 0640 root:roomlink)"},
    {Setting::kExchange, "exchange", "the link: tcp:HOST:PORT or serial:DEVICE[:BAUD]"},
    {Setting::kText, "db", "the SQLite database"},
    {Setting::kText, "driver", "the driver library"},
    {Setting::kNumber, "frame_wait_ms", "how long the daemon waits for the next byte of a frame that has begun", 100, 60000, 3000},
    {Setting::kNumber, "log_keep_days", "how many days the operator's log keeps its lines (0: for ever)", 0, 3650, 90},
    {Setting::kNumber, "status_waiting_s", "after how many seconds status shows an open event as waiting, with why", 1, 86400, 60},
    {Setting::kNumber, "status_hung_s", "after how many seconds without a pass of the daemon status calls it not answering", 1, 86400, 30},
    {Setting::kListen, "http", "where the daemon serves the HTTP API, HOST:PORT such as 127.0.0.1:8470 (default: no API)"},
    {Setting::kText, "http_token", "the bearer token the HTTP API requires (the file then holds a secret: mode 0600, or 0640 root:roomlink)"},
    {Setting::kText, "http_token_file", "a file (a secret: mode 0600, or 0640 root:roomlink) whose first line is the HTTP API's bearer token"},
    {Setting::kText, "http_host", "names (a comma list) the API's clients use for it, besides its address and loopback"},
    {Setting::kNumber, "http_workers", "the HTTP API's worker threads (0: twice the processors, 8 to 64)", 0, 256, 0},
    {Setting::kNumber, "http_header_timeout", "the seconds a client may take to send a request's headers", 1, 300, 10},
    {Setting::kNumber, "http_max_connections", "the HTTP API's open connections at most; more are answered 503", 1, 65536, 512},
    {Setting::kNumber, "http_max_connections_per_address", "the open connections from one client address at most", 1, 65536, 32},
    {Setting::kProperty, "property", "the property's name in the chain's fabric: lower-case letters, digits and '-' (with fabric=)"},
    {Setting::kFabric, "fabric", "the chain's NATS servers, comma-separated nats://HOST:PORT or tls://HOST:PORT (default: no fabric)"},
    {Setting::kText, "fabric_credentials", "a file (a secret: mode 0600, or 0640 root:roomlink) of user= and password= lines for the fabric"},
    {Setting::kText, "fabric_ca", "the certificate authorities (PEM) that a tls:// fabric server's certificate is checked against"},
    {Setting::kNumber, "fabric_health_s", "how often, in seconds, the daemon publishes its health record to the fabric", 5, 3600, 30},
    // The PMS's FIAS link (docs/fias.md).
    {Setting::kListen, "fias", "the PMS's FIAS link, HOST:PORT: where roomlink listens, or the PMS's own with fias_role=connect (default: none)"},
    {Setting::kText, "fias_role", "listen (the PMS connects to roomlink, the default) or connect (roomlink connects to the PMS)"},
    {Setting::kNumber, "fias_alive_s", "how often, in seconds, a link alive goes to the PMS; unanswered as long again, the link is reset", 2, 3600, 30},
    {Setting::kNumber, "fias_answer_s", "the seconds a posting waits for the PMS's answer before it is sent again", 1, 3600, 20},
    {Setting::kNumber, "fias_window", "postings sent to the PMS and not yet answered, at most", 1, 64, 8},
    {Setting::kNumber, "fias_resync", "1: ask the PMS for its guests (database resync) each time the link comes up", 0, 1, 0},
    // Wake-up calls: their follow-up when nobody answers, the hotel's time zone, and the alerts of the link and clock.
    {Setting::kNumber, "wakeup_follow_ups", "how many more times a wake-up call nobody answered (or busy) is rung", 0, 10, 2},
    {Setting::kNumber, "wakeup_follow_up_minutes", "the minutes between a wake-up call nobody answered and its next try", 1, 120, 5},
    {Setting::kText, "time_zone", "the hotel's time zone, an IANA name such as Europe/Zagreb (default: the machine's)"},
    {Setting::kNumber, "link_alert_minutes", "after how many minutes with the link down an alert is raised", 1, 1440, 10},
    {Setting::kNumber, "clock_alert_minutes", "how many minutes the exchange's clock may differ before an alert", 1, 1440, 2},
    {Setting::kNumber, "clock_alert_messages", "how many messages in a row must show that difference", 1, 100, 3},
    // Webhooks: the configuration's own subscription (others come through POST /v1/webhooks) and the delivery policy.
    {Setting::kText, "webhook_url", "the receiver (https:// or http://) of the configuration's webhook subscription (default: none)"},
    {Setting::kText, "webhook_kinds", "what it receives, comma-separated: charge, wakeup, room_status, event_state, alert (default: all)"},
    {Setting::kText, "webhook_secret_file", "a file (a secret: mode 0600, or 0640 root:roomlink) whose first line is its signing secret, whsec_ and base64"},
    {Setting::kText, "webhook_ca", "the certificate authorities (PEM) that every https receiver's certificate is checked against (default: the system's)"},
    {Setting::kNumber, "webhook_batch", "postings in one delivery at most", 1, 100, 1},
    {Setting::kNumber, "webhook_retry_ms", "the first retry's delay in milliseconds; each further one doubles it, with jitter", 10, 600000, 1000},
    {Setting::kNumber, "webhook_retry_max_ms", "the longest delay between retries, in milliseconds", 10, 3600000, 300000},
    {Setting::kNumber, "webhook_failing_s", "seconds of failed retries before a subscription is marked failing and an alert raised", 1, 604800, 3600},
    {Setting::kNumber, "webhook_timeout_ms", "how long a receiver may take to connect and to answer, in milliseconds", 100, 120000, 10000},
};
const size_t kSettingCount = sizeof kSettings / sizeof kSettings[0];

std::string settingKeys() {
    std::string out;
    for (size_t i = 0; i < kSettingCount; ++i) out += std::string(i ? ", " : "") + kSettings[i].key;
    return out;
}

void checkSetting(const std::string &key, const std::string &value) {
    const Setting *s = findSetting(key);
    if (s == nullptr) throw SettingError("unknown setting '" + key + "' (known: " + settingKeys() + ")");
    switch (s->kind) {
        case Setting::kText: break;
        case Setting::kExchange:
            try {
                parseEndpoint(value);
            } catch (const std::invalid_argument &e) {
                throw SettingError("exchange: " + std::string(e.what()));
            }
            break;
        case Setting::kListen: {
            std::string host;
            int port = 0;
            if (std::string why = parseListenAddress(value, host, port); !why.empty()) throw SettingError(key + ": " + why);
            break;
        }
        case Setting::kProperty:
            if (std::string why = propertyProblem(value); !why.empty()) throw SettingError(key + ": " + why);
            break;
        case Setting::kFabric: {
            std::vector<std::string> urls;
            if (std::string why = parseFabricUrls(value, urls); !why.empty()) throw SettingError(key + ": " + why);
            break;
        }
        case Setting::kNumber: {
            char *end = nullptr;
            errno = 0;
            long long n = strtoll(value.c_str(), &end, 10);
            if (value.empty() || *end != 0 || errno != 0 || n < s->low || n > s->high)
                throw SettingError(key + ": '" + value + "' is not a whole number from " + std::to_string(s->low) + " to " +
                                   std::to_string(s->high));
            break;
        }
    }
}

void requireTrusted(const std::string &path, const std::string &what) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return;  // the caller says what a missing file means
    if (std::string why = untrusted(st); !why.empty())
        throw ConfigError(what + " " + path + " is refused: " + why + " (run: chmod go-w " + path + ")");
    std::string dir = path.rfind('/') == std::string::npos ? "." : path.substr(0, std::max<size_t>(path.rfind('/'), 1));
    struct stat ds{};
    if (stat(dir.c_str(), &ds) == 0 && (ds.st_mode & S_ISVTX) == 0 && !untrusted(ds).empty())
        throw ConfigError(what + " " + path + " is refused: its directory " + dir + " may be changed by others (" + untrusted(ds) + ")");
}

std::string secretReadersProblem(const struct stat &st) {
    // The package's file is 0640 root:roomlink: the service reads it through its own group, which nobody else needs.
    bool serviceGroup = st.st_uid == 0 && (st.st_gid == getegid() || geteuid() == 0);
    mode_t readers = serviceGroup ? (S_IWGRP | S_IXGRP | S_IRWXO) : (S_IRWXG | S_IRWXO);
    return (st.st_mode & readers) == 0 ? std::string() : "group or others may read it";
}

void requireSecret(const std::string &path, const struct stat &st, const std::string &what) {
    if (std::string why = secretReadersProblem(st); !why.empty())
        throw ConfigError(what + " " + why + "; run: chmod 600 " + path + " (or, for the service, chown root:" + kServiceUser +
                          " " + path + " and chmod 640 " + path + ")");
}

std::string readSecretFile(const std::string &path, const std::string &what, size_t limit) {
    requireTrusted(path, what);
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) throw ConfigError("cannot read " + what + " " + path + ": " + strerror(errno));
    requireSecret(path, st, what + " " + path + " is refused:");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ConfigError("cannot read " + what + " " + path + ": " + strerror(errno));
    std::string content(limit, '\0');
    ssize_t n = read(fd, content.data(), content.size());
    close(fd);
    content.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return content;
}

std::optional<std::string> Config::get(const std::string &key) const {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

int64_t Config::number(const std::string &key) const {
    const Setting *s = findSetting(key);
    auto it = values.find(key);
    if (it == values.end()) return s != nullptr ? s->byDefault : 0;
    return strtoll(it->second.c_str(), nullptr, 10);
}

Config loadConfig(const std::string &path, bool mustExist) {
    Config c;
    c.path = path;
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT && !mustExist) return c;
        throw ConfigError("cannot read the configuration " + path + ": " + strerror(errno));
    }
    // The configuration names the driver library that the daemon loads: only its owner may change it.
    requireTrusted(path, "the configuration");
    // Read with plain system calls into one buffer, so that no stream buffer keeps a copy of the password.
    std::string content, line;
    struct Wiped {
        std::string &a, &b;
        ~Wiped() {
            wipe(a);
            wipe(b);
        }
    } wiped{content, line};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ConfigError("cannot read the configuration " + path + ": " + strerror(errno));
    content.reserve(static_cast<size_t>(st.st_size) + 1);
    char chunk[512];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || content.size() + static_cast<size_t>(n) > content.capacity()) {
            close(fd);
            memset(chunk, 0, sizeof chunk);
            throw ConfigError("cannot read the configuration " + path + (n < 0 ? std::string(": ") + strerror(errno) : ": it changed while read"));
        }
        content.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    memset(chunk, 0, sizeof chunk);
    c.exists = true;
    line.reserve(content.size());
    int number = 0;
    for (size_t start = 0; start < content.size();) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        line.assign(content, start, end - start);
        start = end + 1;
        ++number;
        std::string where = path + ":" + std::to_string(number) + ": ";
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) throw ConfigError(where + "expected key=value");
        std::string key = trim(std::string_view(line).substr(0, eq));
        if (findSetting(key) == nullptr) throw SettingError(where + "unknown key '" + key + "' (known: " + settingKeys() + ")");
        // Every value is used as a C string: a zero byte would cut it short of what the table checked.
        if (line.find('\0', eq) != std::string::npos) throw SettingError(where + key + " holds a zero byte; the value would end there");
        std::string value = trim(std::string_view(line).substr(eq + 1));
        if (key == "password") {
            // Blanks around the password would not reach the exchange as written.
            std::string_view raw = std::string_view(line).substr(eq + 1);
            if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
            if (raw.size() != value.size()) {
                wipe(value);
                throw ConfigError(where + "the password begins or ends with a blank, which the exchange would not get; remove the blanks");
            }
        }
        try {
            checkSetting(key, value);
        } catch (const SettingError &e) {
            throw SettingError(where + e.what());
        }
        c.values[key] = value;
        wipe(value);
    }
    if (c.values.count("password") != 0) requireSecret(path, st, "the configuration " + path + " holds a password but");
    if (c.values.count("http_token") != 0) requireSecret(path, st, "the configuration " + path + " holds http_token but");
    return c;
}

Credentials::~Credentials() {
    // Wipe before the memory goes back to the allocator.
    volatile char *p = password.data();
    for (size_t i = 0; i < password.size(); ++i) p[i] = 0;
}

// Why the exchange would not receive this password as written, or nothing: the driver transliterates Croatian
// letters, the code page has no form for most others, and blanks at either end are lost to trimming.
std::string passwordProblem(std::string_view password) {
    for (unsigned char c : password) {
        if (c >= 0x80) return "it holds a character beyond ASCII, which the exchange would receive altered";
        if (c < 0x20 || c == 0x7F) return "it holds a control character, which the link cannot carry";
    }
    if (password.front() == ' ' || password.back() == ' ')
        return "it begins or ends with a blank, which the exchange would not get";
    return {};
}

void loadCredentials(Config &config, Credentials &out) {
    const char *user = getenv("ROOMLINK_USER");
    char *password = getenv("ROOMLINK_PASSWORD");
    if (user != nullptr && *user != 0) out.user = user;
    else if (auto u = config.get("user")) out.user = *u;
    out.password.reserve(256);  // one buffer, never moved, wiped by ~Credentials
    bool fromEnvironment = password != nullptr && *password != 0;
    if (fromEnvironment) out.password.assign(password, strnlen(password, 256));
    else if (auto it = config.values.find("password"); it != config.values.end()) out.password.assign(it->second, 0, 256);
    if (password != nullptr) {
        // The environment's copy would outlive the read and shows in /proc/PID/environ: wiped in place, then removed.
        for (volatile char *p = password; *p != 0; ++p) *p = 0;
        unsetenv("ROOMLINK_PASSWORD");
    }
    if (auto it = config.values.find("password"); it != config.values.end()) {
        wipe(it->second);
        config.values.erase(it);
    }
    if (out.user.empty()) throw ConfigError("no user name for the exchange: set user= in " + config.path + " or ROOMLINK_USER");
    if (out.password.empty())
        throw ConfigError("no password for the exchange: set password= in " + config.path + " (mode 0600) or ROOMLINK_PASSWORD");
    if (out.user.size() > 255 || out.password.size() > 255) throw ConfigError("the user name and the password take at most 255 bytes");
    if (std::string why = passwordProblem(out.password); !why.empty())
        throw ConfigError(std::string("the password") + (fromEnvironment ? " of ROOMLINK_PASSWORD" : " of " + config.path) + " is refused: " + why);
}

}  // namespace roomlink::host
