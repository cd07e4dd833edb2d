// What joins a property to the chain's fabric: its name, the NATS servers and the fabric's credentials, read from the
// configuration; with neither property= nor fabric= set the property keeps to itself.
#pragma once

#include <string>
#include <vector>

#include "config.h"

namespace roomlink::host {

// Empty when the name can be a property's (1 to 64 of a-z, 0-9 and '-', not starting with '-': one subject token
// with no wildcard or dot), else why not.
std::string propertyProblem(const std::string &name);

// Comma-separated nats://HOST:PORT or tls://HOST:PORT; empty when good, else why; urls gets them.
std::string parseFabricUrls(const std::string &text, std::vector<std::string> &urls);

struct FabricSettings {
    std::string property;
    std::vector<std::string> servers;
    bool tls = false;     // any server is tls://
    std::string caFile;   // PEM of the authorities a tls:// server is checked against; empty: the system's
    std::string user, password;
    int healthSeconds = 30;
    FabricSettings() = default;
    FabricSettings(const FabricSettings &) = delete;
    FabricSettings &operator=(const FabricSettings &) = delete;
    ~FabricSettings();  // wipes the password
    bool enabled() const { return !servers.empty(); }
};

// From the configuration: nothing when neither property nor fabric is set; ConfigError when only one is, or when
// the credentials file is missing, holds no user, or may be read by group or others, or changed by others.
// forProperty false: the chain's own tools, which need the fabric and its credentials but no property.
void loadFabricSettings(const Config &config, FabricSettings &out, bool forProperty = true);

// The subjects of a property: roomlink.<property>.<what> (postings, events, health, commands).
std::string fabricSubject(const std::string &property, const char *what);

}  // namespace roomlink::host
