// The wake-up commands beyond ordering one: the chains of tries, the alerts a shift hands over, and the follow-up
// policy of a class of rooms.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "cli/cli.h"
#include "cli/table.h"
#include "diagnostics.h"
#include "hotel_events.h"
#include "store/alerts.h"
#include "validation.h"
#include "wakeups/calls.h"
#include "wakeups/follow_up.h"

namespace roomlink::host {

namespace {

void print(const nlohmann::ordered_json &document) {
    printf("%s\n", document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
}

// Who acknowledges from the command line when --by names nobody: the account that runs the command.
std::string accountName() {
    if (const passwd *p = getpwuid(geteuid()); p != nullptr && p->pw_name != nullptr) return p->pw_name;
    return "uid " + std::to_string(geteuid());
}

Action withStore(std::function<int(Store &)> body) {
    return [body](CommandContext &c) {
        Store store(c.existingDatabase(), false);
        return body(store);
    };
}

}  // namespace

void addWakeUpCommands(CLI::App &app, Action &action) {
    const std::string views = "Views", changes = "Wake-up calls and alerts";
    {
        auto json = std::make_shared<bool>(false);
        auto limit = std::make_shared<int>(20);
        auto room = std::make_shared<std::string>();
        auto *cmd = app.add_subcommand("wakeups", "the wake-up calls ordered: each with its follow-up tries and what the exchange reported")
                        ->group(views);
        cmd->footer(example("roomlink-host wakeups --room 101\nroomlink-host wakeups --json"));
        cmd->add_flag("--json", *json, "one JSON document on stdout, for scripts");
        cmd->add_option("--limit", *limit, "how many of the latest calls")->check(CLI::PositiveNumber);
        cmd->add_option("--room", *room, "only this room's");
        cmd->callback([json, limit, room, &action] {
            action = withStore([json, limit, room](Store &store) {
                auto chains = wakeUpChains(store, *limit, *room);
                if (*json) {
                    nlohmann::ordered_json list = nlohmann::ordered_json::array();
                    for (const WakeUpChain &c : chains) list.push_back(wakeUpChainJson(c));
                    print({{"wakeups", list}});
                    return 0;
                }
                Table t({"call", "room", "wake-up", "try", "rings at", "event", "outcome", "reported", "call's state"});
                for (const WakeUpChain &c : chains)
                    for (const WakeUpTry &w : c.tries)
                        t.add({w.tryNo == 1 ? std::to_string(c.id) : "", w.tryNo == 1 ? c.room : "", w.tryNo == 1 ? c.wakeAt.substr(0, 16) : "",
                               std::to_string(w.tryNo), w.wakeAt.substr(0, 16), w.state, w.outcome.empty() ? "-" : w.outcome,
                               w.reportedAt.empty() ? "-" : w.reportedAt, &w == &c.tries.back() ? c.state : ""});
                t.print(stdout);
                return 0;
            });
        });
    }
    {
        auto json = std::make_shared<bool>(false);
        auto all = std::make_shared<bool>(false);
        auto limit = std::make_shared<int>(50);
        auto *cmd = app.add_subcommand("alerts", "the open alerts (a wake-up call nobody answered, the link down, the exchange's clock off)")
                        ->group(views);
        cmd->footer(example("roomlink-host alerts\nroomlink-host alerts --all\nroomlink-host alerts ack 7 --note \"called the room from the desk\""));
        cmd->add_flag("--json", *json, "one JSON document on stdout, for scripts");
        cmd->add_flag("--all", *all, "the latest alerts, acknowledged and cleared ones too");
        cmd->add_option("--limit", *limit, "how many of the latest, with --all")->check(CLI::PositiveNumber);
        auto id = std::make_shared<int64_t>(0);
        auto note = std::make_shared<std::string>();
        auto by = std::make_shared<std::string>();
        auto *ack = cmd->add_subcommand("ack", "acknowledge an open alert: who, and a note for the next shift");
        ack->footer(example("roomlink-host alerts ack 7 --note \"rang the room from the desk\" --by Ana"));
        ack->add_option("id", *id, "the alert's id (roomlink-host alerts)")->required();
        ack->add_option("--note", *note, "what was done about it");
        ack->add_option("--by", *by, "who acknowledges (default: this account's name)");
        cmd->callback([json, all, limit, ack, &action] {
            if (ack->parsed()) return;
            action = withStore([json, all, limit](Store &store) {
                std::vector<Alert> list = *all ? alerts(store, *limit) : openAlerts(store);
                if (*json) {
                    nlohmann::ordered_json items = nlohmann::ordered_json::array();
                    for (const Alert &a : list) items.push_back(alertJson(a));
                    print({{"alerts", items}});
                    return 0;
                }
                if (list.empty()) {
                    printf("%s\n", *all ? "no alerts" : "no open alerts");
                    return 0;
                }
                Table t({"id", "kind", "subject", "since", "state", "what", "acknowledged"});
                for (const Alert &a : list)
                    t.add({std::to_string(a.id), a.kind, a.subject, a.raisedAt, a.state, a.text,
                           a.acknowledgedBy.empty() ? "" : a.acknowledgedBy + " " + a.acknowledgedAt + (a.note.empty() ? "" : ": " + a.note)});
                t.print(stdout);
                return 0;
            });
        });
        ack->callback([id, note, by, json, &action] {
            action = withStore([id, note, by, json](Store &store) {
                if (std::string why = checkText(*note, "--note"); !why.empty()) {
                    reportError(why);
                    return static_cast<int>(kExitUsage);
                }
                std::string who = by->empty() ? accountName() : *by;
                if (!acknowledgeAlert(store, *id, who, *note)) {
                    reportError("there is no open alert " + std::to_string(*id) + " (roomlink-host alerts lists them)");
                    return static_cast<int>(kExitFailure);
                }
                printf("acknowledged alert %lld by %s\n", static_cast<long long>(*id), who.c_str());
                return 0;
            });
        });
    }
    {
        auto roomClass = std::make_shared<std::string>();
        auto followUps = std::make_shared<int>(-1), minutes = std::make_shared<int>(-1);
        auto rooms = std::make_shared<std::vector<std::string>>();
        auto *cmd = app.add_subcommand("wakeup-policy", "how a class of rooms follows up a wake-up call nobody answered, and its rooms")
                        ->group(changes);
        cmd->footer(example("roomlink-host wakeup-policy suite --follow-ups 4 --follow-up-minutes 3 --rooms 501,502"));
        cmd->add_option("class", *roomClass, "the class's name")->required();
        cmd->add_option("--follow-ups", *followUps, "how many more tries")->check(CLI::Range(0, kMaxFollowUps));
        cmd->add_option("--follow-up-minutes", *minutes, "the minutes between tries")->check(CLI::Range(1, kMaxFollowUpMinutes));
        cmd->add_option("--rooms", *rooms, "the rooms of the class (comma-separated)")->delimiter(',');
        cmd->callback([roomClass, followUps, minutes, rooms, &action] {
            action = withStore([roomClass, followUps, minutes, rooms](Store &store) {
                for (const std::string &r : *rooms)
                    if (std::string why = checkRoom(r, "--rooms"); !why.empty()) {
                        reportError(why);
                        return static_cast<int>(kExitUsage);
                    }
                Transaction t(store.database());
                if (*followUps >= 0 || *minutes >= 0) {
                    FollowUpPolicy p = classPolicy(store, *roomClass).value_or(FollowUpPolicy{});
                    if (*followUps >= 0) p.followUps = *followUps;
                    if (*minutes >= 0) p.minutes = *minutes;
                    setClassPolicy(store, *roomClass, p);
                }
                for (const std::string &r : *rooms) setRoomClass(store, r, *roomClass);
                t.commit();
                auto p = classPolicy(store, *roomClass);
                printf("class %s: %s%s\n", roomClass->c_str(),
                       p ? (std::to_string(p->followUps) + " more tries, " + std::to_string(p->minutes) + " minutes apart").c_str()
                         : "the settings' follow-up policy",
                       rooms->empty() ? "" : (", " + std::to_string(rooms->size()) + " room(s)").c_str());
                return 0;
            });
        });
    }
}

}  // namespace roomlink::host
