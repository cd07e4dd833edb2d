// The configuration file: "key=value" lines, the keys and their bounds in one table (kSettings); '#' starts a comment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include <sys/stat.h>

namespace roomlink::host {

struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A setting that can never work (an unknown key, a value outside its bounds): the program stops at once (exit 2).
struct SettingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Every setting of the configuration file, with what its value must be. The one table that both the file and
// the command-line options that stand for settings are checked against.
struct Setting {
    enum Kind { kText, kNumber, kExchange, kListen, kProperty, kFabric } kind;
    const char *key;
    const char *meaning;
    int64_t low = 0, high = 0;  // kNumber: the bounds, both included
    int64_t byDefault = 0;      // kNumber: the value when the key is absent
};
extern const Setting kSettings[];
extern const size_t kSettingCount;

// The keys of the table, comma-separated, for help texts and messages.
std::string settingKeys();

// Throws SettingError naming the setting when the key is unknown or the value cannot work.
void checkSetting(const std::string &key, const std::string &value);

// Refuses (ConfigError) a file that others could change: writable by group or others, owned by neither root nor
// this user, or in a directory that others could write without the sticky bit (as ssh refuses its files).
void requireTrusted(const std::string &path, const std::string &what);

// The one rule for a file that holds a secret (a password, the API's token, the fabric's credentials): only its
// owner may read it (0600), or, when root owns it, also its group if that is this process's own (the package's
// 0640 root:roomlink). Empty when st meets it, else why not.
std::string secretReadersProblem(const struct stat &st);

// Refuses (ConfigError) a secret file that breaks that rule, saying what to run.
void requireSecret(const std::string &path, const struct stat &st, const std::string &what);
// The start of a file that holds a secret (at most limit bytes), after requireTrusted and requireSecret; what names
// the file in the refusals ("the token file"). The caller wipes what it no longer needs.
std::string readSecretFile(const std::string &path, const std::string &what, size_t limit);

struct Config {
    std::string path;  // as given
    bool exists = false;
    std::map<std::string, std::string> values;
    std::optional<std::string> get(const std::string &key) const;
    int64_t number(const std::string &key) const;  // a kNumber setting, or its default
};

// A missing file at the default path is an empty configuration; a password in a file that group or others may
// read is refused, and so is any file that others could change.
Config loadConfig(const std::string &path, bool mustExist);

struct Credentials {
    std::string user, password;
    Credentials() = default;
    Credentials(const Credentials &) = delete;
    Credentials &operator=(const Credentials &) = delete;
    ~Credentials();  // wipes the password
};

// ROOMLINK_USER / ROOMLINK_PASSWORD win over the file; throws ConfigError when either is missing or when the
// password is one that the wire would alter. The password then lives in out alone: it is wiped from the
// configuration, and ROOMLINK_PASSWORD is wiped and removed from the environment.
void loadCredentials(Config &config, Credentials &out);

}  // namespace roomlink::host
