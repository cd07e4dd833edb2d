#include "wakeups/series.h"

#include <cctz/civil_time.h>

#include <cstdio>

#include "clock.h"
#include "zone.h"

namespace roomlink::host {
namespace {

// Calls not reported this long after their time are taken as over (the exchange kept no report of them).
constexpr time_t kUnreportedAfterSeconds = 2 * 3600;

std::string nextDay(const std::string &date) {
    int y = 0, m = 0, d = 0;
    if (sscanf(date.c_str(), "%4d-%2d-%2d", &y, &m, &d) != 3) return {};
    cctz::civil_day day = cctz::civil_day(y, m, d) + 1;
    char text[32];
    snprintf(text, sizeof text, "%04d-%02d-%02d", static_cast<int>(day.year()) % 10000, day.month() % 100, day.day() % 100);
    return text;
}

WakeUpSeries seriesFrom(CachedStatement &s) {
    return {s->integer(0), s->text(1), s->integer(2), s->text(3), s->text(4), s->text(5)};
}
constexpr const char *kSeriesColumns = "SELECT id, room, guest_id, local_time, dates, state FROM wakeup_series ";

// The local text at which the series rings on that date: a time skipped that night moves to the first valid minute.
std::string ringText(const WakeUpSeries &series, const std::string &date, time_t *at) {
    std::string text = date + " " + series.localTime;
    auto local = hotelZone().resolve(text);
    if (!local) return {};
    *at = local->at;
    return local->kind == TimeZone::Local::kSkipped ? local->firstValid : text;
}

// The series' latest order, with whether a report has answered it.
struct Latest {
    std::optional<Event> order;
    bool reported = false;
};
Latest latestOrder(Store &store, int64_t seriesId) {
    Latest out;
    int64_t id = 0;
    {
        auto s = store.database().cached(
            "SELECT e.id, EXISTS (SELECT 1 FROM wakeups AS w WHERE w.event_id <> 0 AND w.event_id = e.id) FROM events AS e WHERE e.series_id = ? AND e.code = '64' "
            "ORDER BY e.id DESC LIMIT 1");
        s->bind(1, seriesId);
        if (!s->step()) return out;
        id = s->integer(0);
        out.reported = s->integer(1) != 0;
    }
    out.order = store.event(id);
    return out;
}

// Whether the exchange still holds the series' call: ordered, not yet rung, not refused.
bool stillToRing(const Latest &latest, time_t now) {
    if (!latest.order || latest.reported) return false;
    const Event &e = *latest.order;
    if (e.state == "failed" || e.state == "rejected") return false;
    auto local = hotelZone().resolve(e.wakeAt);
    return local && local->later > now;
}

Event orderOf(const WakeUpSeries &series, const std::string &wakeAt, const Event *like) {
    Event e;
    e.code = "64";
    e.room = series.room;
    e.guestId = series.guestId;
    e.wakeAt = wakeAt;
    e.seriesId = series.id;
    if (like != nullptr) {
        e.followUps = like->followUps;
        e.followUpMinutes = like->followUpMinutes;
    }
    return e;
}

// The first call of the series from date on whose time is still to come; its text, or empty.
std::string nextCall(const WakeUpSeries &series, std::string date, time_t now) {
    for (int i = 0; i < 800 && !date.empty(); ++i) {
        date = seriesDateFrom(series, date);
        if (date.empty()) return {};
        time_t at = 0;
        std::string text = ringText(series, date, &at);
        if (!text.empty() && at > now) return text;
        date = nextDay(date);
    }
    return {};
}

}  // namespace

std::optional<WakeUpSeries> wakeUpSeries(Store &store, int64_t id) {
    auto s = store.database().cached(std::string(kSeriesColumns) + "WHERE id = ?");
    s->bind(1, id);
    if (!s->step()) return std::nullopt;
    return seriesFrom(s);
}

std::string seriesDateFrom(const WakeUpSeries &series, const std::string &date) {
    if (series.dates.rfind("daily:", 0) == 0) {
        std::string from = series.dates.substr(6, 10);
        std::string until = series.dates.size() > 17 ? series.dates.substr(17, 10) : "";
        std::string d = date < from ? from : date;
        return !until.empty() && d > until ? std::string() : d;
    }
    for (size_t at = 0; at < series.dates.size(); at += 11)
        if (std::string d = series.dates.substr(at, 10); d >= date) return d;
    return {};
}

int64_t createSeries(Store &store, WakeUpSeries series, const Event &order) {
    time_t now = store.wallNow();
    store.database()
        .cached("INSERT INTO wakeup_series(room, guest_id, local_time, dates, created_at) VALUES (?,?,?,?,?)")
        ->bind(1, series.room)
        .bind(2, series.guestId)
        .bind(3, series.localTime)
        .bind(4, series.dates)
        .bind(5, localTimeTextAt(now))
        .run();
    series.id = store.database().lastInsertId();
    std::string first = nextCall(series, localTimeTextAt(now).substr(0, 10), now);
    if (first.empty()) {
        store.database().cached("UPDATE wakeup_series SET state = 'ended' WHERE id = ?")->bind(1, series.id).run();
        return 0;
    }
    Event firstOrder = orderOf(series, first, &order);
    firstOrder.commandId = order.commandId;
    return store.queueEvent(firstOrder);
}

int advanceSeries(Store &store) {
    time_t now = store.wallNow();
    std::vector<WakeUpSeries> active;
    {
        auto s = store.database().cached(std::string(kSeriesColumns) + "WHERE state = 'active' ORDER BY id");
        while (s->step()) active.push_back(seriesFrom(s));
    }
    int queued = 0;
    for (const WakeUpSeries &series : active) {
        Latest latest = latestOrder(store, series.id);
        if (!latest.order) continue;
        const Event &last = *latest.order;
        if (last.state == "pending" || last.state == "in-flight") continue;
        auto local = hotelZone().resolve(last.wakeAt);
        bool over = latest.reported || last.state == "failed" || last.state == "rejected" ||
                    (local && local->later + kUnreportedAfterSeconds < now);
        if (!over) continue;
        // The day of the chain's first call: a follow-up past midnight still belongs to it.
        std::optional<Event> first = last.firstId != 0 ? store.event(last.firstId) : latest.order;
        std::string day = (first ? first->wakeAt : last.wakeAt).substr(0, 10);
        std::string next = nextCall(series, nextDay(day), now);
        Transaction t(store.database());
        if (next.empty()) {
            store.database().cached("UPDATE wakeup_series SET state = 'ended' WHERE id = ?")->bind(1, series.id).run();
        } else {
            store.queueEvent(orderOf(series, next, first ? &*first : &last));
            ++queued;
        }
        t.commit();
    }
    return queued;
}

int64_t changeSeries(Store &store, int64_t id, const std::string &localTime, const std::string &commandId) {
    auto series = wakeUpSeries(store, id);
    if (!series || series->state != "active") return 0;
    store.database().cached("UPDATE wakeup_series SET local_time = ? WHERE id = ?")->bind(1, localTime).bind(2, id).run();
    series->localTime = localTime;
    time_t now = store.wallNow();
    Latest latest = latestOrder(store, id);
    // The exchange holds one call per room: the new order takes the place of the one it holds; once the day's
    // call is over, the change starts with the next day's.
    std::string day = latest.order ? latest.order->wakeAt.substr(0, 10) : localTimeTextAt(now).substr(0, 10);
    std::string next = nextCall(*series, stillToRing(latest, now) || !latest.order ? day : nextDay(day), now);
    if (next.empty()) return 0;
    Event order = orderOf(*series, next, &*latest.order);
    order.commandId = commandId;
    return store.queueEvent(order);
}

int64_t cancelSeries(Store &store, int64_t id, const std::string &why) {
    auto series = wakeUpSeries(store, id);
    if (!series || series->state != "active") return 0;
    store.database()
        .cached("UPDATE wakeup_series SET state = ? WHERE id = ?")
        ->bind(1, why == "ended" ? "ended" : "cancelled")
        .bind(2, id)
        .run();
    if (!stillToRing(latestOrder(store, id), store.wallNow())) return 0;
    Event clear;
    clear.code = "65";
    clear.room = series->room;
    clear.guestId = series->guestId;
    clear.seriesId = id;
    return store.queueEvent(clear);
}

void endSeriesOfGuest(Store &store, const std::string &room, int64_t guestId) {
    std::vector<int64_t> ids;
    {
        auto s = store.database().cached("SELECT id FROM wakeup_series WHERE state = 'active' AND room = ? AND (guest_id = ? OR guest_id = 0)");
        s->bind(1, room).bind(2, guestId);
        while (s->step()) ids.push_back(s->integer(0));
    }
    for (int64_t id : ids) cancelSeries(store, id, "ended");
}

void moveSeries(Store &store, int64_t guestId, const std::string &oldRoom, const std::string &newRoom) {
    std::vector<WakeUpSeries> moved;
    {
        auto s = store.database().cached(std::string(kSeriesColumns) + "WHERE state = 'active' AND room = ? AND (guest_id = ? OR guest_id = 0)");
        s->bind(1, oldRoom).bind(2, guestId);
        while (s->step()) moved.push_back(seriesFrom(s));
    }
    time_t now = store.wallNow();
    for (WakeUpSeries &series : moved) {
        store.database().cached("UPDATE wakeup_series SET room = ? WHERE id = ?")->bind(1, newRoom).bind(2, series.id).run();
        Latest latest = latestOrder(store, series.id);
        if (!stillToRing(latest, now)) continue;
        Event clear;
        clear.code = "65";
        clear.room = oldRoom;
        clear.guestId = series.guestId;
        clear.seriesId = series.id;
        store.queueEvent(clear);
        series.room = newRoom;
        store.queueEvent(orderOf(series, latest.order->wakeAt, &*latest.order));
    }
}

}  // namespace roomlink::host
