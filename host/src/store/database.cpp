#include "store/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace roomlink::host {
namespace {

// SQLite's own busy time-out sleeps 1, 2, 5, 10 ... 100 ms between attempts, so a connection that meets another's
// commit (a fraction of a millisecond) would lose tens of milliseconds: short steps first (20 ms in all), then a
// millisecond each, until the connection's time-out.
constexpr int kShortBusySteps = 200;  // of 100 microseconds

extern "C" int retrySoon(void *steps, int attempts) {
    if (attempts >= *static_cast<const int *>(steps)) return 0;
    usleep(attempts < kShortBusySteps ? 100 : 1000);
    return 1;
}

[[noreturn]] void fail(sqlite3 *db, const std::string &what) {
    throw DatabaseError(what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

}  // namespace

bool DatabaseError::storageFault() const {
    switch (code & 0xff) {
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_READONLY:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_CANTOPEN:
        case SQLITE_NOMEM:
            return true;
        default:
            return false;
    }
}

Statement::Statement(sqlite3 *db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
        fail(db, "cannot prepare a statement");
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement &Statement::bind(int index, std::string_view value) {
    if (sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        fail(db_, "cannot bind a value");
    return *this;
}

Statement &Statement::bind(int index, int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail(db_, "cannot bind a value");
    return *this;
}

Statement &Statement::bind(int index, double value) {
    if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) fail(db_, "cannot bind a value");
    return *this;
}

Statement &Statement::bindNull(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail(db_, "cannot bind a value");
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    std::string message = sqlite3_errmsg(db_);
    sqlite3_reset(stmt_);
    throw DatabaseError("database statement failed: " + message, rc);
}

std::string Statement::text(int column) const {
    const unsigned char *p = sqlite3_column_text(stmt_, column);
    return p == nullptr ? std::string() : std::string(reinterpret_cast<const char *>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }
bool Statement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

Database::Database(const std::string &path, bool create) {
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw DatabaseError("cannot open the database " + path + ": " + message);
    }
    // The daemon and the event commands share the file; a writer waits for the other rather than failing.
    sqlite3_busy_timeout(db_, 10000);
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_commit_hook(db_, countCommit, &commits_);
}

int Database::countCommit(void *counter) {
    ++*static_cast<int64_t *>(counter);
    return 0;  // the commit goes on
}

void Database::retryLocksSoon(int totalMs) {
    busySteps_ = kShortBusySteps + std::max(0, totalMs - kShortBusySteps / 10);
    sqlite3_busy_handler(db_, retrySoon, &busySteps_);
}

Database::~Database() {
    cache_.clear();  // finalized before the close, which refuses a connection with live statements
    sqlite3_close(db_);
}

CachedStatement Database::cached(const std::string &sql) {
    Entry &entry = cache_[sql];
    if (entry.inUse) return CachedStatement(Statement(db_, sql));
    if (!entry.statement) entry.statement = std::make_unique<Statement>(db_, sql);
    return CachedStatement(*entry.statement, entry.inUse);
}

DatabaseFile::~DatabaseFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool DatabaseFile::watch(const std::string &path, std::string &error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0) {
        error = "cannot open the database " + path + ": " + strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    path_ = path;
    main_ = {true, st.st_dev, st.st_ino};
    const auto identity = [](const std::string &name) {
        struct stat s{};
        return stat(name.c_str(), &s) == 0 ? Identity{true, s.st_dev, s.st_ino} : Identity{};
    };
    wal_ = identity(path + "-wal");
    shm_ = identity(path + "-shm");
    return true;
}

std::string DatabaseFile::check() const {
    if (fd_ < 0) return {};
    struct stat opened{};
    struct stat named{};
    bool present = stat(path_.c_str(), &named) == 0;
    if (fstat(fd_, &opened) == 0 && opened.st_nlink == 0)
        return "the database file " + path_ + (present ? " was replaced by another file" : " was deleted");
    const auto same = [](const std::string &name, const Identity &was) {
        if (!was.present) return true;
        struct stat now{};
        return stat(name.c_str(), &now) == 0 && now.st_dev == was.device && now.st_ino == was.inode;
    };
    if (!present || named.st_dev != main_.device || named.st_ino != main_.inode)
        return "the database file " + path_ + (present ? " was replaced by another file" : " was moved away");
    if (!same(path_ + "-wal", wal_)) return "the database's log " + path_ + "-wal was deleted or replaced";
    if (!same(path_ + "-shm", shm_)) return "the database's shared index " + path_ + "-shm was deleted or replaced";
    return {};
}

void Database::exec(const char *sql) {
    char *error = nullptr;
    if (int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &error); rc != SQLITE_OK) {
        std::string message = error != nullptr ? error : sqlite3_errmsg(db_);
        sqlite3_free(error);
        throw DatabaseError("database statement failed: " + message, rc);
    }
}

}  // namespace roomlink::host
