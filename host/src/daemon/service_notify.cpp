#include "daemon/service_notify.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#ifdef ROOMLINK_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace roomlink::host {
namespace {

constexpr std::chrono::microseconds kStartExtension{30000000};
constexpr const char *kStartExtensionState = "EXTEND_TIMEOUT_USEC=30000000";

void notify(const char *state) {
#ifdef ROOMLINK_HAVE_SYSTEMD
    sd_notify(0, state);
#else
    (void)state;
#endif
}

}  // namespace

ServiceNotifier::ServiceNotifier() {
#ifdef ROOMLINK_HAVE_SYSTEMD
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0) watchdog_ = std::chrono::microseconds(usec);
#endif
}

void ServiceNotifier::alive() {
    auto now = std::chrono::steady_clock::now();
    if (now - lastPing_ < (watchdogEnabled() ? watchdog_ / 2 : kStartExtension / 2)) return;
    lastPing_ = now;
    if (watchdogEnabled()) notify("WATCHDOG=1");
    // A first pass that serves a long request of the exchange (a resynchronisation) may outlast the start
    // time-out; while the driver keeps asking, the start goes on.
    if (!ready_) notify(kStartExtensionState);
}

void ServiceNotifier::passStarted() {
    if (passes_ < 2 && ++passes_ == 2) ready();
    alive();
}

void ServiceNotifier::ready() {
    if (ready_) return;
    ready_ = true;
    notify("READY=1\nSTATUS=serving the exchange");
}

void ServiceNotifier::stopping() { notify("STOPPING=1"); }

}  // namespace roomlink::host
