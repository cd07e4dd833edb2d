#include "settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

namespace roomlink::gateway {
namespace {

void wipe(std::string &s) {
    volatile char *p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
}

std::string trim(const std::string &s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return {};
    return s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
}

// A file that others could change is refused, as the host refuses its configuration.
void requireOwn(const std::string &path, const std::string &what, bool secret) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) throw SettingsError("cannot read " + what + " " + path + ": " + strerror(errno));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) throw SettingsError(what + " " + path + " may be changed by group or others; run: chmod go-w " + path);
    if (st.st_uid != 0 && st.st_uid != geteuid()) throw SettingsError(what + " " + path + " is owned by neither root nor this user");
    if (secret && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        throw SettingsError(what + " " + path + " may be read by group or others; run: chmod 600 " + path);
}

// The whole of a small file, read with plain system calls so that no stream buffer keeps a copy of a secret.
std::string readSmall(const std::string &path, const std::string &what) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw SettingsError("cannot read " + what + " " + path + ": " + strerror(errno));
    std::string content;
    content.reserve(65536);
    char chunk[4096];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || content.size() + static_cast<size_t>(n) > 65536) {
            close(fd);
            memset(chunk, 0, sizeof chunk);
            wipe(content);
            throw SettingsError("cannot read " + what + " " + path + (n < 0 ? std::string(": ") + strerror(errno) : ": over 64 KiB"));
        }
        content.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    memset(chunk, 0, sizeof chunk);
    return content;
}

// key=value lines; blank lines and '#' comments are skipped.
std::map<std::string, std::string> keyValues(std::string &content, const std::string &path) {
    std::map<std::string, std::string> out;
    int number = 0;
    for (size_t start = 0; start < content.size();) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(start, end - start);
        start = end + 1;
        ++number;
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) throw SettingsError(path + ":" + std::to_string(number) + ": expected key=value");
        out[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
        wipe(line);
    }
    return out;
}

void parseListen(const std::string &text, GatewaySettings &out) {
    size_t colon = text.rfind(':');
    std::string host = colon == std::string::npos ? "" : text.substr(0, colon), port = colon == std::string::npos ? "" : text.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned char buffer[16];
    if (host == "localhost") host = "127.0.0.1";
    if (inet_pton(AF_INET, host.c_str(), buffer) != 1 && inet_pton(AF_INET6, host.c_str(), buffer) != 1)
        throw SettingsError("listen: '" + text + "' is not IP:PORT (an IPv4 address or [IPv6], such as 127.0.0.1:8480)");
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || atoi(port.c_str()) > 65535)
        throw SettingsError("listen: '" + port + "' is no port from 0 to 65535");
    out.listenHost = host;
    out.listenPort = atoi(port.c_str());
}

bool loopback(const std::string &host) {
    in_addr v4{};
    return host == "::1" || (inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127);
}

void parseServers(const std::string &text, GatewaySettings &out) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string url = trim(text.substr(start, comma - start));
        start = comma + 1;
        bool nats = url.rfind("nats://", 0) == 0, tls = url.rfind("tls://", 0) == 0;
        std::string rest = url.substr(nats ? 7 : tls ? 6 : 0);
        size_t colon = rest.rfind(':');
        if ((!nats && !tls) || rest.find_first_of("/@ ") != std::string::npos || colon == std::string::npos || colon == 0 ||
            rest.size() == colon + 1 || rest.find_first_not_of("0123456789", colon + 1) != std::string::npos)
            throw SettingsError("fabric: '" + url + "' is no nats://HOST:PORT or tls://HOST:PORT (credentials go in fabric_credentials)");
        out.tls = out.tls || tls;
        out.servers.push_back(url);
    }
}

}  // namespace

const GatewayKey kGatewayKeys[] = {
    {"listen", "where the gateway serves the chain's API, IP:PORT (default 127.0.0.1:8480)"},
    {"token_file", "a file (mode 0600) whose first line is the API's bearer token; required off loopback"},
    {"fabric", "the chain's NATS servers, comma-separated nats://HOST:PORT or tls://HOST:PORT"},
    {"fabric_credentials", "a file (mode 0600) of user= and password= lines: the gateway's NATS user"},
    {"fabric_ca", "the certificate authorities (PEM) that a tls:// server's certificate is checked against"},
    {"silent_after_s", "after how many seconds without a health record a property is shown as silent", 1, 86400 * 30, 90},
    {"http_workers", "the API's worker threads (0: from the machine)", 0, 256, 0},
    {"http_header_timeout", "the seconds a client may take to send a request's headers", 1, 300, 10},
    {"http_max_connections", "the open connections at most; more are answered 503", 1, 65536, 512},
    {"http_max_connections_per_address", "the open connections from one client address at most", 1, 65536, 32},
    {"max_waiting_polls", "long polls of the feed waiting at once; more are answered at once", 0, 4096, 32},
};
const size_t kGatewayKeyCount = sizeof kGatewayKeys / sizeof kGatewayKeys[0];

GatewaySettings::~GatewaySettings() {
    wipe(password);
    wipe(token);
}

std::string propertyNameProblem(const std::string &name) {
    if (name.empty() || name.size() > 64) return "a property's name takes 1 to 64 characters";
    if (name.front() == '-') return "a property's name does not start with '-'";
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return "a property's name holds only a-z, 0-9 and '-'";
    return {};
}

void loadGatewaySettings(const std::string &path, GatewaySettings &out) {
    requireOwn(path, "the configuration", false);
    std::string content = readSmall(path, "the configuration");
    std::map<std::string, std::string> values = keyValues(content, path);
    wipe(content);
    std::map<std::string, int> numbers;
    for (auto &[key, value] : values) {
        const GatewayKey *known = nullptr;
        for (const GatewayKey &k : kGatewayKeys)
            if (key == k.key) known = &k;
        if (known == nullptr) throw SettingsError(path + ": unknown key '" + key + "'");
        if (known->high > 0) {
            char *end = nullptr;
            errno = 0;
            long n = strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != 0 || errno != 0 || n < known->low || n > known->high)
                throw SettingsError(key + ": '" + value + "' is not a whole number from " + std::to_string(known->low) + " to " + std::to_string(known->high));
            numbers[key] = static_cast<int>(n);
        }
    }
    auto number = [&](const char *key) {
        for (const GatewayKey &k : kGatewayKeys)
            if (std::string(key) == k.key) return numbers.count(key) != 0 ? numbers[key] : k.byDefault;
        return 0;
    };
    out.silentAfterSeconds = number("silent_after_s");
    out.workers = number("http_workers");
    out.headerTimeoutSeconds = number("http_header_timeout");
    out.maxConnections = number("http_max_connections");
    out.maxConnectionsPerAddress = number("http_max_connections_per_address");
    out.maxWaitingPolls = number("max_waiting_polls");
    if (values.count("listen") != 0) parseListen(values["listen"], out);
    if (values["fabric"].empty()) throw SettingsError("name the chain's NATS servers: fabric= in " + path);
    parseServers(values["fabric"], out);
    out.caFile = values["fabric_ca"];
    if (!out.caFile.empty()) requireOwn(out.caFile, "the fabric's certificate authorities", false);
    const std::string &credentials = values["fabric_credentials"];
    if (credentials.empty()) throw SettingsError("the gateway needs its NATS user: fabric_credentials= names a file (mode 0600) of user= and password= lines");
    requireOwn(credentials, "the fabric's credentials file", true);
    std::string secret = readSmall(credentials, "the fabric's credentials file");
    auto lines = keyValues(secret, credentials);
    wipe(secret);
    out.user = lines["user"];
    out.password = lines["password"];
    wipe(lines["password"]);
    if (out.user.empty()) throw SettingsError("the fabric's credentials file " + credentials + " names no user= line");
    const std::string &tokenFile = values["token_file"];
    if (!tokenFile.empty()) {
        requireOwn(tokenFile, "the token file", true);
        std::string text = readSmall(tokenFile, "the token file");
        out.token = trim(text.substr(0, text.find('\n')));
        wipe(text);
        if (out.token.size() < 16) throw SettingsError("the token in " + tokenFile + " is shorter than 16 characters");
    }
    if (out.token.empty() && !loopback(out.listenHost))
        throw SettingsError("listen=" + out.listenHost + " is not a loopback address: set token_file= (mode 0600) so that only the chain's clients are served");
}

}  // namespace roomlink::gateway
