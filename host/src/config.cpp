#include "config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

namespace roomlink::host {
namespace {

std::string trim(std::string_view s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string_view::npos) return {};
    size_t b = s.find_last_not_of(" \t\r");
    return std::string(s.substr(a, b - a + 1));
}

}  // namespace

std::optional<std::string> Config::get(const std::string &key) const {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

Config loadConfig(const std::string &path, bool mustExist) {
    Config c;
    c.path = path;
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT && !mustExist) return c;
        throw ConfigError("cannot read the configuration " + path + ": " + strerror(errno));
    }
    std::ifstream in(path);
    if (!in) throw ConfigError("cannot read the configuration " + path + ": " + strerror(errno));
    c.exists = true;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos)
            throw ConfigError(path + ":" + std::to_string(number) + ": expected key=value");
        std::string key = trim(std::string_view(t).substr(0, eq));
        if (key != "user" && key != "password" && key != "exchange" && key != "db" && key != "driver")
            throw ConfigError(path + ":" + std::to_string(number) + ": unknown key '" + key +
                              "' (known: user, password, exchange, db, driver)");
        c.values[key] = trim(std::string_view(t).substr(eq + 1));
    }
    if (c.values.count("password") != 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        throw ConfigError("the configuration " + path + " holds a password but group or others may read it; run: chmod 600 " + path);
    return c;
}

std::string besideConfig(const std::string &configPath, const std::string &name) {
    size_t slash = configPath.rfind('/');
    if (slash == std::string::npos) return name;
    return configPath.substr(0, slash + 1) + name;
}

Credentials::~Credentials() {
    // Wipe before the memory goes back to the allocator.
    volatile char *p = password.data();
    for (size_t i = 0; i < password.size(); ++i) p[i] = 0;
}

void loadCredentials(const Config &config, Credentials &out) {
    const char *user = getenv("ROOMLINK_USER");
    const char *password = getenv("ROOMLINK_PASSWORD");
    if (user != nullptr && *user != 0) out.user = user;
    else if (auto u = config.get("user")) out.user = *u;
    if (password != nullptr && *password != 0) out.password = password;
    else if (auto it = config.values.find("password"); it != config.values.end()) out.password = it->second;
    if (out.user.empty()) throw ConfigError("no user name for the exchange: set user= in " + config.path + " or ROOMLINK_USER");
    if (out.password.empty())
        throw ConfigError("no password for the exchange: set password= in " + config.path + " (mode 0600) or ROOMLINK_PASSWORD");
    if (out.user.size() > 255 || out.password.size() > 255) throw ConfigError("the user name and the password take at most 255 bytes");
}

}  // namespace roomlink::host
