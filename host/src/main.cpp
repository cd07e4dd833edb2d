// roomlink-host: the reference host of the roomlink driver.
#include <cstdio>

#include "cli.h"
#include "daemon.h"
#include "diagnostics.h"
#include "link.h"
#include "sqlite.h"

namespace roomlink::host {

std::string CommandContext::database() const {
    if (!dbPath.empty()) return dbPath;
    if (auto db = config.get("db")) return *db;
    return besideConfig(configPath, "roomlink.db");
}

std::string example(const std::string &lines) {
    std::string out = "\nExample:\n";
    size_t start = 0;
    while (start <= lines.size()) {
        size_t end = lines.find('\n', start);
        if (end == std::string::npos) end = lines.size();
        out += "  " + lines.substr(start, end - start) + "\n";
        start = end + 1;
    }
    return out;
}

namespace {

int program(int argc, char **argv) {
    CLI::App app("roomlink-host: the hotel's side of the roomlink telephone-exchange driver.\n"
                 "`run` is the daemon; the event commands queue hotel events for it; the views show what happened.",
                 "roomlink-host");
    app.footer(example("roomlink-host --config /etc/roomlink/roomlink-host.conf run --exchange tcp:10.0.0.5:4000\n"
                       "roomlink-host check-in --room 101 --guest-number 1733 --first Đurđa --last Žagar\n"
                       "roomlink-host status"));
    app.set_version_flag("--version", std::string("roomlink-host ") + ROOMLINK_HOST_VERSION);
    app.require_subcommand(1);
    app.fallthrough();

    CommandContext context;
    app.add_option("--config", context.configPath, "configuration file: user=, password=, exchange=, db=, driver= (default ./roomlink-host.conf)");
    app.add_option("--db", context.dbPath, "the SQLite database (default: roomlink.db beside the configuration file)");
    app.add_option("--exchange", context.exchange, "the link: tcp:HOST:PORT or serial:DEVICE[:BAUD] (serial is raw 8N1)");

    Action action;
    DaemonOptions daemon;
    auto *run = app.add_subcommand("run", "the daemon: load the driver and serve the exchange until SIGINT or SIGTERM")->group("Daemon");
    run->footer(example("ROOMLINK_PASSWORD=... roomlink-host --db /var/lib/roomlink/roomlink.db run --exchange serial:/dev/ttyS0:9600"));
    run->add_option("--driver", daemon.driverPath, "the driver library (default: libroomlink.so of this installation or build tree)");
    run->add_flag("--quiet", daemon.quiet, "do not copy the driver's log lines to stdout");
    run->callback([&] {
        action = [&daemon](CommandContext &c) {
            daemon.dbPath = c.database();
            daemon.exchange = !c.exchange.empty() ? c.exchange : c.config.get("exchange").value_or("");
            if (daemon.exchange.empty()) {
                reportError("name the exchange: --exchange tcp:HOST:PORT or serial:DEVICE[:BAUD], or exchange= in " + c.configPath);
                return static_cast<int>(kExitUsage);
            }
            try {
                parseEndpoint(daemon.exchange);
            } catch (const std::invalid_argument &e) {
                reportError(e.what());
                return static_cast<int>(kExitUsage);
            }
            Credentials credentials;
            loadCredentials(c.config, credentials);
            if (daemon.driverPath.empty()) daemon.driverPath = c.config.get("driver").value_or("");
            return runDaemon(daemon, credentials);
        };
    });
    addEventCommands(app, action);
    addViewCommands(app, action);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int code = app.exit(e);
        return code == 0 ? 0 : static_cast<int>(kExitUsage);
    }
    try {
        context.configGiven = app.count("--config") > 0;
        context.config = loadConfig(context.configPath, context.configGiven);
        return action ? action(context) : static_cast<int>(kExitUsage);
    } catch (const ConfigError &e) {
        reportError(e.what());
        return kExitConfig;
    } catch (const DatabaseError &e) {
        reportError(e.what());
        return kExitDatabase;
    } catch (const std::exception &e) {
        reportError(e.what());
        return kExitFailure;
    }
}

}  // namespace
}  // namespace roomlink::host

int main(int argc, char **argv) { return roomlink::host::program(argc, argv); }
