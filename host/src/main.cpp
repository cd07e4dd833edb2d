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
#include "fabric/settings.h"
#include "fabric/streams.h"
#include "link/link.h"
#include "permissions.h"
#include "store/database.h"
#include "store/store.h"
#include "webhooks/settings.h"
#include "zone.h"

namespace roomlink::host {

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

// http_host: names separated by commas, blanks around them dropped.
std::vector<std::string> hostNames(const std::string &list) {
    std::vector<std::string> names;
    size_t at = 0;
    while (at <= list.size()) {
        size_t comma = std::min(list.find(',', at), list.size());
        std::string name = list.substr(at, comma - at);
        name.erase(0, name.find_first_not_of(" \t"));
        name.erase(name.find_last_not_of(" \t") + 1);
        if (!name.empty()) names.push_back(name);
        at = comma + 1;
    }
    return names;
}

// The API's token: http_token of the configuration, else the first line of the file that http_token_file names,
// which only its owner may read or change.
std::string apiToken(const Config &config) {
    if (auto token = config.get("http_token"); token && !token->empty()) return *token;
    auto path = config.get("http_token_file");
    if (!path || path->empty()) return {};
    requireTrusted(*path, "the token file");
    struct stat st{};
    if (stat(path->c_str(), &st) != 0) throw ConfigError("cannot read the token file " + *path + ": " + strerror(errno));
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        throw ConfigError("the token file " + *path + " may be read by group or others; run: chmod 600 " + *path);
    int fd = open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ConfigError("cannot read the token file " + *path + ": " + strerror(errno));
    char buffer[512];
    ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    std::string token(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    memset(buffer, 0, sizeof buffer);
    token = token.substr(0, token.find_first_of("\r\n"));
    if (token.empty()) throw ConfigError("the token file " + *path + " holds no token on its first line");
    return token;
}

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
        action = [&daemon](CommandContext &c) {
            daemon.dbPath = c.database();
            daemon.exchange = !c.exchange.empty() ? c.exchange : c.config.get("exchange").value_or("");
            if (daemon.exchange.empty()) {
                reportError("name the exchange: --exchange tcp:HOST:PORT or serial:DEVICE[:BAUD], or exchange= in " + c.configPath);
                return static_cast<int>(kExitUsage);
            }
            checkSetting("exchange", daemon.exchange);
            Credentials credentials;
            loadCredentials(c.config, credentials);
            if (daemon.driverPath.empty()) daemon.driverPath = c.config.get("driver").value_or("");
            daemon.frameWaitMs = static_cast<int>(c.config.number("frame_wait_ms"));
            daemon.logKeepDays = static_cast<int>(c.config.number("log_keep_days"));
            daemon.hungAfterSeconds = static_cast<int>(c.config.number("status_hung_s"));
            daemon.wakeUpFollowUps = static_cast<int>(c.config.number("wakeup_follow_ups"));
            daemon.wakeUpFollowUpMinutes = static_cast<int>(c.config.number("wakeup_follow_up_minutes"));
            daemon.linkAlertMinutes = static_cast<int>(c.config.number("link_alert_minutes"));
            daemon.clockAlertMinutes = static_cast<int>(c.config.number("clock_alert_minutes"));
            daemon.clockAlertMessages = static_cast<int>(c.config.number("clock_alert_messages"));
            daemon.api.listen = c.config.get("http").value_or("");
            daemon.api.token = apiToken(c.config);
            daemon.api.dbPath = daemon.dbPath;
            daemon.api.statusWaitingSeconds = static_cast<int>(c.config.number("status_waiting_s"));
            daemon.api.hostNames = hostNames(c.config.get("http_host").value_or(""));
            daemon.api.workers = static_cast<int>(c.config.number("http_workers"));
            daemon.api.headerTimeoutMs = static_cast<int>(c.config.number("http_header_timeout") * 1000);
            daemon.api.maxConnections = static_cast<int>(c.config.number("http_max_connections"));
            daemon.api.maxConnectionsPerAddress = static_cast<int>(c.config.number("http_max_connections_per_address"));
            FabricSettings fabric;
            loadFabricSettings(c.config, fabric);
            daemon.fabric = &fabric;
            WebhookConfig webhooks;
            loadWebhookConfig(c.config, webhooks);
            daemon.webhooks = &webhooks;
            return runDaemon(daemon, credentials);
        };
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
    addAuditCommands(app, action);
    addFabricCommands(app, action);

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

int main(int argc, char **argv) {
    // The database, its journal files and the lock hold guests' data: for the service user alone, whatever the umask.
    umask(077);
    roomlink::host::protectSecrets();
    return roomlink::host::program(argc, argv);
}
