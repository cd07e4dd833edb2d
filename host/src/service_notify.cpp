/*
 * Reports the daemon's state to the service manager through sd_notify and picks the priority
 * prefix for lines written to the journal. passStarted() reports readiness on its second call and
 * feeds the watchdog on each one. Built without ROOMLINK_HAVE_SYSTEMD, the notifications do
 * nothing.
 */
#include "service_notify.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#ifdef ROOMLINK_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace roomlink::host {
namespace {

void notify(const char *state) {
#ifdef ROOMLINK_HAVE_SYSTEMD
    sd_notify(0, state);
#else
    (void)state;
#endif
}

}  // namespace

const char *journalPrefix(int fd, JournalPriority priority) {
    // systemd sets this to the device and inode of the stream it connected, so a descriptor that
    // is not that stream gets no prefix.
    const char *stream = getenv("JOURNAL_STREAM");
    if (stream == nullptr) return "";
    unsigned long long device = 0, inode = 0;
    if (sscanf(stream, "%llu:%llu", &device, &inode) != 2) return "";
    struct stat st{};
    // A redirected stream (a pipe, a file) keeps JOURNAL_STREAM in the environment but is no longer the journal's.
    if (fstat(fd, &st) != 0 || st.st_dev != device || st.st_ino != inode) return "";
    switch (priority) {
        case kJournalError: return "<3>";
        case kJournalWarning: return "<4>";
        case kJournalNotice: return "<5>";
        case kJournalInfo: return "<6>";
    }
    return "";
}

ServiceNotifier::ServiceNotifier() {
#ifdef ROOMLINK_HAVE_SYSTEMD
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0) watchdog_ = std::chrono::microseconds(usec);
#endif
}

void ServiceNotifier::alive() {
    if (!watchdogEnabled()) return;
    auto now = std::chrono::steady_clock::now();
    // At most one ping per half time-out: with 30 s, pings are at least 15 s apart.
    if (now - lastPing_ < watchdog_ / 2) return;
    lastPing_ = now;
    notify("WATCHDOG=1");
}

void ServiceNotifier::passStarted() {
    // The count stops at 2; a second start means that one whole pass has ended.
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
