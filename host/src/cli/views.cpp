// The views: what the daemon and the exchange have done, as tables for people or JSON for scripts.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "cli/cli.h"
#include "cli/views.h"
#include "clock.h"
#include "diagnostics.h"
#include "store/health.h"
#include "store/store.h"
#include "cli/table.h"

namespace roomlink::host {
namespace {

std::string firstLine(const std::string &text) {
    size_t end = text.find_last_not_of("\r\n");
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// Text dumps keep bytes that are no UTF-8 visible as U+FFFD rather than failing the view.
void printJson(const ViewJson &document) {
    printf("%s\n", document.dump(-1, ' ', false, ViewJson::error_handler_t::replace).c_str());
}

// status where no database is: a daemon that still runs on a file deleted under it says so through its record.
std::optional<int> statusWithoutDatabase(const std::string &path, bool json) {
    // Only a file that is gone: one this user may not reach is a permission fault, reported as such.
    if (access(path.c_str(), F_OK) == 0 || errno != ENOENT) return std::nullopt;
    std::optional<RuntimeFacts> runtime = readRuntimeRecord(path);
    if (!runtime) return std::nullopt;
    const StorageFault &fault = runtime->fault;
    if (json) {
        printJson({{"healthy", false},
                   {"daemon", {{"running", true}, {"pid", std::to_string(runtime->pid)}, {"last_pass", runtime->passAt}}},
                   {"storage", {{"fault_since", fault.since}, {"reason", fault.reason}, {"postings_refused", fault.refused}}}});
    } else {
        printf("daemon:   running, pid %lld, on a database that is no longer at %s\n", static_cast<long long>(runtime->pid), path.c_str());
        if (!fault.since.empty())
            printf("storage:  refusing postings since %s (%s), %lld refused; the exchange sends them again\n", fault.since.c_str(),
                   fault.reason.c_str(), static_cast<long long>(fault.refused));
    }
    return 3;
}

// Events open longer than waitingAfter seconds are shown with what holds them up.
int status(Store &store, bool json, int limit, int waitingAfter) {
    const StatusFacts facts = readStatusFacts(store, limit, waitingAfter);
    if (json) {
        printJson(statusDocument(facts));
        return facts.code;
    }
    const auto get = [&facts](const std::string &key) { return facts.get(key); };
    const bool running = facts.running, refused = facts.refused;
    const std::string &link = facts.link;
    const StorageFault &storage = facts.storage;
    std::string pid = facts.runtime ? std::to_string(facts.runtime->pid) : get("pid");
    std::string silent = facts.hung ? ", not answering since " + facts.runtime->passAt : "";
    printf("daemon:   %s\n", running ? ("running, pid " + pid + silent).c_str()
                                     : (get("stopped_at").empty() ? "not running" : "stopped at " + get("stopped_at")).c_str());
    printf("exchange: %s, link %s%s%s\n", get("exchange").empty() ? "-" : get("exchange").c_str(), link.empty() ? "unknown" : link.c_str(),
           running && !get("link_since").empty() ? (" since " + get("link_since")).c_str() : "",
           running && link != "up" && !get("link_reason").empty() ? (": " + get("link_reason")).c_str() : "");
    if (running && !get("http").empty()) printf("api:      http://%s/v1\n", get("http").c_str());
    // The exchange rings wake-up calls by its own clock: how far off it was found, when it was.
    if (!get("exchange_clock").empty() && get("exchange_clock") != "right")
        printf("clock:    %s (roomlink-host alerts)\n", get("exchange_clock").c_str());
    if (refused) printf("log-in:   refused since %s (%s)\n", get("login_refused_since").c_str(), get("login").substr(9).c_str());
    if (!storage.since.empty())
        printf("storage:  refusing postings since %s (%s), %lld refused; the exchange sends them again\n", storage.since.c_str(),
               storage.reason.c_str(), static_cast<long long>(storage.refused));
    if (facts.fabric.joined)
        printf("fabric:   %s %s, backlog %lld%s\n", get("fabric_property").c_str(), running ? (get("fabric") + " since " + get("fabric_since")).c_str() : "down",
               static_cast<long long>(facts.fabric.rows),
               facts.fabric.rows > 0 ? (", the oldest waiting " + std::to_string(std::lround(facts.fabric.oldestAgeSeconds)) + " s").c_str() : "");
    std::string counters;
    for (const char *key : {"logins", "login_refusals", "timeouts", "duplicate_charges", "postings_refused", "replaced_characters"})
        if (!get(key).empty()) counters += std::string(counters.empty() ? "" : ", ") + key + " " + get(key);
    if (!counters.empty()) printf("counters: %s\n", counters.c_str());
    std::string summary;
    for (auto &[state, n] : facts.counts) summary += (summary.empty() ? "" : ", ") + std::to_string(n) + " " + state;
    printf("events:   %s\n", summary.empty() ? "none" : summary.c_str());
    for (const Event &e : facts.waiting)
        printf("waiting:  %lld %s, room %s, waiting since %s: %s\n", static_cast<long long>(e.id), eventName(e.code), e.room.c_str(),
               e.queuedAt.c_str(), waitingReason(e, facts).c_str());
    printf("\n");
    if (facts.events.empty()) return facts.code;
    Table t({"id", "event", "room", "state", "tries", "request", "exchange", "queued"});
    for (const Event &e : facts.events)
        t.add({std::to_string(e.id), eventName(e.code), e.room, e.state + (e.failCode.empty() ? "" : " " + e.failCode),
               std::to_string(e.attempts), e.request, e.confirmation, e.queuedAt});
    t.print(stdout);
    return facts.code;
}

std::atomic<bool> interrupted{false};
extern "C" void onInterrupt(int) { interrupted.store(true); }

int logView(Store &store, bool json, int limit, bool follow) {
    auto rows = store.log(limit);
    if (follow && !json) {
        // Until Ctrl-C: new lines as the daemon writes them.
        signal(SIGINT, onInterrupt);
        signal(SIGTERM, onInterrupt);
        int64_t last = 0;
        while (!interrupted.load()) {
            for (const LogRow &r : rows) {
                printf("%s  %s\n", r.at.c_str(), firstLine(r.text).c_str());
                last = r.id;
            }
            fflush(stdout);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            rows = store.log(100000, last);
        }
        return 0;
    }
    if (json) {
        printJson(logDocument(rows));
        return 0;
    }
    for (const LogRow &r : rows) printf("%s  %s\n", r.at.c_str(), firstLine(r.text).c_str());
    return 0;
}

int chargesView(Store &store, bool json) {
    auto rows = store.charges();
    if (json) {
        ViewJson out = ViewJson::array();
        for (const ChargeRow &c : rows) out.push_back(chargeJson(c));
        printJson(out);
        return 0;
    }
    Table t({"room", "dialled", "posted", "duration", "cost"});
    double total = 0;
    size_t flagged = 0;
    for (const ChargeRow &c : rows) {
        bool number = std::isfinite(c.cost);
        // A value the host could not hold shows as the exchange wrote it, quoted.
        t.add({c.room, c.digits, c.postedAt.empty() && !c.postedText.empty() ? "'" + c.postedText + "'" : c.postedAt,
               c.durationSeconds ? formatDuration(*c.durationSeconds) : "'" + c.durationText + "'",
               number ? formatAmount(c.cost) : "'" + c.costText + "' (" + c.flag + ")"});
        if (number) total += c.cost;
        flagged += number ? 0 : 1;
    }
    t.print(stdout);
    printf("%zu call(s), %s in all%s\n", rows.size(), formatAmount(total).c_str(),
           flagged == 0 ? "" : (", " + std::to_string(flagged) + " flagged with a cost that is no number, not in the total").c_str());
    return 0;
}

int postingsView(Store &store, bool json) {
    auto wakes = store.wakeUps();
    auto statuses = store.roomStatuses();
    auto what = [](const std::string &code) {
        return code == "22" ? "report" : code == "14" ? "set at the phone" : code == "15" ? "cleared at the phone" : "?";
    };
    if (json) {
        ViewJson w = ViewJson::array(), r = ViewJson::array();
        for (const WakeUpRow &row : wakes) w.push_back(wakeUpJson(row));
        for (const RoomStatusRow &row : statuses) r.push_back(roomStatusJson(row));
        printJson({{"wakeups", w}, {"room_status", r}});
        return 0;
    }
    printf("Wake-up calls\n");
    Table w({"room", "code", "what", "wake-up", "status", "reported"});
    for (const WakeUpRow &r : wakes) w.add({r.room, r.code, what(r.code), r.wakeAt.empty() ? "-" : r.wakeAt, r.status, r.reportedAt});
    w.print(stdout);
    printf("\nRoom status\n");
    Table s({"room", "status", "reported"});
    for (const RoomStatusRow &r : statuses) s.add({r.room, r.status, r.reportedAt});
    s.print(stdout);
    return 0;
}

int guestsView(Store &store, bool json) {
    if (json) {
        printJson(guestsDocument(store));
        return 0;
    }
    auto guests = store.guestsInHouse();
    Table t({"room", "guest", "number", "name", "language", "account"});
    for (const Guest &g : guests)
        t.add({g.room, std::to_string(g.guestId), g.guestNumber, (g.title.empty() ? "" : g.title + " ") + g.firstName + " " + g.lastName,
               g.language, std::to_string(g.account)});
    t.print(stdout);
    return 0;
}

}  // namespace

void addViewCommands(CLI::App &app, Action &action) {
    const std::string group = "Views";
    struct View {
        const char *name, *help, *sample;
        bool hasLimit;
        std::function<int(Store &, bool, int, const Config &)> show;
    };
    const View views[] = {
        {"status", "the daemon, the link and the event queue with what the exchange confirmed; exit code 0 only while it serves",
         "roomlink-host status --json", true,
         [](Store &s, bool j, int n, const Config &c) { return status(s, j, n, static_cast<int>(c.number("status_waiting_s"))); }},
        {"log", "the driver's log for the operator (UTF-8)", "roomlink-host log --limit 20\nroomlink-host log --follow", true,
         [](Store &s, bool j, int n, const Config &) { return logView(s, j, n, false); }},
        {"charges", "the call charges that the exchange posted", "roomlink-host charges --json", false,
         [](Store &s, bool j, int, const Config &) { return chargesView(s, j); }},
        {"postings", "wake-up reports, wake-ups set or cleared at the phone, and room status", "roomlink-host postings", false,
         [](Store &s, bool j, int, const Config &) { return postingsView(s, j); }},
        {"guests", "the guests in the house", "roomlink-host guests", false,
         [](Store &s, bool j, int, const Config &) { return guestsView(s, j); }},
    };
    for (const View &v : views) {
        auto json = std::make_shared<bool>(false);
        auto limit = std::make_shared<int>(v.hasLimit ? (std::string(v.name) == "log" ? 1000 : 20) : 0);
        auto *cmd = app.add_subcommand(v.name, v.help)->group(group);
        cmd->footer(example(v.sample));
        cmd->add_flag("--json", *json, "one JSON document on stdout, for scripts");
        if (v.hasLimit) cmd->add_option("--limit", *limit, "how many of the latest entries")->check(CLI::PositiveNumber);
        auto follow = std::make_shared<bool>(false);
        if (std::string(v.name) == "log") cmd->add_flag("--follow", *follow, "keep printing new lines until Ctrl-C");
        auto show = v.show;
        bool isStatus = std::string(v.name) == "status";
        cmd->callback([json, limit, follow, show, isStatus, &action] {
            action = [json, limit, follow, show, isStatus](CommandContext &c) {
                if (isStatus)
                    if (auto code = statusWithoutDatabase(c.database(), *json)) return *code;
                Store store(c.existingDatabase(), false);
                return *follow ? logView(store, *json, *limit, true) : show(store, *json, *limit, c.config);
            };
        });
    }
}

}  // namespace roomlink::host
