#include "store/outbox.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "clock.h"

namespace roomlink::host {
namespace {

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

void setFabricProperty(Store &store, const std::string &property) {
    // Asked before it is written: a daemon without the fabric that finds none named takes no write for it.
    if (fabricProperty(store) == property) return;
    Database &db = store.database();
    Transaction t(db);
    db.cached("DELETE FROM fabric")->run();
    if (!property.empty()) db.cached("INSERT INTO fabric(id, property) VALUES (1, ?)")->bind(1, property).run();
    t.commit();
}

std::string fabricProperty(Store &store) {
    auto s = store.database().cached("SELECT property FROM fabric");
    return s->step() ? s->text(0) : std::string();
}

Backlog readBacklog(Store &store) {
    Backlog b;
    auto s = store.database().cached("SELECT COUNT(*), MIN(created_ms), EXISTS (SELECT 1 FROM fabric) FROM outbox");
    if (!s->step()) return b;
    b.rows = s->integer(0);
    b.joined = s->integer(2) != 0 || b.rows > 0;
    if (b.rows > 0 && !s->isNull(1)) b.oldestAgeSeconds = std::max<double>(0, static_cast<double>(nowMs() - s->integer(1)) / 1000.0);
    return b;
}

void addHealthRecord(Store &store, const std::string &record) {
    Database &db = store.database();
    Transaction t(db);
    db.cached("DELETE FROM outbox WHERE stream = 'health'")->run();
    db.cached("INSERT INTO outbox(stream, record, created_ms) VALUES ('health', ?, ?)")->bind(1, record).bind(2, nowMs()).run();
    t.commit();
}

bool addCommandRefusal(Store &store, const std::string &commandId, const std::string &reason, const std::string &field) {
    Database &db = store.database();
    Transaction t(db);
    db.cached("INSERT OR IGNORE INTO api_requests(key, fingerprint, event_ids, created_at) VALUES (?, 'refused command', '', ?)")
        ->bind(1, "fabric:" + commandId)
        .bind(2, localTimeText())
        .run();
    if (db.changes() == 0) return false;
    nlohmann::ordered_json record = {{"event_id", nullptr}, {"command_id", commandId}, {"state", "rejected"},
                                     {"reason", reason},    {"field", field},        {"at", localTimeText()}};
    db.cached("INSERT INTO outbox(stream, record, created_ms) VALUES ('events', ?, ?)")
        ->bind(1, record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace))
        .bind(2, nowMs())
        .run();
    t.commit();
    return true;
}

}  // namespace roomlink::host
