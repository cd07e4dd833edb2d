// What ends the daemon's wait for the exchange's next byte early: an event queued inside this process (wake),
// or a commit of another process to the database (an event command), seen as a write to the database's WAL.
#pragma once

#include <string>

namespace roomlink::host {

class DaemonWakeup {
public:
    // Watches path's write-ahead log ("-wal", which the daemon's open store keeps in place); without a watch the
    // daemon notices another process's commits by asking the store between short waits.
    explicit DaemonWakeup(const std::string &databasePath);
    ~DaemonWakeup();
    DaemonWakeup(const DaemonWakeup &) = delete;
    DaemonWakeup &operator=(const DaemonWakeup &) = delete;

    // From any thread, after an event has been committed: the daemon's wait ends at once. Never blocks or throws.
    void wake();

    // Readable while a wake-up or a write is not yet consumed; -1 when neither could be set up.
    int fd() const { return poller_; }
    bool watchesWrites() const { return watch_ >= 0; }

    // Reads what came and says what it was.
    struct Woken {
        bool woken = false;   // wake() was called
        bool written = false; // the database's log was written (by anyone, the daemon too)
    };
    Woken consume();

private:
    int event_ = -1, inotify_ = -1, watch_ = -1, poller_ = -1;
};

}  // namespace roomlink::host
