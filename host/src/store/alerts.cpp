#include "store/alerts.h"

#include "clock.h"

namespace roomlink::host {
namespace {

constexpr const char *kColumns =
    "SELECT id, kind, subject, text, raised_at, acknowledged_at, acknowledged_by, note, state, closed_at FROM alerts ";

std::vector<Alert> readAlerts(CachedStatement &s) {
    std::vector<Alert> out;
    while (s->step())
        out.push_back({s->integer(0), s->text(1), s->text(2), s->text(3), s->text(4), s->text(5), s->text(6), s->text(7),
                       s->text(8), s->text(9)});
    return out;
}

}  // namespace

int64_t raiseAlert(Store &store, const std::string &kind, const std::string &subject, const std::string &text) {
    Database &db = store.database();
    std::string now = localTimeTextAt(store.wallNow());
    Transaction t(db);
    int64_t id = 0;
    {
        auto s = db.cached("UPDATE alerts SET text = ?, updated_at = ? WHERE kind = ? AND subject = ? AND state = 'open' RETURNING id");
        s->bind(1, text).bind(2, now).bind(3, kind).bind(4, subject);
        if (s->step()) id = s->integer(0);
    }
    if (id == 0) {
        db.cached("INSERT INTO alerts(kind, subject, text, raised_at, updated_at) VALUES (?,?,?,?,?)")
            ->bind(1, kind)
            .bind(2, subject)
            .bind(3, text)
            .bind(4, now)
            .bind(5, now)
            .run();
        id = db.lastInsertId();
    }
    t.commit();
    return id;
}

bool clearAlert(Store &store, const std::string &kind, const std::string &subject) {
    Database &db = store.database();
    db.cached("UPDATE alerts SET state = 'cleared', closed_at = ? WHERE kind = ? AND subject = ? AND state = 'open'")
        ->bind(1, localTimeTextAt(store.wallNow()))
        .bind(2, kind)
        .bind(3, subject)
        .run();
    return db.changes() > 0;
}

bool acknowledgeAlert(Store &store, int64_t id, const std::string &who, const std::string &note) {
    Database &db = store.database();
    std::string now = localTimeTextAt(store.wallNow());
    db.cached(
          "UPDATE alerts SET state = 'acknowledged', closed_at = ?, acknowledged_at = ?, acknowledged_by = ?, note = ? "
          "WHERE id = ? AND state = 'open'")
        ->bind(1, now)
        .bind(2, now)
        .bind(3, who)
        .bind(4, note)
        .bind(5, id)
        .run();
    return db.changes() > 0;
}

std::vector<Alert> openAlerts(Store &store) {
    auto s = store.database().cached(std::string(kColumns) + "WHERE state = 'open' ORDER BY id");
    return readAlerts(s);
}

std::vector<Alert> alerts(Store &store, int64_t limit) {
    auto s = store.database().cached(std::string(kColumns) + "ORDER BY id DESC LIMIT ?");
    s->bind(1, limit);
    return readAlerts(s);
}

std::optional<Alert> alertById(Store &store, int64_t id) {
    auto s = store.database().cached(std::string(kColumns) + "WHERE id = ?");
    s->bind(1, id);
    auto found = readAlerts(s);
    if (found.empty()) return std::nullopt;
    return found.front();
}

int64_t openAlertCount(Store &store, const std::string &kind) {
    auto s = store.database().cached("SELECT count(*) FROM alerts WHERE state = 'open' AND (? = '' OR kind = ?)");
    s->bind(1, kind).bind(2, kind);
    return s->step() ? s->integer(0) : 0;
}

}  // namespace roomlink::host
