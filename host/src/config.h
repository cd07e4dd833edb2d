// The configuration file: "key=value" lines (user, password, exchange, db, driver); '#' starts a comment.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace roomlink::host {

struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Config {
    std::string path;  // as given
    bool exists = false;
    std::map<std::string, std::string> values;
    std::optional<std::string> get(const std::string &key) const;
};

// A missing file at the default path is an empty configuration; a password in a file that group or others may
// read is refused.
Config loadConfig(const std::string &path, bool mustExist);

// Beside the configuration file: its directory joined with name.
std::string besideConfig(const std::string &configPath, const std::string &name);

struct Credentials {
    std::string user, password;
    Credentials() = default;
    Credentials(const Credentials &) = delete;
    Credentials &operator=(const Credentials &) = delete;
    ~Credentials();  // wipes the password
};

// ROOMLINK_USER / ROOMLINK_PASSWORD win over the file; throws ConfigError when either is missing.
void loadCredentials(const Config &config, Credentials &out);

}  // namespace roomlink::host
