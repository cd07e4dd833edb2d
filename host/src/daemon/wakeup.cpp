#include "daemon/wakeup.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>

namespace roomlink::host {

DaemonWakeup::DaemonWakeup(const std::string &databasePath) {
    poller_ = epoll_create1(EPOLL_CLOEXEC);
    if (poller_ < 0) return;
    event_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // A commit in WAL mode always writes the log, whichever process makes it.
    // SQLite keeps the log beside the file that a symbolic link names, not beside the link.
    char real[PATH_MAX];
    std::string wal = (realpath(databasePath.c_str(), real) != nullptr ? std::string(real) : databasePath) + "-wal";
    if (inotify_ >= 0) watch_ = inotify_add_watch(inotify_, wal.c_str(), IN_MODIFY);
    // One descriptor for the link's poll: the epoll set of both is readable when either is.
    for (int fd : {event_, watch_ >= 0 ? inotify_ : -1}) {
        if (fd < 0) continue;
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = fd;
        epoll_ctl(poller_, EPOLL_CTL_ADD, fd, &e);
    }
}

DaemonWakeup::~DaemonWakeup() {
    for (int fd : {poller_, inotify_, event_})
        if (fd >= 0) close(fd);
}

void DaemonWakeup::wake() {
    if (event_ < 0) return;
    uint64_t one = 1;
    // A full counter still leaves the descriptor readable, which is all a wake-up needs.
    [[maybe_unused]] ssize_t n = write(event_, &one, sizeof one);
}

DaemonWakeup::Woken DaemonWakeup::consume() {
    Woken w;
    uint64_t count = 0;
    if (event_ >= 0 && read(event_, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) w.woken = count > 0;
    if (watch_ >= 0) {
        alignas(inotify_event) char buffer[4096];
        while (read(inotify_, buffer, sizeof buffer) > 0) w.written = true;
    }
    return w;
}

}  // namespace roomlink::host
