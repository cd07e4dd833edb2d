#include "store/health.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include <signal.h>
#include <time.h>

#include "clock.h"
#include "diagnostics.h"

namespace roomlink::host {
namespace {

// The record's whole size: written in one piece at offset 0, it never needs a block the file does not have.
constexpr size_t kRecordSize = 4096;

// The record's fields as key=value lines, the values one line each.
template <typename F>
void readFields(const char *record, size_t size, F field) {
    std::istringstream in(std::string(record, strnlen(record, size)));
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) field(line.substr(0, eq), line.substr(eq + 1));
    }
}

// A path's directory made absolute and free of symbolic links, and its last name: the key of the runtime record,
// which must be found again once the file itself is gone.
std::string canonicalPath(const std::string &path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    char resolved[PATH_MAX];
    if (realpath(dir.c_str(), resolved) == nullptr) return path;
    std::string out = resolved;
    return (out == "/" ? out : out + "/") + name;
}

std::string recordName(const std::string &canonical) {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : canonical) hash = (hash ^ c) * 1099511628211ull;
    char hex[17];
    snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    size_t slash = canonical.rfind('/');
    return canonical.substr(slash == std::string::npos ? 0 : slash + 1) + "-" + hex + ".run";
}

bool usableDirectory(const std::string &dir, bool create) {
    if (create) mkdir(dir.c_str(), 0755);
    struct stat st{};
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && access(dir.c_str(), W_OK | X_OK) == 0;
}

std::string environment(const char *name) {
    const char *value = getenv(name);
    return value != nullptr ? value : "";
}

// The record has one field per line, so a line break inside a reason would split it; the cut at
// 400 bytes keeps the record far below its size.
std::string oneLine(const std::string &text) {
    std::string out = text.substr(0, 400);
    for (char &c : out)
        if (c == '\n' || c == '\r' || c == '\0') c = ' ';
    return out;
}

}  // namespace

StorageHealth::~StorageHealth() {
    runtime_ = nullptr;  // may be gone already; its owner records the stop there
    if (unsaved_) save();
    if (fd_ >= 0) ::close(fd_);
}

bool StorageHealth::open(const std::string &path, std::string &error) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    fchmod(fd, 0600);  // whatever the umask
    // posix_fallocate returns its error instead of setting errno. A file system that cannot
    // reserve space is accepted, and save() below writes the full record at once.
    int rc = posix_fallocate(fd, 0, static_cast<off_t>(kRecordSize));
    if (rc != 0 && rc != EOPNOTSUPP && rc != EINVAL) {
        error = "cannot reserve " + path + ": " + strerror(rc);
        ::close(fd);
        return false;
    }
    // The old descriptor goes only after the new file is ready, so a failed open leaves the former
    // state untouched.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    fault_ = StorageFault{};
    writeReported_ = false;
    save();
    return true;
}

void StorageHealth::postingRefused(const std::string &reason) {
    bool first = fault_.since.empty();
    if (first) {
        fault_.since = localTimeText();
        fault_.reason = oneLine(reason);
    }
    if (fault_.refused++ == 0 && !fileLost_)  // a lost file has said so already
        reportError("the database refuses postings (" + fault_.reason + "); the driver refuses them to the exchange, which sends them again");
    unsaved_ = true;
    if (first) save();
    else tick();
}

void StorageHealth::fileLost(const std::string &reason) {
    if (fileLost_) return;
    fileLost_ = true;
    fault_.since = localTimeText();
    fault_.reason = oneLine(reason);
    reportError(fault_.reason + ": postings are refused until roomlink-host run is started again on the database");
    save();
}

void StorageHealth::writeFailed(const std::string &reason) {
    if (writeReported_) return;
    reportError("cannot write to the database: " + oneLine(reason));
    writeReported_ = true;
}

int64_t StorageHealth::postingStored() {
    writeReported_ = false;
    if (fault_.since.empty() || fileLost_) return 0;
    int64_t refused = fault_.refused;
    reportNote("the database takes postings again; " + std::to_string(refused) + " were refused since " + fault_.since);
    fault_ = StorageFault{};
    save();
    return refused;
}

void StorageHealth::tick() {
    if (unsaved_ && time_.now() - savedAt_ >= std::chrono::seconds(1)) save();
}

void StorageHealth::save() {
    unsaved_ = false;
    savedAt_ = time_.now();
    // The runtime record first: it is the one that a failing database storage does not hold up.
    if (runtime_ != nullptr) runtime_->publish(fault_);
    if (fd_ < 0) return;
    char record[kRecordSize] = {};
    std::string text = "since=" + fault_.since + "\nreason=" + fault_.reason + "\nrefused=" + std::to_string(fault_.refused) + "\n";
    memcpy(record, text.data(), std::min(text.size(), kRecordSize - 1));
    // Written in place: a full disk cannot refuse it.
    if (pwrite(fd_, record, sizeof record, 0) != static_cast<ssize_t>(sizeof record)) return;
    fdatasync(fd_);
}

std::optional<StorageFault> readStorageFault(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    char record[kRecordSize + 1] = {};
    ssize_t n = pread(fd, record, kRecordSize, 0);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    StorageFault f;
    readFields(record, static_cast<size_t>(n), [&f](const std::string &key, const std::string &value) {
        if (key == "since") f.since = value;
        else if (key == "reason") f.reason = value;
        else if (key == "refused") f.refused = atoll(value.c_str());
    });
    return f;
}

}  // namespace roomlink::host

namespace roomlink::host {

double monotonicSeconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::vector<std::string> runtimeRecordPaths(const std::string &dbPath) {
    std::string canonical = canonicalPath(dbPath), name = recordName(canonical);
    std::vector<std::string> out;
    // The first directory named is the only one: a second daemon elsewhere must meet the first one's lock.
    for (const char *variable : {"ROOMLINK_RUNTIME_DIR", "RUNTIME_DIRECTORY"}) {
        std::string dir = environment(variable);
        // systemd may name several, separated by colons: the first is the service's own.
        if (!dir.empty()) return {dir.substr(0, dir.find(':')) + "/" + name};
    }
    out.push_back(std::string("/run/roomlink/") + name);
    if (std::string xdg = environment("XDG_RUNTIME_DIR"); !xdg.empty()) out.push_back(xdg + "/roomlink/" + name);
    out.push_back(canonical + ".run");
    return out;
}

RuntimeRecord::~RuntimeRecord() {
    if (fd_ >= 0) ::close(fd_);
}

RuntimeRecord::Opened RuntimeRecord::open(const std::string &dbPath, int hungAfterSeconds, std::string &error) {
    std::vector<std::string> paths = runtimeRecordPaths(dbPath);
    std::string chosen = paths.back();
    for (const std::string &p : paths) {
        std::string dir = p.substr(0, p.rfind('/'));
        // Made when missing (the service manager makes /run/roomlink for the service; only root may make it there).
        if (&p == &paths.back() || usableDirectory(dir, true)) {
            chosen = p;
            break;
        }
    }
    int fd = -1;
    // A daemon that stops deletes its record while it holds the lock: a lock taken on a file that is no longer
    // at the path is let go and the path opened again.
    for (int attempt = 0; fd < 0 && attempt < 10; ++attempt) {
        fd = ::open(chosen.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            error = "cannot open the runtime record " + chosen + ": " + strerror(errno);
            return kFailed;
        }
        // An open file description's lock, which status can test without taking it (and so without ever making
        // a daemon that starts meanwhile fail to take it).
        struct flock whole{};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (fcntl(fd, F_OFD_SETLK, &whole) != 0) {
            ::close(fd);
            return kTaken;
        }
        struct stat locked{}, named{};
        if (fstat(fd, &locked) != 0 || stat(chosen.c_str(), &named) != 0 || locked.st_dev != named.st_dev || locked.st_ino != named.st_ino) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        error = "the runtime record " + chosen + " keeps being replaced";
        return kFailed;
    }
    fchmod(fd, 0600);
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    path_ = chosen;
    facts_ = RuntimeFacts{};
    facts_.pid = getpid();
    facts_.db = canonicalPath(dbPath);
    facts_.hungAfter = hungAfterSeconds;
    facts_.passClock = monotonicSeconds();
    facts_.passAt = localTimeText();
    save();
    return kOpened;
}

void RuntimeRecord::pass() {
    auto now = std::chrono::steady_clock::now();
    if (now - savedAt_ < std::chrono::seconds(1)) return;
    facts_.passClock = monotonicSeconds();
    facts_.passAt = localTimeText();
    save();
}

void RuntimeRecord::publish(const StorageFault &fault) {
    facts_.fault = fault;
    save();
}

void RuntimeRecord::stopped() {
    facts_.pid = 0;
    save();
    // Deleted while still locked, so that a daemon starting meanwhile locks the file made anew, never this one.
    if (fd_ >= 0) unlink(path_.c_str());
}

void RuntimeRecord::save() {
    savedAt_ = std::chrono::steady_clock::now();
    if (fd_ < 0) return;
    char record[kRecordSize] = {};
    char clock[32];
    snprintf(clock, sizeof clock, "%.3f", facts_.passClock);
    std::string text = "pid=" + std::to_string(facts_.pid) + "\ndb=" + oneLine(facts_.db) + "\npass_clock=" + clock +
                       "\npass_at=" + facts_.passAt + "\nhung_after=" + std::to_string(facts_.hungAfter) +
                       "\nfault_since=" + facts_.fault.since + "\nfault_reason=" + facts_.fault.reason +
                       "\nfault_refused=" + std::to_string(facts_.fault.refused) + "\n";
    memcpy(record, text.data(), std::min(text.size(), kRecordSize - 1));
    // In place and whole, so that a reader never sees a record cut short; it tells of a live process and needs no sync.
    (void)!pwrite(fd_, record, sizeof record, 0);
}

std::optional<RuntimeFacts> readRuntimeRecord(const std::string &dbPath) {
    std::string canonical = canonicalPath(dbPath);
    for (const std::string &p : runtimeRecordPaths(dbPath)) {
        int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        char record[kRecordSize + 1] = {};
        ssize_t n = pread(fd, record, kRecordSize, 0);
        // Held by a daemon: a record left by one that was killed names a pid that another process may have now.
        struct flock probe{};
        probe.l_type = F_RDLCK;
        probe.l_whence = SEEK_SET;
        bool held = fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
        ::close(fd);
        if (n <= 0 || !held) continue;
        RuntimeFacts f;
        readFields(record, static_cast<size_t>(n), [&f](const std::string &key, const std::string &value) {
            if (key == "pid") f.pid = atoll(value.c_str());
            else if (key == "db") f.db = value;
            else if (key == "pass_clock") f.passClock = atof(value.c_str());
            else if (key == "pass_at") f.passAt = value;
            else if (key == "hung_after") f.hungAfter = atoi(value.c_str());
            else if (key == "fault_since") f.fault.since = value;
            else if (key == "fault_reason") f.fault.reason = value;
            else if (key == "fault_refused") f.fault.refused = atoll(value.c_str());
        });
        // A stopped daemon's record, or one left by a process that is gone, tells nothing of the present.
        if (f.db == canonical && f.pid > 0 && kill(static_cast<pid_t>(f.pid), 0) == 0) return f;
    }
    return std::nullopt;
}

}  // namespace roomlink::host
