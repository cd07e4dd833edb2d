#include "store/operator_view.h"

#include <cstring>

namespace roomlink::host {
namespace {

// The ids a query lists, read whole through the store's own event reader.
std::vector<Event> eventsOf(Store &store, Statement &ids) {
    std::vector<Event> out;
    while (ids.step())
        if (auto e = store.event(ids.integer(0))) out.push_back(std::move(*e));
    return out;
}

// A deferred transaction: the lists and counts read one snapshot, and the page's reads never take the write lock.
class ReadSnapshot {
public:
    explicit ReadSnapshot(Database &db) : db_(db) { db_.exec("BEGIN DEFERRED"); }
    ~ReadSnapshot() { sqlite3_exec(db_.handle(), "COMMIT", nullptr, nullptr, nullptr); }
    ReadSnapshot(const ReadSnapshot &) = delete;
    ReadSnapshot &operator=(const ReadSnapshot &) = delete;

private:
    Database &db_;
};

constexpr const char *kFailedStates = "('rejected', 'failed', 'unconfirmed')";

}  // namespace

bool isDismissed(const Event &e) { return e.confirmation.rfind(kDismissedMark, 0) == 0; }

QueueView readQueueView(Store &store, int64_t limit, int64_t confirmedLimit) {
    Database &db = store.database();
    QueueView view;
    // The mark is matched by its prefix with substr, not LIKE, which would read '_' and '%' in it as patterns.
    const std::string notDismissed = " AND substr(confirmation, 1, " + std::to_string(std::strlen(kDismissedMark)) + ") <> ?";
    ReadSnapshot snapshot(db);
    {
        Statement s = db.prepare("SELECT id FROM events WHERE state IN ('pending', 'in-flight') ORDER BY id LIMIT ?");
        s.bind(1, limit);
        view.waiting = eventsOf(store, s);
    }
    {
        Statement s = db.prepare(std::string("SELECT id FROM events WHERE state IN ") + kFailedStates + notDismissed + " ORDER BY id DESC LIMIT ?");
        s.bind(1, kDismissedMark).bind(2, limit);
        view.failed = eventsOf(store, s);
    }
    {
        Statement s = db.prepare("SELECT id FROM events WHERE state = 'done' ORDER BY id DESC LIMIT ?");
        s.bind(1, confirmedLimit);
        view.confirmed = eventsOf(store, s);
    }
    {
        Statement s = db.prepare(std::string("SELECT (SELECT count(*) FROM events WHERE state IN ('pending', 'in-flight')), "
                                             "(SELECT count(*) FROM events WHERE state IN ") +
                                 kFailedStates + notDismissed + ")");
        s.bind(1, kDismissedMark);
        if (s.step()) {
            view.waitingCount = s.integer(0);
            view.failedCount = s.integer(1);
        }
    }
    return view;
}

EventChange retryEvent(Store &store, int64_t id) {
    Transaction t(store.database());
    if (!store.event(id)) return EventChange::kUnknown;
    bool queued = store.requeue(id);
    t.commit();
    return queued ? EventChange::kChanged : EventChange::kNotAllowed;
}

EventChange dismissEvent(Store &store, int64_t id) {
    Transaction t(store.database());
    auto e = store.event(id);
    if (!e) return EventChange::kUnknown;
    if (e->state != "rejected" && e->state != "failed" && e->state != "unconfirmed") return EventChange::kNotAllowed;
    if (isDismissed(*e)) return EventChange::kChanged;
    // The exchange's verdict stays readable after the mark; the state stays what the exchange made of the event.
    std::string confirmation = std::string(kDismissedMark) + (e->confirmation.empty() ? "" : ": " + e->confirmation);
    store.database()
        .prepare("UPDATE events SET confirmation = ? WHERE id = ? AND state IN ('rejected', 'failed', 'unconfirmed')")
        .bind(1, confirmation)
        .bind(2, id)
        .run();
    t.commit();
    return EventChange::kChanged;
}

DayTotals readDayTotals(Store &store, const std::string &date) {
    // One statement reads one snapshot: the sums and the cursor agree even while postings come in.
    Statement s = store.database().prepare(
        "SELECT (SELECT coalesce(max(seq), 0) FROM postings), count(*), count(*) - count(cost), "
        "coalesce(sum(CAST(round(cost * 100) AS INTEGER)), 0), "
        "(SELECT count(*) FROM wakeups WHERE substr(reported_at, 1, 10) = ?1), "
        "(SELECT count(*) FROM room_status WHERE substr(reported_at, 1, 10) = ?1) "
        "FROM charges WHERE substr(recorded_at, 1, 10) = ?1");
    s.bind(1, date);
    DayTotals totals;
    if (s.step()) {
        totals.cursor = s.integer(0);
        totals.charges = s.integer(1);
        totals.chargesWithoutAmount = s.integer(2);
        totals.totalCents = s.integer(3);
        totals.wakeUps = s.integer(4);
        totals.roomStatuses = s.integer(5);
    }
    return totals;
}

}  // namespace roomlink::host
