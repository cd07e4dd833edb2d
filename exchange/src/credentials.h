// The log-in credentials the exchange checks: from a configuration file that only its owner may read, or
// from the environment. Never built in, never printed.
#pragma once

#include <string>
#include <string_view>

namespace roomlink::exchange {

struct Credentials {
    std::string user;
    std::string password;
};

// Lines "user=..." and "password=..." ('#' comments, blank lines allowed). The file must not be readable
// or writable by group or others.
bool readCredentialFile(const std::string &path, Credentials &out, std::string &error);

// The file when given, else ROOMLINK_EXCHANGE_USER and ROOMLINK_EXCHANGE_PASSWORD (either may fill what
// the file leaves out). False when no user or no password results.
bool loadCredentials(const std::string &configFile, Credentials &out, std::string &error);

// Compares without an early exit, so the time taken tells nothing about where the texts differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace roomlink::exchange
