#include "wakeups/follow_up.h"

#include <cctype>

#include "clock.h"
#include "store/alerts.h"

namespace roomlink::host {

bool unanswered(const std::string &status) {
    std::string word;
    for (char c : status)
        if (std::isalpha(static_cast<unsigned char>(c))) word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return word == "NOANSWER" || word == "NOTANSWERED" || word == "BUSY";
}

void setRoomClass(Store &store, const std::string &room, const std::string &roomClass) {
    Database &db = store.database();
    if (roomClass.empty()) {
        db.cached("DELETE FROM room_classes WHERE room = ?")->bind(1, room).run();
        return;
    }
    db.cached("INSERT INTO room_classes(room, class) VALUES (?, ?) ON CONFLICT(room) DO UPDATE SET class = excluded.class")
        ->bind(1, room)
        .bind(2, roomClass)
        .run();
}

void setClassPolicy(Store &store, const std::string &roomClass, const FollowUpPolicy &policy) {
    store.database()
        .cached("INSERT INTO wakeup_policies(class, follow_ups, follow_up_minutes) VALUES (?, ?, ?) ON CONFLICT(class) DO UPDATE "
                "SET follow_ups = excluded.follow_ups, follow_up_minutes = excluded.follow_up_minutes")
        ->bind(1, roomClass)
        .bind(2, policy.followUps)
        .bind(3, policy.minutes)
        .run();
}

std::optional<FollowUpPolicy> classPolicy(Store &store, const std::string &roomClass) {
    auto s = store.database().cached("SELECT follow_ups, follow_up_minutes FROM wakeup_policies WHERE class = ?");
    s->bind(1, roomClass);
    if (!s->step()) return std::nullopt;
    return FollowUpPolicy{static_cast<int>(s->integer(0)), static_cast<int>(s->integer(1))};
}

FollowUpPolicy policyFor(Store &store, const Event &first, const FollowUpPolicy &defaults) {
    FollowUpPolicy p = defaults;
    auto s = store.database().cached(
        "SELECT p.follow_ups, p.follow_up_minutes FROM room_classes AS r JOIN wakeup_policies AS p ON p.class = r.class WHERE r.room = ?");
    s->bind(1, first.room);
    if (s->step()) p = {static_cast<int>(s->integer(0)), static_cast<int>(s->integer(1))};
    if (first.followUps >= 0) p.followUps = first.followUps;
    if (first.followUpMinutes >= 0) p.minutes = first.followUpMinutes;
    return p;
}

FollowUp followUpReport(Store &store, const WakeUpRow &report, const FollowUpPolicy &defaults) {
    FollowUp out;
    if (report.code != "22" || report.wakeAt.empty()) return out;
    Database &db = store.database();
    {
        // The latest order of the room for that moment: an order repeated by the operator is the same call.
        auto s = db.cached("SELECT id FROM events WHERE code = '64' AND room = ? AND wake_at = ? ORDER BY id DESC LIMIT 1");
        s->bind(1, report.room).bind(2, report.wakeAt);
        if (s->step()) out.order = s->integer(0);
    }
    if (out.order != 0) db.cached("UPDATE wakeups SET event_id = ? WHERE id = (SELECT max(id) FROM wakeups)")->bind(1, out.order).run();
    if (!unanswered(report.status)) return out;
    std::string busy = report.status.find("BUSY") != std::string::npos ? " (the line was busy)" : "";
    if (out.order == 0) {
        // Set on the room's telephone, or by a host that kept no record of it: no order to repeat, so the desk is told now.
        out.alert = raiseAlert(store, "wakeup", report.room,
                               "room " + report.room + " did not answer its wake-up call of " + report.wakeAt.substr(0, 16) +
                                   " (set at the exchange; not followed up)" + busy);
        return out;
    }

    std::optional<Event> order = store.event(out.order);
    int64_t firstId = order->firstId != 0 ? order->firstId : order->id;
    std::optional<Event> first = firstId == order->id ? order : store.event(firstId);
    if (!first) first = order;
    FollowUpPolicy policy = policyFor(store, *first, defaults);
    {
        // The exchange may report the same call twice; its next try is queued once.
        auto s = db.cached("SELECT id FROM events WHERE first_id <> 0 AND first_id = ? AND try_no = ?");
        s->bind(1, firstId).bind(2, order->tryNo + 1);
        if (s->step()) return out;
    }
    if (order->tryNo <= policy.followUps) {
        Event next;
        next.code = "64";
        next.room = order->room;
        next.guestId = order->guestId;
        next.wakeAt = localTimeTextAt(store.wallNow() + policy.minutes * 60);
        next.firstId = firstId;
        next.tryNo = order->tryNo + 1;
        next.followUps = first->followUps;
        next.followUpMinutes = first->followUpMinutes;
        next.seriesId = first->seriesId;
        out.queued = store.queueEvent(next);
        return out;
    }
    std::string tries = std::to_string(order->tryNo) + (order->tryNo == 1 ? " try" : " tries");
    out.alert = raiseAlert(store, "wakeup", order->room,
                           "room " + order->room + " did not answer its wake-up call of " + first->wakeAt.substr(0, 16) + " after " +
                               tries + busy);
    return out;
}

}  // namespace roomlink::host
