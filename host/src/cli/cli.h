// What every subcommand shares: the global options, the configuration and the database they lead to.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include <CLI/CLI.hpp>

#include "config.h"
#include "fabric/streams.h"

namespace roomlink::host {

inline constexpr const char *kDefaultConfigPath = "/etc/roomlink/roomlink-host.conf";
inline constexpr const char *kDefaultDatabasePath = "/var/lib/roomlink/roomlink.db";

// A command that cannot work as given (exit code 2), such as one on a database that does not exist.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct CommandContext {
    std::string configPath = kDefaultConfigPath;  // --config, else ROOMLINK_CONFIG, else the default
    bool configGiven = false;
    std::string dbPath;    // --db; empty: db= of the configuration, else kDefaultDatabasePath
    std::string exchange;  // --exchange
    Config config;

    std::string database() const;          // --db, db= of the configuration, or kDefaultDatabasePath
    std::string existingDatabase() const;  // database(), or a UsageError when no database is there
};

// A subcommand's work, run after the whole command line has been parsed; returns the exit code.
using Action = std::function<int(CommandContext &)>;

void addEventCommands(CLI::App &app, Action &action);
void addViewCommands(CLI::App &app, Action &action);
void addAuditCommands(CLI::App &app, Action &action);  // webhooks, reconcile
void addWakeUpCommands(CLI::App &app, Action &action);  // wakeups, alerts, wakeup-policy
// fabric-declare's options; declare does its work (the daemon's program has the fabric's client).
using StreamsCommand = std::function<int(CommandContext &, const StreamLimits &)>;
void addFabricCommands(CLI::App &app, Action &action, StreamsCommand declare);

// A short example appended to a command's help.
std::string example(const std::string &lines);

}  // namespace roomlink::host
