// The daemon's storage health: whether the database takes what the exchange posts. While it refuses them (a full
// disk, a lock held past its time-out, an I/O error, a file deleted under the daemon) the database cannot record
// that either, so the fault lives in memory, in a small file beside the database, DB.health, written in place into
// space taken when the daemon starts, and in the daemon's runtime record (see RuntimeRecord), which lies on another
// file system when there is one and so shows the fault when the database's own storage takes no write at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"

namespace roomlink::host {

struct StorageFault {
    std::string since;   // local date-time of the first refusal; empty: the database takes postings
    std::string reason;  // as SQLite gave it, e.g. "database or disk is full"
    int64_t refused = 0;  // postings refused since then
};

class RuntimeRecord;

class StorageHealth {
public:
    StorageHealth() = default;  // in memory only
    ~StorageHealth();
    StorageHealth(const StorageHealth &) = delete;
    StorageHealth &operator=(const StorageHealth &) = delete;

    // Creates (0600) or takes over the file, sized once so that later writes need no new space; starts healthy.
    // False with a reason when the file cannot be made.
    bool open(const std::string &path, std::string &error);
    // Where the fault is published besides; null: nowhere else.
    void publishTo(RuntimeRecord *record) { runtime_ = record; }
    void setTime(SteadyTime time) { time_ = std::move(time); }

    // A posting could not be stored: the first one of a fault is reported on stderr and written at once, every one
    // is counted; the count is written at most once a second (see tick), so that refusals cost no sync each.
    void postingRefused(const std::string &reason);
    // The database file is no longer the one opened: every posting is refused from now on, as a fault that no
    // stored posting ends (only a new daemon on the new file does).
    void fileLost(const std::string &reason);
    bool fileIsLost() const { return fileLost_; }
    // Any other write that failed (a log line, the daemon's state): reported once per fault, not counted.
    void writeFailed(const std::string &reason);
    // A posting was stored: a fault is over. Returns the postings that it refused (0 when there was none).
    int64_t postingStored();
    // Writes a count that changed since the last write, once a second has passed since it.
    void tick();

    const StorageFault &fault() const { return fault_; }

private:
    void save();

    int fd_ = -1;
    StorageFault fault_;
    bool writeReported_ = false;
    bool fileLost_ = false;
    bool unsaved_ = false;  // the count has changed since the last save
    std::chrono::steady_clock::time_point savedAt_{};
    SteadyTime time_;
    RuntimeRecord *runtime_ = nullptr;
};

inline std::string healthPath(const std::string &dbPath) { return dbPath + ".health"; }

// What the daemon last wrote there; nothing when there is no such file.
std::optional<StorageFault> readStorageFault(const std::string &path);

// What a running daemon publishes outside its database for `status`: its pid, when it last made a pass (as
// CLOCK_MONOTONIC, so that another process can tell its age, and as local time for people), how long a silence
// means it no longer answers, and its storage fault. One record per database path, in the runtime directory:
// ROOMLINK_RUNTIME_DIR, else RUNTIME_DIRECTORY (systemd's RuntimeDirectory=), else /run/roomlink where this user
// may write, else $XDG_RUNTIME_DIR/roomlink, else beside the database. The daemon holds a lock on it, so that a
// second daemon on the same path is refused even when the database file was deleted and made anew, and a reader
// tells a live daemon's record from one left by a daemon that was killed.
struct RuntimeFacts {
    int64_t pid = 0;
    std::string db;         // the database's path as the daemon resolved it
    double passClock = 0;   // CLOCK_MONOTONIC seconds of the last pass
    std::string passAt;     // its local date-time
    int hungAfter = 0;      // seconds of silence after which status calls the daemon not answering
    StorageFault fault;
};

class RuntimeRecord {
public:
    RuntimeRecord() = default;
    ~RuntimeRecord();
    RuntimeRecord(const RuntimeRecord &) = delete;
    RuntimeRecord &operator=(const RuntimeRecord &) = delete;

    enum Opened { kOpened, kTaken, kFailed };
    // Creates or takes over the record of the database at dbPath and locks it: kTaken when another process holds it.
    Opened open(const std::string &dbPath, int hungAfterSeconds, std::string &error);
    const std::string &path() const { return path_; }

    // The daemon makes progress: written at most once a second.
    void pass();
    void publish(const StorageFault &fault);
    // A clean stop: the record is deleted (and says no pid, for a reader that has it open already).
    void stopped();

private:
    void save();

    int fd_ = -1;
    std::string path_;
    RuntimeFacts facts_;
    std::chrono::steady_clock::time_point savedAt_{};
};

// Where the record of the database at dbPath is looked for, first choice first.
std::vector<std::string> runtimeRecordPaths(const std::string &dbPath);
// The record of a daemon that still runs on dbPath, from the first place that has one; nothing when none does.
std::optional<RuntimeFacts> readRuntimeRecord(const std::string &dbPath);
// CLOCK_MONOTONIC now, in seconds.
double monotonicSeconds();

}  // namespace roomlink::host
