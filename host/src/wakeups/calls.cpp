#include "wakeups/calls.h"

#include <unordered_map>

#include "wakeups/follow_up.h"
#include "store/alerts.h"

namespace roomlink::host {

std::vector<WakeUpChain> wakeUpChains(Store &store, int64_t limit, const std::string &room) {
    // One read for the chains and their tries, each try with the last report that answered it.
    auto s = store.database().cached(
        // The chains' events by their ids and the chain index, never a scan of the whole queue's history.
        "WITH firsts AS (SELECT id FROM events WHERE code = '64' AND first_id = 0 AND (?1 = '' OR room = ?1) ORDER BY id DESC LIMIT ?2), "
        "chain(id) AS (SELECT id FROM firsts UNION SELECT c.id FROM events AS c WHERE c.first_id <> 0 AND c.first_id IN firsts) "
        "SELECT e.id, CASE e.first_id WHEN 0 THEN e.id ELSE e.first_id END AS chain, e.room, e.wake_at, e.state, e.try_no, "
        "coalesce(e.follow_ups, -1), coalesce(e.follow_up_minutes, -1), e.series_id, "
        "coalesce((SELECT status FROM wakeups AS w WHERE w.event_id <> 0 AND w.event_id = e.id ORDER BY w.id DESC LIMIT 1), ''), "
        "coalesce((SELECT reported_at FROM wakeups AS w WHERE w.event_id <> 0 AND w.event_id = e.id ORDER BY w.id DESC LIMIT 1), ''), "
        "(SELECT count(*) FROM events AS c WHERE c.code = '65' AND c.room = e.room AND c.id > e.id) "
        "FROM events AS e WHERE e.id IN chain AND e.code = '64' ORDER BY chain DESC, e.try_no");
    s->bind(1, room).bind(2, limit);
    std::vector<WakeUpChain> out;
    bool cancelledAfterLast = false;
    auto finish = [&] {
        if (out.empty()) return;
        WakeUpChain &c = out.back();
        const WakeUpTry &last = c.tries.back();
        if (!last.outcome.empty()) c.state = unanswered(last.outcome) ? "unanswered" : "answered";
        else if (cancelledAfterLast) c.state = "cancelled";
        else if (last.state == "failed" || last.state == "rejected" || last.state == "unconfirmed") c.state = "not set";
        else c.state = "waiting";
    };
    while (s->step()) {
        int64_t chain = s->integer(1);
        if (out.empty() || out.back().id != chain) {
            finish();
            WakeUpChain c;
            c.id = chain;
            c.room = s->text(2);
            c.wakeAt = s->text(3);
            c.followUps = static_cast<int>(s->integer(6));
            c.followUpMinutes = static_cast<int>(s->integer(7));
            c.seriesId = s->integer(8);
            out.push_back(std::move(c));
        }
        out.back().tries.push_back({s->integer(0), static_cast<int>(s->integer(5)), s->text(3), s->text(4), s->text(9), s->text(10)});
        cancelledAfterLast = s->integer(11) > 0;
    }
    finish();
    return out;
}

nlohmann::ordered_json wakeUpChainJson(const WakeUpChain &c) {
    nlohmann::ordered_json tries = nlohmann::ordered_json::array();
    for (const WakeUpTry &t : c.tries) {
        nlohmann::ordered_json j = {{"event_id", t.eventId}, {"try", t.tryNo}, {"wake_at", t.wakeAt}, {"event_state", t.state}};
        j["outcome"] = t.outcome.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(t.outcome);
        j["reported_at"] = t.reportedAt.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(t.reportedAt);
        tries.push_back(std::move(j));
    }
    nlohmann::ordered_json j = {{"id", c.id}, {"room", c.room}, {"wake_at", c.wakeAt}, {"state", c.state}};
    if (c.followUps >= 0) j["follow_ups"] = c.followUps;
    if (c.followUpMinutes >= 0) j["follow_up_minutes"] = c.followUpMinutes;
    if (c.seriesId != 0) j["series_id"] = c.seriesId;
    j["tries"] = std::move(tries);
    return j;
}

nlohmann::ordered_json alertJson(const Alert &a) {
    nlohmann::ordered_json j = {{"id", a.id},          {"kind", a.kind},         {"subject", a.subject},
                                {"text", a.text},      {"state", a.state},       {"raised_at", a.raisedAt}};
    auto orNull = [](const std::string &v) { return v.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(v); };
    j["closed_at"] = orNull(a.closedAt);
    j["acknowledged_at"] = orNull(a.acknowledgedAt);
    j["acknowledged_by"] = orNull(a.acknowledgedBy);
    j["note"] = orNull(a.note);
    return j;
}

}  // namespace roomlink::host
