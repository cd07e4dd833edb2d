// The event commands: each records its guest data in the store and queues one host event for the daemon.
#include <cstdio>
#include <ctime>
#include <memory>
#include <tuple>

#include "clock.h"
#include "cli/cli.h"
#include "codepage.h"
#include "diagnostics.h"
#include "store/store.h"
#include "cli/table.h"
#include "hotel_events.h"
#include "validation.h"
#include "zone.h"

namespace roomlink::host {
namespace {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void require(const std::string &why) {
    if (!why.empty()) throw Failure(why);
}

// Warns now, when the operator can still fix it, about what the exchange would receive as '?'.
void checkCodePage(const std::string &what, const std::string &value) {
    Converted c = utf8ToWindows1250(value);
    if (c.replaced > 0)
        reportWarning(what + " '" + value + "' has " + std::to_string(c.replaced) +
                      " character(s) with no Windows-1250 form; the exchange will get '" + c.text + "'");
}

// The guest whose bill an item goes on: the only one in the room (the event commands choose theirs in
// queueHotelEvent).
Guest guestOfRoom(Store &store, const std::string &room) {
    require(checkRoom(room, "--room"));
    std::vector<Guest> here = store.guestsInRoom(room);
    if (here.empty()) throw Failure("nobody is checked in to room " + room);
    if (here.size() > 1) throw Failure("room " + room + " is shared; name the guest with --guest-id");
    return here.front();
}

using Request = nlohmann::ordered_json;

// Through the module that the HTTP API uses too; the guest data and the event go in one transaction.
int64_t queueRequest(Store &store, const Request &request) {
    Transaction t(store.database());
    int64_t id = 0;
    try {
        id = queueHotelEvent(store, request, FieldNaming::kOptions);
    } catch (const EventRefusal &r) {
        throw Failure(r.what());
    }
    t.commit();
    return id;
}

void printQueued(Store &store, int64_t id, const std::string &what) {
    auto e = store.event(id);
    printf("queued event %lld: %s, room %s%s\n", static_cast<long long>(id), eventName(e->code), e->room.c_str(),
           what.empty() ? "" : (" (" + what + ")").c_str());
}

Guest guestOfEvent(Store &store, int64_t id) { return store.guestById(store.event(id)->guestId).value_or(Guest{}); }

std::string nextOccurrence(const std::string &hhmm) {
    int h = -1, m = -1, used = 0;
    if (sscanf(hhmm.c_str(), "%2d:%2d%n", &h, &m, &used) != 2 || static_cast<size_t>(used) != hhmm.size() || h > 23 || m > 59 || h < 0 || m < 0)
        throw Failure("expected HH:MM, not '" + hhmm + "'");
    // In the hotel's zone: today's, or tomorrow's once today's has passed.
    time_t now = time(nullptr);
    char clock[16];
    snprintf(clock, sizeof clock, " %02d:%02d:00", h % 100, m % 100);
    std::string today = localTimeTextAt(now).substr(0, 10);
    auto local = hotelZone().resolve(today + clock);
    if (local && local->at > now) return today + clock;
    return localTimeTextAt(now + 86400).substr(0, 10) + clock;
}

template <typename F>
Action withStore(F body) {
    return [body](CommandContext &c) {
        Store store(c.existingDatabase(), false);
        try {
            return body(store);
        } catch (const Failure &f) {
            reportError(f.what());
            return static_cast<int>(kExitFailure);
        }
    };
}

struct GuestOptions {
    std::string room, guestNumber, first, last, title, language, origin;
    std::string guestId, account;  // digits, checked against the driver's range
    bool share = false;
};

void addGuestDataOptions(CLI::App *cmd, GuestOptions &o) {
    cmd->add_option("--first", o.first, "first name (UTF-8)");
    cmd->add_option("--last", o.last, "last name (UTF-8)");
    cmd->add_option("--title", o.title, "title, such as Mr or Dr");
    cmd->add_option("--language", o.language, "language code, such as HR or EN");
    cmd->add_option("--origin", o.origin, "where the guest comes from");
}

}  // namespace

void addEventCommands(CLI::App &app, Action &action) {
    const std::string group = "Events (queued for the running daemon)";

    {
        auto o = std::make_shared<GuestOptions>();
        auto *cmd = app.add_subcommand("check-in", "check a guest in to a room")->group(group);
        cmd->footer(example("roomlink-host check-in --room 101 --guest-number 1733 --first Đurđa --last Žagar --language HR"));
        cmd->add_option("--room", o->room, "the room's extension")->required();
        cmd->add_option("--guest-number", o->guestNumber, "the hotel's guest number (digits)")->required();
        addGuestDataOptions(cmd, *o);
        cmd->add_option("--guest-id", o->guestId, "the host's guest id (default: the next free one)");
        cmd->add_option("--account", o->account, "the account for the guest's bill (default: the guest number)");
        cmd->add_flag("--share", o->share, "the room is shared with another guest");
        cmd->callback([o, &action] {
            action = withStore([o](Store &store) {
                Request r = {{"kind", "check-in"}, {"room", o->room}, {"guest_number", o->guestNumber}, {"first", o->first}, {"last", o->last},
                             {"title", o->title}, {"language", o->language}, {"origin", o->origin}, {"share", o->share}};
                if (!o->guestId.empty()) r["guest_id"] = o->guestId;
                if (!o->account.empty()) r["account"] = o->account;
                int64_t id = queueRequest(store, r);
                Guest g = guestOfEvent(store, id);
                for (auto [what, value] : {std::pair{"first name", g.firstName}, {"last name", g.lastName}, {"title", g.title},
                                           {"origin", g.origin}})
                    checkCodePage(what, value);
                printQueued(store, id, g.firstName + " " + g.lastName + ", guest id " + std::to_string(g.guestId));
                return 0;
            });
        });
    }
    {
        auto o = std::make_shared<GuestOptions>();
        auto *cmd = app.add_subcommand("check-out", "check a guest out of a room")->group(group);
        cmd->footer(example("roomlink-host check-out --room 101"));
        cmd->add_option("--room", o->room, "the room's extension")->required();
        cmd->add_option("--guest-id", o->guestId, "which guest, when the room is shared");
        cmd->callback([o, &action] {
            action = withStore([o](Store &store) {
                Request r = {{"kind", "check-out"}, {"room", o->room}};
                if (!o->guestId.empty()) r["guest_id"] = o->guestId;
                int64_t id = queueRequest(store, r);
                Guest g = guestOfEvent(store, id);
                printQueued(store, id, g.firstName + " " + g.lastName);
                return 0;
            });
        });
    }
    {
        auto o = std::make_shared<GuestOptions>();
        auto to = std::make_shared<std::string>();
        auto *cmd = app.add_subcommand("move", "move a guest to another room")->group(group);
        cmd->footer(example("roomlink-host move --room 101 --to 205"));
        cmd->add_option("--room", o->room, "the room the guest leaves")->required();
        cmd->add_option("--to", *to, "the room the guest moves to")->required();
        cmd->add_option("--guest-id", o->guestId, "which guest, when the room is shared");
        cmd->add_flag("--share", o->share, "the new room is shared");
        cmd->callback([o, to, &action] {
            action = withStore([o, to](Store &store) {
                Request r = {{"kind", "move"}, {"room", o->room}, {"to", *to}, {"share", o->share}};
                if (!o->guestId.empty()) r["guest_id"] = o->guestId;
                int64_t id = queueRequest(store, r);
                printQueued(store, id, "from " + store.event(id)->oldRoom);
                return 0;
            });
        });
    }
    {
        auto o = std::make_shared<GuestOptions>();
        auto *cmd = app.add_subcommand("guest-data", "change a guest's name, title, language or origin")->group(group);
        cmd->footer(example("roomlink-host guest-data --room 101 --title Dr --language EN"));
        cmd->add_option("--room", o->room, "the guest's room")->required();
        cmd->add_option("--guest-id", o->guestId, "which guest, when the room is shared");
        cmd->add_option("--guest-number", o->guestNumber, "a new guest number");
        addGuestDataOptions(cmd, *o);
        cmd->callback([o, cmd, &action] {
            action = withStore([o, cmd](Store &store) {
                Request r = {{"kind", "guest-data"}, {"room", o->room}};
                if (!o->guestId.empty()) r["guest_id"] = o->guestId;
                // Only what was given changes.
                for (auto [option, field, value] : {std::tuple{"--first", "first", &o->first}, {"--last", "last", &o->last},
                                                    {"--title", "title", &o->title}, {"--language", "language", &o->language},
                                                    {"--origin", "origin", &o->origin}, {"--guest-number", "guest_number", &o->guestNumber}}) {
                    if (cmd->count(option) == 0) continue;
                    r[field] = *value;
                    if (std::string(field) != "guest_number") checkCodePage(option + 2, *value);
                }
                int64_t id = queueRequest(store, r);
                Guest g = guestOfEvent(store, id);
                printQueued(store, id, g.firstName + " " + g.lastName);
                return 0;
            });
        });
    }
    {
        auto *wake = app.add_subcommand("wakeup", "order or cancel a wake-up call")->group(group)->require_subcommand(1);
        wake->footer(example("roomlink-host wakeup set --room 101 --at \"$(date -d tomorrow +%F) 06:30\"\n"
                             "roomlink-host wakeup set --room 101 --time 06:30 --daily\nroomlink-host wakeup cancel --room 101"));
        auto room = std::make_shared<std::string>();
        auto at = std::make_shared<std::string>();
        auto clock = std::make_shared<std::string>();
        auto *set = wake->add_subcommand("set", "order a wake-up call");
        set->footer(example("roomlink-host wakeup set --room 101 --time 06:30"));
        set->add_option("--room", *room, "the room")->required();
        auto *atOption = set->add_option("--at", *at, "date and time, 'YYYY-MM-DD HH:MM'");
        set->add_option("--time", *clock, "HH:MM, the next time the clock shows it")->excludes(atOption);
        auto ringNow = std::make_shared<bool>(false);
        set->add_flag("--ring-now", *ringNow,
                      "take an --at already past (the exchange rings at once); without it a time more than " +
                          std::to_string(kWakeUpGraceSeconds / 60) + " minutes past is refused");
        auto followUps = std::make_shared<int>(-1), followUpMinutes = std::make_shared<int>(-1);
        set->add_option("--follow-ups", *followUps, "how many more tries when nobody answers (default: the room class's, else wakeup_follow_ups)")
            ->check(CLI::Range(0, kMaxFollowUps));
        set->add_option("--follow-up-minutes", *followUpMinutes, "the minutes between those tries (default: the room class's, else wakeup_follow_up_minutes)")
            ->check(CLI::Range(1, kMaxFollowUpMinutes));
        auto daily = std::make_shared<bool>(false);
        auto until = std::make_shared<std::string>();
        auto dates = std::make_shared<std::vector<std::string>>();
        auto series = std::make_shared<int64_t>(0);
        set->add_flag("--daily", *daily, "every day at that time, until --until or the guest's check-out");
        set->add_option("--until", *until, "with --daily, the last day (YYYY-MM-DD)");
        set->add_option("--dates", *dates, "also on these days, at the same time (YYYY-MM-DD, comma-separated)")->delimiter(',');
        set->add_option("--series", *series, "change the recurring call of that id to this time (wakeups shows the ids)");
        auto moveIfSkipped = std::make_shared<bool>(false);
        set->add_flag("--move-if-skipped", *moveIfSkipped,
                      "a time that the start of summer time skips that night rings at the first valid minute after it (without: refused)");
        set->callback([room, at, clock, ringNow, followUps, followUpMinutes, moveIfSkipped, daily, until, dates, series, &action] {
            action = withStore([room, at, clock, ringNow, followUps, followUpMinutes, moveIfSkipped, daily, until, dates, series](Store &store) {
                require(checkRoom(*room, "--room"));
                std::string when = !at->empty() ? *at : !clock->empty() ? nextOccurrence(*clock) : "";
                if (when.empty()) throw Failure("say when: --at 'YYYY-MM-DD HH:MM' or --time HH:MM");
                // A time in the past is a command that cannot work as given: exit 2, as a bad option is.
                if (auto value = parseDateTime(when))
                    if (std::string why = wakeUpInPast(dateTimeText(*value), store.wallNow(), *ringNow, FieldNaming::kOptions); !why.empty())
                        throw UsageError(why);
                Request request{{"kind", "wakeup-set"}, {"room", *room}, {"at", when}};
                if (*ringNow) request["ring_now"] = true;
                if (*followUps >= 0) request["follow_ups"] = *followUps;
                if (*followUpMinutes >= 0) request["follow_up_minutes"] = *followUpMinutes;
                if (*moveIfSkipped) request["move_if_skipped"] = true;
                if (*daily) request["daily"] = true;
                if (!until->empty()) request["until"] = *until;
                if (!dates->empty()) request["dates"] = *dates;
                if (*series != 0) request["series"] = *series;
                int64_t id = queueRequest(store, request);
                printQueued(store, id, "at " + store.event(id)->wakeAt.substr(0, 16));
                return 0;
            });
        });
        auto *cancel = wake->add_subcommand("cancel", "cancel the room's wake-up call (and its recurring ones)");
        cancel->footer(example("roomlink-host wakeup cancel --room 101\nroomlink-host wakeup cancel --room 101 --series 3"));
        cancel->add_option("--room", *room, "the room")->required();
        auto cancelSeries = std::make_shared<int64_t>(0);
        cancel->add_option("--series", *cancelSeries, "only the recurring call of that id");
        cancel->callback([room, cancelSeries, &action] {
            action = withStore([room, cancelSeries](Store &store) {
                Request request{{"kind", "wakeup-cancel"}, {"room", *room}};
                if (*cancelSeries != 0) request["series"] = *cancelSeries;
                printQueued(store, queueRequest(store, request), "");
                return 0;
            });
        });
    }
    {
        auto room = std::make_shared<std::string>();
        auto status = std::make_shared<std::string>();
        auto *cmd = app.add_subcommand("class", "set the class of service of a room's telephone")->group(group);
        cmd->footer(example("roomlink-host class --room 101 --status 2"));
        cmd->add_option("--room", *room, "the room")->required();
        cmd->add_option("--status", *status, "the new class of service, as the exchange numbers it")->required();
        cmd->callback([room, status, &action] {
            action = withStore([room, status](Store &store) {
                printQueued(store, queueRequest(store, {{"kind", "class"}, {"room", *room}, {"status", *status}}), "class " + *status);
                return 0;
            });
        });
    }
    struct SwitchCommand {
        const char *name, *help, *sample;
    };
    for (SwitchCommand s : {SwitchCommand{"dnd", "switch do-not-disturb on or off", "roomlink-host dnd --room 101 on"},
                            SwitchCommand{"lamp", "switch the message-waiting lamp on or off", "roomlink-host lamp --room 101 on"},
                            SwitchCommand{"voicemail", "tell the guest about voice mail (on) or clear it (off)",
                                          "roomlink-host voicemail --room 101 on"}}) {
        auto room = std::make_shared<std::string>();
        auto guestId = std::make_shared<std::string>();
        auto state = std::make_shared<std::string>();
        auto *cmd = app.add_subcommand(s.name, s.help)->group(group);
        cmd->footer(example(s.sample));
        cmd->add_option("--room", *room, "the room")->required();
        cmd->add_option("--guest-id", *guestId, "which guest, when the room is shared");
        cmd->add_option("state", *state, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
        std::string kind = s.name;
        cmd->callback([room, guestId, state, kind, &action] {
            action = withStore([room, guestId, state, kind](Store &store) {
                Request r = {{"kind", kind}, {"room", *room}, {"state", *state}};
                if (!guestId->empty()) r["guest_id"] = *guestId;
                printQueued(store, queueRequest(store, r), *state);
                return 0;
            });
        });
    }
    {
        auto *msg = app.add_subcommand("message", "send a text message to a guest, or delete one")->group(group)->require_subcommand(1);
        msg->footer(example("roomlink-host message send --room 101 --text 'Vaš taksi čeka.'\nroomlink-host message delete --room 101 --id 1"));
        auto room = std::make_shared<std::string>();
        auto text = std::make_shared<std::string>();
        auto id = std::make_shared<std::string>();
        auto guestId = std::make_shared<std::string>();
        auto *send = msg->add_subcommand("send", "send a text message to the guest of a room");
        send->footer(example("roomlink-host message send --room 101 --text 'Vaš taksi čeka.'"));
        send->add_option("--room", *room, "the room")->required();
        send->add_option("--text", *text, "the message (UTF-8)")->required();
        send->add_option("--guest-id", *guestId, "which guest, when the room is shared");
        send->callback([room, text, guestId, &action] {
            action = withStore([room, text, guestId](Store &store) {
                Request r = {{"kind", "message-send"}, {"room", *room}, {"text", *text}};
                if (!guestId->empty()) r["guest_id"] = *guestId;
                int64_t event = queueRequest(store, r);
                checkCodePage("the message", *text);
                printQueued(store, event, "message " + store.event(event)->messageId);
                return 0;
            });
        });
        auto *del = msg->add_subcommand("delete", "delete a text message that was sent");
        del->footer(example("roomlink-host message delete --room 101 --id 1"));
        del->add_option("--room", *room, "the room")->required();
        del->add_option("--id", *id, "the message's number, as `message send` printed it")->required();
        del->callback([room, id, &action] {
            action = withStore([room, id](Store &store) {
                int64_t event = queueRequest(store, {{"kind", "message-delete"}, {"room", *room}, {"id", *id}});
                printQueued(store, event, "message " + store.event(event)->messageId);
                return 0;
            });
        });
    }
    {
        auto room = std::make_shared<std::string>();
        auto description = std::make_shared<std::string>();
        auto amount = std::make_shared<std::string>();
        auto *cmd = app.add_subcommand("bill", "add an item to the bill of a room's guest (the exchange may ask for it)")->group("Data");
        cmd->footer(example("roomlink-host bill --room 101 --item Minibar --amount 12.50"));
        cmd->add_option("--room", *room, "the room")->required();
        cmd->add_option("--item", *description, "what it is")->required();
        cmd->add_option("--amount", *amount, "how much")->required();
        cmd->callback([room, description, amount, &action] {
            action = withStore([room, description, amount](Store &store) {
                double value = 0;
                require(parseAmount(*amount, "--amount", value));
                Guest g = guestOfRoom(store, *room);
                require(checkBillItem(g.room, g.guestNumber, *description));
                checkCodePage("the item", *description);
                store.addBillItem(g.account, *description, value);
                printf("added %s %s to account %lld\n", description->c_str(), formatAmount(value).c_str(),
                       static_cast<long long>(g.account));
                return 0;
            });
        });
    }
    {
        auto id = std::make_shared<int64_t>(0);
        auto *cmd = app.add_subcommand("requeue", "queue a finished, rejected or unconfirmed event once more")->group(group);
        cmd->footer(example("roomlink-host requeue 12"));
        cmd->add_option("id", *id, "the event's number, as `status` shows it")->required();
        cmd->callback([id, &action] {
            action = withStore([id](Store &store) {
                if (!store.requeue(*id)) throw Failure("event " + std::to_string(*id) + " is not a finished event");
                printf("queued event %lld again\n", static_cast<long long>(*id));
                return 0;
            });
        });
    }
}

}  // namespace roomlink::host
