// The JSON documents of the views: what `--json` prints and what the HTTP API answers.
#include <signal.h>

#include <cmath>
#include <functional>

#include "cli/views.h"
#include "clock.h"
#include "diagnostics.h"
#include "store/health.h"

namespace roomlink::host {

bool daemonAlive(const std::string &pid) {
    if (pid.empty()) return false;
    long n = atol(pid.c_str());
    return n > 0 && kill(static_cast<pid_t>(n), 0) == 0;
}

// Why an open event has not gone out, as the daemon's own record of the link tells it.
std::string waitingReason(const Event &e, bool running, const std::function<std::string(const std::string &)> &get) {
    if (!running) return "the daemon is not running";
    if (get("login").rfind("refused", 0) == 0) return "log-in refused since " + get("login_refused_since") + " (" + get("login").substr(9) + ")";
    if (get("link") != "up") {
        std::string why = get("link_reason");
        return "link " + (get("link").empty() ? std::string("down") : get("link")) +
               (get("link_since").empty() ? "" : " since " + get("link_since")) + (why.empty() ? "" : ": " + why);
    }
    if (!e.confirmation.empty()) return e.confirmation;
    return e.state == "in-flight" ? "sent, awaiting the exchange's answer" : "behind an earlier event of the room";
}

std::string StatusFacts::get(const std::string &key) const {
    for (auto &[k, v] : states)
        if (k == key) return v;
    return std::string();
}

StatusFacts readStatusFacts(Store &store, int limit, int waitingAfter) {
    StatusFacts f;
    f.states = store.states();
    f.counts = store.eventCounts();
    f.events = store.events(limit);
    f.waiting = store.openEventsQueuedBefore(localTimeText(-waitingAfter), 50);
    const char *file = sqlite3_db_filename(store.database().handle(), "main");
    // The daemon's record outside the database: it tells of a daemon whose file is gone (this one is a new file at
    // its path, without its pid), and of a fault that the database's own storage could not record.
    f.runtime = file != nullptr && *file != 0 ? readRuntimeRecord(file) : std::nullopt;
    f.running = daemonAlive(f.get("pid")) || f.runtime.has_value();
    // After an end without its bookkeeping (SIGKILL, a crash) the record may still say "up": no daemon, no link.
    f.link = f.running ? f.get("link") : "down";
    f.refused = f.running && f.get("login").rfind("refused", 0) == 0;
    f.fabric = readBacklog(store);
    if (f.runtime) f.storage = f.runtime->fault;
    else if (f.running && file != nullptr) f.storage = readStorageFault(healthPath(file)).value_or(StorageFault{});
    f.hung = f.runtime && f.runtime->hungAfter > 0 && monotonicSeconds() - f.runtime->passClock > f.runtime->hungAfter;
    constexpr int kNotRunning = 1, kCannotServe = 3;
    f.code = !f.running ? kNotRunning : (f.link != "up" || f.refused || f.hung || !f.storage.since.empty()) ? kCannotServe : kExitOk;
    return f;
}

std::string waitingReason(const Event &e, const StatusFacts &f) {
    return waitingReason(e, f.running, [&f](const std::string &key) { return f.get(key); });
}

ViewJson statusDocument(const StatusFacts &f) {
    ViewJson daemon = {{"running", f.running}};
    for (auto &[k, v] : f.states) daemon[k] = k == "link" ? f.link : v;
    if (f.runtime) {
        daemon["pid"] = std::to_string(f.runtime->pid);
        daemon["answering"] = !f.hung;
        daemon["last_pass"] = f.runtime->passAt;
    }
    ViewJson counted = ViewJson::object();
    for (auto &[state, n] : f.counts) counted[state] = n;
    ViewJson held = ViewJson::array();
    for (const Event &e : f.waiting)
        held.push_back({{"id", e.id}, {"event", eventName(e.code)}, {"room", e.room}, {"since", e.queuedAt}, {"reason", waitingReason(e, f)}});
    ViewJson recent = ViewJson::array();
    for (const Event &e : f.events)
        recent.push_back({{"id", e.id}, {"code", e.code}, {"event", eventName(e.code)}, {"room", e.room}, {"state", e.state},
                          {"attempts", e.attempts}, {"request", e.request}, {"confirmation", e.confirmation}, {"fail_code", e.failCode},
                          {"queued_at", e.queuedAt}, {"completed_at", e.completedAt}});
    ViewJson out = {{"healthy", f.code == 0},
                    {"daemon", daemon},
                    {"storage", {{"fault_since", f.storage.since}, {"reason", f.storage.reason}, {"postings_refused", f.storage.refused}}},
                    {"events", counted},
                    {"waiting", held},
                    {"recent", recent}};
    if (f.fabric.joined)
        out["fabric"] = {{"property", f.get("fabric_property")}, {"state", f.running ? f.get("fabric") : "down"}, {"since", f.get("fabric_since")},
                         {"backlog", f.fabric.rows}, {"oldest_age_s", f.fabric.oldestAgeSeconds}};
    return out;
}

ViewJson statusDocument(Store &store, int limit, int waitingAfter, int &code) {
    StatusFacts facts = readStatusFacts(store, limit, waitingAfter);
    code = facts.code;
    return statusDocument(facts);
}

ViewJson guestsDocument(Store &store) {
    ViewJson out = ViewJson::array();
    for (const Guest &g : store.guestsInHouse())
        out.push_back({{"guest_id", g.guestId}, {"room", g.room}, {"guest_number", g.guestNumber}, {"first_name", g.firstName},
                       {"last_name", g.lastName}, {"title", g.title}, {"language", g.language}, {"origin", g.origin},
                       {"account", g.account}, {"share", g.share}});
    return out;
}

ViewJson logDocument(const std::vector<LogRow> &rows) {
    ViewJson out = ViewJson::array();
    for (const LogRow &r : rows) out.push_back({{"id", r.id}, {"at", r.at}, {"text", r.text}});
    return out;
}

ViewJson jsonAmount(double value) {
    if (!std::isfinite(value)) return nullptr;
    return std::round(value * 100) / 100;
}

ViewJson chargeJson(const ChargeRow &c) {
    ViewJson j = {{"room", c.room},
                  {"digits", c.digits},
                  {"posted_at", c.postedAt},
                  {"duration_s", c.durationSeconds ? ViewJson(*c.durationSeconds) : ViewJson(nullptr)},
                  {"cost", jsonAmount(c.cost)},
                  {"recorded_at", c.recordedAt}};
    if (!c.flag.empty()) {
        j["cost_text"] = c.costText;
        if (!c.durationSeconds) j["duration_text"] = c.durationText;
        if (!c.postedText.empty()) j["posted_text"] = c.postedText;
        j["flag"] = c.flag;
    }
    return j;
}

ViewJson wakeUpJson(const WakeUpRow &r) {
    return {{"code", r.code}, {"room", r.room}, {"wake_at", r.wakeAt}, {"status", r.status}, {"reported_at", r.reportedAt}};
}

ViewJson roomStatusJson(const RoomStatusRow &r) { return {{"room", r.room}, {"status", r.status}, {"reported_at", r.reportedAt}}; }

}  // namespace roomlink::host
