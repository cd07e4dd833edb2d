// What every subcommand shares: the global options, the configuration and the database they lead to.
#pragma once

#include <functional>
#include <string>

#include <CLI/CLI.hpp>

#include "config.h"

namespace roomlink::host {

struct CommandContext {
    std::string configPath = "roomlink-host.conf";
    bool configGiven = false;
    std::string dbPath;    // --db; empty: beside the configuration
    std::string exchange;  // --exchange
    Config config;

    std::string database() const;  // --db, db= of the configuration, or roomlink.db beside it
};

// A subcommand's work, run after the whole command line has been parsed; returns the exit code.
using Action = std::function<int(CommandContext &)>;

void addEventCommands(CLI::App &app, Action &action);
void addViewCommands(CLI::App &app, Action &action);

// A short example appended to a command's help.
std::string example(const std::string &lines);

}  // namespace roomlink::host
