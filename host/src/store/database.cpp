#include "store/database.h"

#include <unistd.h>

namespace roomlink::host {
namespace {

// SQLite's own busy time-out sleeps 1, 2, 5, 10 ... 100 ms between attempts, so a connection that meets another's
// commit (a fraction of a millisecond) would lose tens of milliseconds: short steps first, then a millisecond
// each, for about ten seconds in all.
constexpr int kShortBusySteps = 200;  // of 100 microseconds
constexpr int kBusySteps = kShortBusySteps + 9980;

extern "C" int retrySoon(void *, int attempts) {
    if (attempts >= kBusySteps) return 0;
    usleep(attempts < kShortBusySteps ? 100 : 1000);
    return 1;
}

[[noreturn]] void fail(sqlite3 *db, const std::string &what) {
    throw DatabaseError(what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

}  // namespace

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
    throw DatabaseError("database statement failed: " + message);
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
}

void Database::retryLocksSoon() { sqlite3_busy_handler(db_, retrySoon, nullptr); }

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

void Database::exec(const char *sql) {
    char *error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error != nullptr ? error : sqlite3_errmsg(db_);
        sqlite3_free(error);
        throw DatabaseError("database statement failed: " + message);
    }
}

}  // namespace roomlink::host
