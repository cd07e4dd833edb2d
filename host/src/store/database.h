// A thin owner of one SQLite connection and its prepared statements; values are always bound, never spliced.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace roomlink::host {

struct DatabaseError : std::runtime_error {
    explicit DatabaseError(const std::string &what, int sqliteCode = 0) : std::runtime_error(what), code(sqliteCode) {}
    int code;  // SQLite's extended result code; 0 when the fault is none of SQLite's
    // The storage failed (full, an I/O error, read-only, a lock held past the time-out), not the statement: the
    // next write fails alike until that is over.
    bool storageFault() const;
};

class Statement {
public:
    Statement(sqlite3 *db, std::string_view sql);
    ~Statement();
    Statement(Statement &&other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    Statement &bind(int index, std::string_view value);
    Statement &bind(int index, const char *value) { return bind(index, std::string_view(value)); }
    Statement &bind(int index, int64_t value);
    Statement &bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
    Statement &bind(int index, double value);
    Statement &bind(int index, const std::string &value) { return bind(index, std::string_view(value)); }
    Statement &bindNull(int index);

    bool step();  // true: a row is ready
    void run() { while (step()) {} }
    std::string text(int column) const;
    int64_t integer(int column) const;
    double real(int column) const;
    bool isNull(int column) const;
    void reset();

private:
    sqlite3 *db_;
    sqlite3_stmt *stmt_ = nullptr;
};

// A statement of the connection's cache while it is in use: reset when this goes, so that no read of it stays open
// (an open read would pin the WAL snapshot and hold back checkpoints).
class CachedStatement {
public:
    CachedStatement(Statement &statement, bool &inUse) : statement_(&statement), inUse_(&inUse) { inUse = true; }
    explicit CachedStatement(Statement &&own) : own_(std::move(own)), statement_(&*own_) {}
    ~CachedStatement() {
        statement_->reset();
        if (inUse_ != nullptr) *inUse_ = false;
    }
    CachedStatement(const CachedStatement &) = delete;
    CachedStatement &operator=(const CachedStatement &) = delete;
    Statement *operator->() const { return statement_; }
    Statement &operator*() const { return *statement_; }

private:
    std::optional<Statement> own_;  // prepared for this use alone: the cached one was in use already
    Statement *statement_;
    bool *inUse_ = nullptr;
};

class Database {
public:
    explicit Database(const std::string &path, bool create = true);  // create false: the file must exist
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    void exec(const char *sql);
    // Another connection's write lock is tried for again within 100 microseconds, not after SQLite's sleeps of
    // 1 to 100 ms, and given up after totalMs: for the daemon, whose every wait there delays the exchange, and whose
    // answer to a posting must reach the exchange within its 11 s wait.
    void retryLocksSoon(int totalMs);
    Statement prepare(std::string_view sql) { return Statement(db_, sql); }
    // Prepared at its first use and kept with the connection: preparing costs more than most of these statements.
    CachedStatement cached(const std::string &sql);
    int64_t lastInsertId() const { return sqlite3_last_insert_rowid(db_); }
    int changes() const { return sqlite3_changes(db_); }
    sqlite3 *handle() const { return db_; }
    // Write transactions this connection has committed (SQLite's commit hook): what a write path costs, counted.
    int64_t commits() const { return commits_; }

private:
    static int countCommit(void *counter);
    struct Entry {
        std::unique_ptr<Statement> statement;
        bool inUse = false;
    };
    sqlite3 *db_ = nullptr;
    int busySteps_ = 0;
    int64_t commits_ = 0;
    std::unordered_map<std::string, Entry> cache_;
};

// Whether a path still names the database file that was opened there, and the -wal and -shm files beside it: a
// file deleted or replaced under a running daemon would take postings that nobody will ever read.
class DatabaseFile {
public:
    DatabaseFile() = default;
    ~DatabaseFile();
    DatabaseFile(const DatabaseFile &) = delete;
    DatabaseFile &operator=(const DatabaseFile &) = delete;

    // Notes what the path and its companions are now (an open database's -wal and -shm exist while it is open in
    // WAL mode); false with the reason when the database file cannot be opened.
    bool watch(const std::string &path, std::string &error);
    // Empty while the path names the same files; else what has become of them.
    std::string check() const;
    bool watching() const { return fd_ >= 0; }

private:
    struct Identity {
        bool present = false;
        dev_t device = 0;
        ino_t inode = 0;
    };
    std::string path_;
    int fd_ = -1;  // the database file as opened, whose link count tells an unlinked file
    Identity main_, wal_, shm_;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back when left by an exception.
// Inside a transaction that is open already (the API's batch of events) it is a savepoint of that one, so that the
// store's functions take part in the caller's transaction and commit or roll back with it.
class Transaction {
public:
    explicit Transaction(Database &db) : db_(db), nested_(sqlite3_get_autocommit(db.handle()) == 0) {
        db_.exec(nested_ ? "SAVEPOINT nested" : "BEGIN IMMEDIATE");
    }
    ~Transaction() {
        if (done_) return;
        if (nested_) {
            sqlite3_exec(db_.handle(), "ROLLBACK TO nested", nullptr, nullptr, nullptr);
            sqlite3_exec(db_.handle(), "RELEASE nested", nullptr, nullptr, nullptr);
        } else {
            sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    void commit() {
        db_.exec(nested_ ? "RELEASE nested" : "COMMIT");
        done_ = true;
    }

private:
    Database &db_;
    bool nested_;
    bool done_ = false;
};

}  // namespace roomlink::host
