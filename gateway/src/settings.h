// What roomlink-gateway is set to: its listen address and token, the chain's NATS servers and the gateway's
// credentials there, read from one key=value file (the host's format: '#' starts a comment).
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace roomlink::gateway {

struct SettingsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct GatewaySettings {
    std::string listenHost = "127.0.0.1";
    int listenPort = 8480;
    std::string token;  // empty: none, allowed on a loopback address only
    std::vector<std::string> servers;
    bool tls = false;
    std::string caFile, user, password;
    int silentAfterSeconds = 90;    // a property not heard from for longer is shown as silent
    int workers = 0;                // the HTTP front's workers (0: from the machine)
    int headerTimeoutSeconds = 10;
    int maxConnections = 512, maxConnectionsPerAddress = 32;
    int maxWaitingPolls = 32;       // long polls waiting at once; more are answered at once
    GatewaySettings() = default;
    GatewaySettings(const GatewaySettings &) = delete;
    GatewaySettings &operator=(const GatewaySettings &) = delete;
    ~GatewaySettings();  // wipes the password and the token
};

// The keys and what they mean, for --help and the manual.
struct GatewayKey {
    const char *key, *meaning;
    int low = 0, high = 0, byDefault = 0;  // numbers only (high > 0)
};
extern const GatewayKey kGatewayKeys[];
extern const size_t kGatewayKeyCount;

// Reads the file: an unknown key, a value out of bounds, a file that others could change, a token or credentials file
// that group or others may read, or a token missing for an address other than loopback, throw SettingsError.
void loadGatewaySettings(const std::string &path, GatewaySettings &out);

// Empty when the name can be a property's (1 to 64 of a-z, 0-9 and '-', not starting with '-'), else why not.
std::string propertyNameProblem(const std::string &name);

}  // namespace roomlink::gateway
