/*
 * Keeps the current storage fault in memory and mirrors it to a small file of fixed size that
 * another process can read. postingRefused() opens a fault and counts it up, postingStored() ends
 * it, and both rewrite the whole record through save(). readStorageFault() parses the same
 * key=value lines back.
 */
#include "store/health.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "clock.h"
#include "diagnostics.h"

namespace roomlink::host {
namespace {

// The record's whole size: written in one piece at offset 0, it never needs a block the file does not have.
constexpr size_t kRecordSize = 4096;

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
    if (fault_.since.empty()) {
        fault_.since = localTimeText();
        fault_.reason = oneLine(reason);
    }
    // Only the step from 0 to 1 is reported; later refusals just raise the count.
    if (fault_.refused++ == 0)
        reportError("the database refuses postings (" + fault_.reason + "); the driver refuses them to the exchange, which sends them again");
    save();
}

void StorageHealth::writeFailed(const std::string &reason) {
    if (writeReported_) return;
    reportError("cannot write to the database: " + oneLine(reason));
    writeReported_ = true;
}

// Also rearms writeFailed(), even when no posting had been refused.
int64_t StorageHealth::postingStored() {
    writeReported_ = false;
    if (fault_.since.empty()) return 0;
    int64_t refused = fault_.refused;
    reportNote("the database takes postings again; " + std::to_string(refused) + " were refused since " + fault_.since);
    fault_ = StorageFault{};
    save();
    return refused;
}

void StorageHealth::save() {
    if (fd_ < 0) return;
    char record[kRecordSize] = {};
    std::string text = "since=" + fault_.since + "\nreason=" + fault_.reason + "\nrefused=" + std::to_string(fault_.refused) + "\n";
    // One byte is held back so that the record ends in a zero, where the reader stops.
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
    std::istringstream in(std::string(record, strnlen(record, static_cast<size_t>(n))));
    for (std::string line; std::getline(in, line);) {
        // Split at the first '=', so a reason may contain more of them.
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "since") f.since = value;
        else if (key == "reason") f.reason = value;
        else if (key == "refused") f.refused = atoll(value.c_str());
    }
    return f;
}

}  // namespace roomlink::host
