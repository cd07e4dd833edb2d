#include "daemon/daemon.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "api/server.h"
#include "clock.h"
#include "diagnostics.h"
#include "fabric/edge.h"
#include "fias/front.h"
#include "store/fias_rooms.h"
#include "store/outbox.h"
#include "store/webhooks.h"
#include "webhooks/delivery.h"
#include "webhooks/settings.h"
#include "store/health.h"
#include "daemon/host_ops.h"
#include "link/link.h"
#include "permissions.h"
#include "programs.h"
#include "daemon/service_notify.h"
#include "daemon/wakeup.h"
#include "store/store.h"

namespace roomlink::host {
namespace {

// The daemon's wait for another connection's write lock: well inside the exchange's 11 s wait for the answer to a
// posting, so that a refusal still reaches it in time.
constexpr int kPostingLockWaitMs = 2000;

std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler sets the flag");

extern "C" void onStopSignal(int) { stopRequested.store(true); }

void installSignals() {
    struct sigaction sa{};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A reload would mean a new driver, link or password under a running driver: SIGHUP ends the daemon like
    // SIGTERM, and the service manager starts it again with the configuration as it now is.
    sigaction(SIGHUP, &sa, nullptr);
    // A write to a closed connection is reported by write itself, as a dropped link.
    signal(SIGPIPE, SIG_IGN);
}

bool readable(const std::string &path) { return access(path.c_str(), R_OK) == 0; }

// Sleeps in small steps so that a stop signal is noticed at once.
void pause(std::chrono::milliseconds total, ServiceNotifier &service, HostSession &session) {
    auto end = std::chrono::steady_clock::now() + total;
    while (!stopRequested.load() && std::chrono::steady_clock::now() < end) {
        service.alive();
        session.everySecond();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string trimmedLine(const std::string &text) {
    size_t end = text.find_last_not_of("\r\n");
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// One daemon per database: a second would fetch the same events. The lock is on the database file itself, so a
// second daemon that reaches it by another name (a symbolic or a hard link) finds it taken. It is an flock,
// which SQLite's own POSIX locks do not meet; declared before the Store, it is released after the store closes.
class DatabaseLock {
public:
    DatabaseLock() = default;
    DatabaseLock(const DatabaseLock &) = delete;
    DatabaseLock &operator=(const DatabaseLock &) = delete;
    ~DatabaseLock() {
        if (fd_ >= 0) close(fd_);
    }

    int take(const std::string &path) {
        // run creates the database when it is missing, readable by its owner alone.
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            int error = errno;
            std::string why = strerror(error);
            if (error == ENOENT) why = "the directory " + directoryOf(path) + " does not exist";
            std::string problem = error == EACCES || error == EPERM ? databaseAccessProblem(path, "run") : std::string();
            reportError(!problem.empty() ? problem : "cannot open the database " + path + ": " + why);
            return kExitDatabase;
        }
        if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            reportError("another roomlink-host run serves " + path + " (perhaps under another name)");
            return kExitFailure;
        }
        return kExitOk;
    }

private:
    static std::string directoryOf(const std::string &path) {
        size_t slash = path.rfind('/');
        return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    }
    int fd_ = -1;
};

}  // namespace

std::string defaultDriverPath() {
    std::string dir = programDirectory();
    const std::string candidates[] = {
        dir + "/../" ROOMLINK_DRIVER_SONAME,  // installed: the daemon's program in LIBDIR/roomlink, the driver in LIBDIR
        dir + "/../libroomlink.so",           // the build tree: build/host and build
        ROOMLINK_INSTALL_LIBDIR "/" ROOMLINK_DRIVER_SONAME,
    };
    for (const auto &c : candidates)
        if (readable(c)) return c;
    return candidates[0];
}

int runDaemon(const DaemonOptions &options, const Credentials &credentials) {
    Endpoint endpoint;
    try {
        endpoint = parseEndpoint(options.exchange);
    } catch (const std::invalid_argument &e) {
        reportError(e.what());
        return kExitUsage;
    }

    if (endpoint.kind == Endpoint::kSerial) {
        if (std::string why = serialDeviceProblem(endpoint.device); !why.empty()) {
            reportError("exchange: " + why);
            return kExitUsage;
        }
    }

    std::string driverPath = options.driverPath.empty() ? defaultDriverPath() : options.driverPath;
    // The library runs with the daemon's rights and sees the password: only root or this user may have written it.
    char resolved[PATH_MAX];
    if (realpath(driverPath.c_str(), resolved) != nullptr) {
        driverPath = resolved;
        try {
            requireTrusted(driverPath, "the driver library");
        } catch (const ConfigError &e) {
            reportError(e.what());
            return kExitConfig;
        }
    }
    void *library = dlopen(driverPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        reportError(std::string("cannot load the driver: ") + dlerror());
        return kExitDriver;
    }
    auto run = reinterpret_cast<RoomlinkRunFn>(dlsym(library, "Run"));
    if (run == nullptr) {
        reportError("driver: " + driverPath + " exports no Run; it is no roomlink driver");
        dlclose(library);
        return kExitUsage;
    }

    DatabaseLock lock;
    if (int code = lock.take(options.dbPath); code != kExitOk) {
        dlclose(library);
        return code;
    }
    // The lock on the path: a database file deleted and made anew under a running daemon is another inode.
    RuntimeRecord runtime;
    std::string runtimeError;
    switch (runtime.open(options.dbPath, options.hungAfterSeconds, runtimeError)) {
        case RuntimeRecord::kOpened: break;
        case RuntimeRecord::kTaken:
            reportError("another roomlink-host run serves " + options.dbPath + " (its file may have been deleted or replaced since)");
            dlclose(library);
            return kExitFailure;
        case RuntimeRecord::kFailed:
            reportWarning(runtimeError + "; status sees a storage fault only in " + healthPath(options.dbPath));
            break;
    }

    Store store(options.dbPath);
    store.setLogDeferred(true);  // the driver's lines go in with its postings and events, or before it waits
    store.setCompletionsDeferred(true);  // an event's completion rides the next fetch's commit: one per event
    store.database().retryLocksSoon(kPostingLockWaitMs);
    // The daemon's own marks: a database that takes no write (a full disk) neither stops nor ends the daemon, which
    // still answers the exchange (refusing its postings) and says so in the storage fault.
    std::string startFault;
    auto mark = [&](auto write) {
        try {
            write();
        } catch (const DatabaseError &e) {
            if (startFault.empty()) startFault = e.what();
        }
    };
    // The fabric's mark, before anything is stored: with it the store's commits fill the outbox, without it not.
    const bool joined = options.fabric != nullptr && options.fabric->enabled();
    mark([&] {
        setFabricProperty(store, joined ? options.fabric->property : std::string());
        // A run without the fabric after one with it: the record says so, not the last run's connection.
        if (!joined && store.state("fabric").value_or("").size() > 0) store.setState("fabric", "not joined");
    });
    // The FIAS mark, likewise: with it every posting is queued for the PMS too.
    mark([&] {
        fias::setFiasMark(store, options.fias != nullptr);
        if (options.fias == nullptr && store.state("fias").has_value()) store.setState("fias", "not configured");
    });
    mark([&] {
        int requeued = store.requeueInFlight();
        if (requeued > 0) reportNote(std::to_string(requeued) + " event(s) in flight when the daemon last ended are queued again");
    });

    installSignals();
    Link link(endpoint);
    if (!link.connect()) reportWarning(link.lastError() + "; retrying");

    // Declared before whatever queues events in this process, so that it outlives them; see wakeup.h.
    DaemonWakeup wakeup(options.dbPath);
    HostSession session(store, &link, credentials, stopRequested);
    session.setWakeup(&wakeup);
    Metrics metrics;
    session.setMetrics(&metrics);
    session.setFrameWait(std::chrono::milliseconds(options.frameWaitMs));
    session.setLogRetention(options.logKeepDays);
    session.setFollowUpPolicy({options.wakeUpFollowUps, options.wakeUpFollowUpMinutes});
    session.setLinkAlertAfter(std::chrono::minutes(options.linkAlertMinutes));
    session.setClockPolicy({options.clockAlertMinutes * 60, options.clockAlertMessages});
    session.setRuntimeRecord(&runtime);
    session.setGroupCommit(true);  // one sync for the postings that arrive together; see host_ops.h
    // Opened once the store is, so that the -wal and -shm files that it keeps open are there to be noted.
    if (std::string error; !session.watchFile(options.dbPath, error)) reportWarning(error);
    // A fault that the last daemon left open still counts its refusals before the record starts afresh.
    if (auto last = readStorageFault(healthPath(options.dbPath)); last && last->refused > 0)
        mark([&] { store.addToState("postings_refused", last->refused); });
    std::string healthError;
    if (!session.health().open(healthPath(options.dbPath), healthError)) reportWarning(healthError + "; a full disk shows only here");
    ServiceNotifier service;
    session.onStopQuestion = [&service] { service.alive(); };
    session.onPassStart = [&service] { service.passStarted(); };
    if (!options.quiet) {
        bool colour = colourOn(1);
        session.onLog = [colour](const std::string &at, const std::string &text) {
            printf("%s%s%s%s  %s\n", journalPrefix(1, kJournalInfo), colour ? "\033[2m" : "", at.c_str(), colour ? "\033[0m" : "", trimmedLine(text).c_str());
            fflush(stdout);
        };
    }
    mark([&] {
        store.setState("pid", std::to_string(getpid()));
        store.setState("started_at", localTimeText());
        store.setState("exchange", endpoint.text());
        store.setState("driver", driverPath);
        store.setState("stopped_at", "");
        store.setState("link", link.up() ? "connected" : "down");
        store.setState("link_reason", link.up() ? "" : link.lastError());
        store.setState("login", "");
        store.setState("login_refused_since", "");
        store.setState("http", "");
    });

    // The hotel's HTTP API, when configured: threads and database connections of its own beside the driver's loop;
    // an event it commits wakes the loop.
    std::unique_ptr<ApiServer> api;
    if (!options.api.listen.empty()) {
        api = std::make_unique<ApiServer>(options.api, [&wakeup] { wakeup.wake(); }, &metrics);
        std::string error;
        if (!api->start(error)) {
            reportError(error);
            dlclose(library);
            return kExitConfig;
        }
        mark([&] { store.setState("http", api->address()); });
        reportNote("the HTTP API listens on " + api->address());
    }
    // The chain's fabric, when configured: two threads and connections of their own; a command's event wakes the loop.
    std::unique_ptr<FabricEdge> edge;
    if (joined) {
        edge = std::make_unique<FabricEdge>(*options.fabric, options.dbPath, [&wakeup] { wakeup.wake(); }, &metrics);
        std::string error;
        if (!edge->start(error)) {
            reportError(error);
            if (api) api->stop();
            dlclose(library);
            return kExitConfig;
        }
        reportNote("property " + options.fabric->property + " joins the fabric");
    }
    // The PMS's FIAS link, when configured: a thread and a connection of its own; a record's event wakes the loop.
    std::unique_ptr<fias::Front> pms;
    if (options.fias != nullptr) {
        pms = std::make_unique<fias::Front>(*options.fias, options.dbPath, [&wakeup] { wakeup.wake(); });
        std::string error;
        if (!pms->start(error)) {
            reportError(error);
            if (edge) edge->stop();
            if (api) api->stop();
            dlclose(library);
            return kExitConfig;
        }
        mark([&] { store.setState("fias_address", pms->address()); });
        reportNote(std::string("the FIAS front ") + (options.fias->listen ? "listens for the PMS on " : "connects to the PMS at ") + pms->address());
    }
    // Webhook deliveries: a thread per subscription with its own connection, never in the way of the driver's loop.
    if (options.webhooks != nullptr)
        mark([&] { configureWebhook(store, options.webhooks->url, options.webhooks->kinds, options.webhooks->secret); });
    WebhookDelivery webhookDelivery(options.webhooks != nullptr ? options.webhooks->delivery : WebhookSettings{}, options.dbPath, &metrics);
    webhookDelivery.start();
    if (!startFault.empty()) session.health().writeFailed(startFault);

    // Run ends on a stop request or on an unanswered poll; after the latter it is called again after a back-off.
    auto backoff = std::chrono::milliseconds(1000);
    while (!stopRequested.load()) {
        auto started = std::chrono::steady_clock::now();
        run(&session.callbacks());
        session.afterRun();  // guarded: it neither throws nor ends the daemon
        service.ready();
        if (stopRequested.load()) break;
        if (std::chrono::steady_clock::now() - started > std::chrono::seconds(60)) backoff = std::chrono::milliseconds(1000);
        try {
            store.setState("link", "down");
        } catch (const DatabaseError &e) {
            session.health().writeFailed(e.what());
        }
        pause(backoff, service, session);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(30000));
    }

    service.stopping();
    if (pms) pms->stop();
    webhookDelivery.stop();
    if (edge) edge->stop();
    if (api) api->stop();
    link.close();
    try {
        store.setState("link", "down");
        store.setState("link_since", localTimeText());
        store.setState("pid", "");
        store.setState("stopped_at", localTimeText());
    } catch (const DatabaseError &e) {
        // The log-out is done; a full disk does not make the stop a failure. status sees that the pid is gone.
        reportWarning(std::string("the database did not record the stop: ") + e.what());
    }
    runtime.stopped();
    dlclose(library);
    return kExitOk;
}

}  // namespace roomlink::host
