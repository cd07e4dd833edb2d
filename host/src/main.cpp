// roomlink-host: the reference host of the roomlink driver.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cli/cli.h"
#include "daemon/daemon.h"
#include "diagnostics.h"
#include "fabric/streams.h"
#include "cli/fias_cli.h"
#include "link/link.h"
#include "permissions.h"
#include "programs.h"
#include "store/database.h"
#include "store/store.h"
#include "zone.h"
#ifdef ROOMLINK_HOST_DAEMON_PROGRAM
#include "daemon/run_command.h"
#endif

namespace roomlink::host {

// The command line wins over the configuration, and the built-in path comes last. An empty db=
// counts as not set.
std::string CommandContext::database() const {
    if (!dbPath.empty()) return dbPath;
    if (auto db = config.get("db"); db && !db->empty()) return *db;
    return kDefaultDatabasePath;
}

std::string CommandContext::existingDatabase() const {
    std::string path = database();
    struct stat st{};
    // Only init and run create a database: an event queued into a new file would wait there for no daemon.
    if (stat(path.c_str(), &st) != 0 && errno == EACCES) throw DatabaseError("cannot open the database " + path + ": " + strerror(errno));
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        throw UsageError("no database at " + path + ": run 'roomlink-host init' or pass --config");
    return path;
}

// Indents each line by two spaces under an "Example:" heading for the help footers.
std::string example(const std::string &lines) {
    std::string out = "\nExample:\n";
    size_t start = 0;
    // The comparison includes the end, so an empty text still gives one line and a text ending in
    // a newline gives a last, blank one. After the final line start is size + 1, which ends the
    // loop.
    while (start <= lines.size()) {
        size_t end = lines.find('\n', start);
        if (end == std::string::npos) end = lines.size();
        out += "  " + lines.substr(start, end - start) + "\n";
        start = end + 1;
    }
    return out;
}

namespace {

std::string directoryOf(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// `init`: a new database, readable by its owner alone; an existing one is only brought to this schema version.
// Run as root it makes the database the service user's (its directory too, when missing), since the daemon runs
// as that user and could not open a file of root's.
int initDatabase(CommandContext &c, const std::string &owner) {
    std::string path = c.database();
    const bool root = geteuid() == 0;
    const std::string user = owner.empty() ? kServiceUser : owner;
    struct passwd *pw = root ? getpwnam(user.c_str()) : nullptr;
    if (!owner.empty() && !root) throw UsageError("init --user needs root: only root may give the database to another user");
    if (!owner.empty() && pw == nullptr) throw UsageError("init --user " + owner + ": there is no such user on this machine");
    const bool handOver = pw != nullptr && pw->pw_uid != 0;
    if (root && pw == nullptr)
        reportNote(std::string("there is no user ") + kServiceUser + " on this machine: the database belongs to root");
    if (handOver) {
        const std::string directory = directoryOf(path);
        struct stat st{};
        // Only the database's own directory is made; a missing one above it is reported by the open below.
        if (stat(directory.c_str(), &st) != 0 && errno == ENOENT && mkdir(directory.c_str(), 0750) == 0) {
            if (chown(directory.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
                reportError("cannot create the directory " + directory + " for " + user + ": " + strerror(errno));
                return kExitDatabase;
            }
        }
    }
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool created = fd >= 0;
    if (fd >= 0) close(fd);
    if (!created && errno != EEXIST) {
        int error = errno;
        std::string problem = error == EACCES || error == EPERM ? databaseAccessProblem(path, "init") : std::string();
        reportError(!problem.empty() ? problem
                                     : "cannot create the database " + path + ": " + strerror(error) +
                                           (error == ENOENT ? " (its directory does not exist)" : ""));
        return kExitDatabase;
    }
    int version = 0;
    {
        Store store(path);
        version = store.schemaVersion();
    }
    if (handOver) {
        if (std::string why = handOverDatabase(path, user); !why.empty()) {
            reportError(why);
            return kExitDatabase;
        }
    }
    printf("%s %s, schema version %d%s\n", created ? "created the database" : "the database exists:", path.c_str(), version,
           handOver ? (", owned by " + user).c_str() : "");
    return kExitOk;
}

#ifndef ROOMLINK_HOST_DAEMON_PROGRAM
// The commands that serve HTTP, talk to systemd or join the fabric are the daemon's program's, with the same
// command line: this one loads none of those libraries, so that every other command starts at once.
int startDaemonProgram(char **argv) {
    std::string path = daemonProgramPath();
    fflush(stdout);
    execv(path.c_str(), argv);
    reportError("cannot start the daemon's program " + path + ": " + strerror(errno));
    return kExitFailure;
}
#endif

// The subcommand as typed, "wakeup set" for a nested one.
std::string commandName(const CLI::App &app) {
    std::string name;
    const CLI::App *at = &app;
    while (!at->get_subcommands().empty()) {
        at = at->get_subcommands().front();
        name += (name.empty() ? "" : " ") + at->get_name();
    }
    return name;
}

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
    const char *configFromEnvironment = getenv("ROOMLINK_CONFIG");
    if (configFromEnvironment != nullptr && *configFromEnvironment != 0) context.configPath = configFromEnvironment;
    app.add_option("--config", context.configPath,
                   "configuration file of key=value lines, the keys " + settingKeys() + " (default: ROOMLINK_CONFIG, else " +
                       kDefaultConfigPath + ")");
    app.add_option("--db", context.dbPath, std::string("the SQLite database (default: db= of the configuration, else ") + kDefaultDatabasePath + ")");
    app.add_option("--exchange", context.exchange,
                   "the link: tcp:HOST:PORT or serial:DEVICE[:BAUD] (serial is raw 8N1; BAUD one of " + serialSpeedList() + ", default 9600)");

    Action action;
    DaemonOptions daemon;
    auto *run = app.add_subcommand("run", "the daemon: load the driver and serve the exchange until SIGINT or SIGTERM")->group("Daemon");
    run->footer(example("ROOMLINK_PASSWORD=... roomlink-host --db /var/lib/roomlink/roomlink.db run --exchange serial:/dev/ttyS0:9600"));
    run->add_option("--driver", daemon.driverPath, "the driver library (default: libroomlink.so of this installation or build tree)");
    run->add_flag("--quiet", daemon.quiet, "do not copy the driver's log lines to stdout");
    run->callback([&] {
#ifdef ROOMLINK_HOST_DAEMON_PROGRAM
        action = [&daemon](CommandContext &c) { return runCommand(c, daemon); };
#else
        action = [argv](CommandContext &) { return startDaemonProgram(argv); };
#endif
    });
    auto *init = app.add_subcommand("init", "create the database (run creates it too); the other commands need it")->group("Daemon");
    init->footer(example("roomlink-host --db /var/lib/roomlink/roomlink.db init"));
    auto owner = std::make_shared<std::string>();
    init->add_option("--user", *owner, std::string("run as root: the user who gets the database (default: ") + kServiceUser +
                                           ", the daemon's user of the package's service)");
    init->callback([&, owner] { action = [owner](CommandContext &c) { return initDatabase(c, *owner); }; });
    addEventCommands(app, action);
    addViewCommands(app, action);
    addWakeUpCommands(app, action);
#ifdef ROOMLINK_HOST_DAEMON_PROGRAM
    addFabricCommands(app, action, declareStreams);
#else
    addFabricCommands(app, action, [argv](CommandContext &, const StreamLimits &) { return startDaemonProgram(argv); });
#endif
    fias::addFiasCommands(app, action);
    addAuditCommands(app, action);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int code = app.exit(e);
        return code == 0 ? 0 : static_cast<int>(kExitUsage);
    }
    try {
        context.configGiven = app.count("--config") > 0 || (configFromEnvironment != nullptr && *configFromEnvironment != 0);
        context.config = loadConfig(context.configPath, context.configGiven);
        // The hotel's zone for every local text, set before any thread of the daemon starts.
        if (std::string why; !setHotelZone(context.config.get("time_zone").value_or(""), why)) throw SettingError("time_zone: " + why);
        return action ? action(context) : static_cast<int>(kExitUsage);
    } catch (const UsageError &e) {
        reportError(e.what());
        return kExitUsage;
    } catch (const SettingError &e) {
        reportError(e.what());
        return kExitUsage;
    } catch (const ConfigError &e) {
        reportError(e.what());
        return kExitConfig;
    } catch (const DatabaseError &e) {
        // A permission fault gives the same text whichever command met it.
        std::string problem = databaseAccessProblem(context.database(), commandName(app));
        reportError(problem.empty() ? e.what() : problem);
        return kExitDatabase;
    } catch (const std::exception &e) {
        reportError(e.what());
        return kExitFailure;
    }
}

}  // namespace
}  // namespace roomlink::host

#ifdef __SANITIZE_ADDRESS__
// GCC 12's sanitizer takes a thread's TLS block of a dlopen'd library that lands 16 bytes past a page boundary for
// one with an older C library's header, and its leak check scans a made-up range and crashes at exit; the
// driver's block lands there as the heap happens to be laid out. Untracked, the block counts as one the dynamic
// linker allocated, which the check scans all the same.
extern "C" const char *__asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif

// The two process-wide settings come first, because program() is what reads the configuration and
// opens files.
int main(int argc, char **argv) {
    // The database, its journal files and the lock hold guests' data: for the service user alone, whatever the umask.
    umask(077);
    roomlink::host::protectSecrets();
    return roomlink::host::program(argc, argv);
}
