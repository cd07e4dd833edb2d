// The daemon's storage health: whether the database takes what the exchange posts. While it refuses them (a full
// disk, a lock held past its time-out, an I/O error) the database cannot record that either, so the fault lives in
// a small file beside it, DB.health, written in place into space taken when the daemon starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace roomlink::host {

struct StorageFault {
    std::string since;   // local date-time of the first refusal; empty: the database takes postings
    std::string reason;  // as SQLite gave it, e.g. "database or disk is full"
    int64_t refused = 0;  // postings refused since then
};

class StorageHealth {
public:
    StorageHealth() = default;  // in memory only
    ~StorageHealth();
    StorageHealth(const StorageHealth &) = delete;
    StorageHealth &operator=(const StorageHealth &) = delete;

    // Creates (0600) or takes over the file, sized once so that later writes need no new space; starts healthy.
    // False with a reason when the file cannot be made.
    bool open(const std::string &path, std::string &error);

    // A posting could not be stored: the first one of a fault is reported on stderr, every one is counted.
    void postingRefused(const std::string &reason);
    // Any other write that failed (a log line, the daemon's state): reported once per fault, not counted.
    void writeFailed(const std::string &reason);
    // A posting was stored: a fault is over. Returns the postings that it refused (0 when there was none).
    int64_t postingStored();

    const StorageFault &fault() const { return fault_; }

private:
    void save();

    int fd_ = -1;
    StorageFault fault_;
    bool writeReported_ = false;
};

inline std::string healthPath(const std::string &dbPath) { return dbPath + ".health"; }

// What the daemon last wrote there; nothing when there is no such file.
std::optional<StorageFault> readStorageFault(const std::string &path);

}  // namespace roomlink::host
