// The event commands: each records its guest data in the store and queues one host event for the daemon.
#include <cstdio>
#include <ctime>
#include <memory>

#include "clock.h"
#include "cli/cli.h"
#include "codepage.h"
#include "diagnostics.h"
#include "store/store.h"
#include "cli/table.h"
#include "validation.h"

namespace roomlink::host {
namespace {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void require(const std::string &why) {
    if (!why.empty()) throw Failure(why);
}

// Guest numbers travel as integers; keeping the canonical form lets the exchange's requests find them again.
std::string canonicalNumber(const std::string &text, const char *what) {
    int64_t value = 0;
    require(parseDriverInteger(text, 0, what, value));
    return std::to_string(value);
}

// An id that the driver carries as a 32-bit integer; 0 when the option was not given.
int64_t optionalId(const std::string &text, const char *what) {
    if (text.empty()) return 0;
    int64_t value = 0;
    require(parseDriverInteger(text, 1, what, value));
    return value;
}

// Warns now, when the operator can still fix it, about what the exchange would receive as '?'.
void checkCodePage(const std::string &what, const std::string &value) {
    Converted c = utf8ToWindows1250(value);
    if (c.replaced > 0)
        reportWarning(what + " '" + value + "' has " + std::to_string(c.replaced) +
                      " character(s) with no Windows-1250 form; the exchange will get '" + c.text + "'");
}

Guest guestOfRoom(Store &store, const std::string &room, const std::string &guestIdText) {
    require(checkRoom(room, "--room"));
    int64_t guestId = optionalId(guestIdText, "--guest-id");
    if (guestId != 0) {
        auto g = store.guestById(guestId);
        if (!g || !g->inHouse) throw Failure("no guest " + std::to_string(guestId) + " is in the house");
        if (g->room != room) throw Failure("guest " + std::to_string(guestId) + " stays in room " + g->room + ", not " + room);
        return *g;
    }
    std::vector<Guest> here = store.guestsInRoom(room);
    if (here.empty()) throw Failure("nobody is checked in to room " + room);
    if (here.size() > 1) throw Failure("room " + room + " is shared; name the guest with --guest-id");
    return here.front();
}

int64_t queue(Store &store, Event e, const std::string &what) {
    e.id = store.queueEvent(e);
    printf("queued event %lld: %s, room %s%s\n", static_cast<long long>(e.id), eventName(e.code), e.room.c_str(),
           what.empty() ? "" : (" (" + what + ")").c_str());
    return e.id;
}

bool parseSwitch(const std::string &s) { return s == "on"; }

std::string nextOccurrence(const std::string &hhmm) {
    int h = -1, m = -1, used = 0;
    if (sscanf(hhmm.c_str(), "%2d:%2d%n", &h, &m, &used) != 2 || static_cast<size_t>(used) != hhmm.size() || h > 23 || m > 59 || h < 0 || m < 0)
        throw Failure("expected HH:MM, not '" + hhmm + "'");
    time_t now = time(nullptr);
    struct tm t{};
    localtime_r(&now, &t);
    if (t.tm_hour * 60 + t.tm_min >= h * 60 + m) t.tm_mday += 1;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = 0;
    t.tm_isdst = -1;
    time_t at = mktime(&t);
    localtime_r(&at, &t);
    char buffer[64];
    strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &t);
    return buffer;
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
                Guest g;
                require(checkRoom(o->room, "--room"));
                g.guestNumber = canonicalNumber(o->guestNumber, "--guest-number");
                int64_t account = optionalId(o->account, "--account");
                require(checkGuestData(o->room, g.guestNumber, o->first, o->last, o->title, o->language, o->origin));
                g.guestId = optionalId(o->guestId, "--guest-id");
                if (g.guestId == 0) g.guestId = store.nextGuestId();
                if (!fitsDriverInteger(g.guestId))
                    throw Failure("no guest id is free below " + std::to_string(kMaxDriverInteger) + "; name one with --guest-id");
                if (auto existing = store.guestById(g.guestId); existing && existing->inHouse)
                    throw Failure("guest " + std::to_string(g.guestId) + " is already in room " + existing->room);
                for (const Guest &other : store.guestsInRoom(o->room))
                    if (!o->share)
                        throw Failure("room " + o->room + " is taken by " + other.firstName + " " + other.lastName +
                                      " (guest id " + std::to_string(other.guestId) + "); check in with --share to share it");
                g.room = o->room;
                g.firstName = o->first;
                g.lastName = o->last;
                g.title = o->title;
                g.language = o->language;
                g.origin = o->origin;
                g.account = account != 0 ? account : std::stoll(g.guestNumber);
                if (!fitsDriverInteger(g.account)) throw Failure("guest number 0 needs an --account");
                g.share = o->share;
                for (auto [what, value] : {std::pair{"first name", g.firstName}, {"last name", g.lastName}, {"title", g.title},
                                           {"origin", g.origin}})
                    checkCodePage(what, value);
                store.saveGuest(g);
                Event e;
                e.code = "76";
                e.room = g.room;
                e.guestId = g.guestId;
                e.share = g.share;
                queue(store, e, g.firstName + " " + g.lastName + ", guest id " + std::to_string(g.guestId));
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
                Guest g = guestOfRoom(store, o->room, o->guestId);
                g.inHouse = false;
                store.saveGuest(g);
                Event e;
                e.code = "77";
                e.room = g.room;
                e.guestId = g.guestId;
                e.share = g.share;
                queue(store, e, g.firstName + " " + g.lastName);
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
                Guest g = guestOfRoom(store, o->room, o->guestId);
                require(checkRoom(*to, "--to"));
                if (*to == g.room) throw Failure("--to must name another room");
                Event e;
                e.code = "51";
                e.room = *to;
                e.oldRoom = g.room;
                e.guestId = g.guestId;
                e.share = o->share;
                e.oldShare = g.share;
                g.room = *to;
                g.share = o->share;
                store.saveGuest(g);
                queue(store, e, "from " + e.oldRoom);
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
                Guest g = guestOfRoom(store, o->room, o->guestId);
                auto set = [&](const char *name, std::string &field, const std::string &value) {
                    if (cmd->count(name) > 0) {
                        field = value;
                        checkCodePage(name + 2, value);
                    }
                };
                set("--first", g.firstName, o->first);
                set("--last", g.lastName, o->last);
                set("--title", g.title, o->title);
                set("--language", g.language, o->language);
                set("--origin", g.origin, o->origin);
                if (cmd->count("--guest-number") > 0) g.guestNumber = canonicalNumber(o->guestNumber, "--guest-number");
                require(checkGuestData(g.room, g.guestNumber, g.firstName, g.lastName, g.title, g.language, g.origin));
                store.saveGuest(g);
                Event e;
                e.code = "52";
                e.room = g.room;
                e.guestId = g.guestId;
                queue(store, e, g.firstName + " " + g.lastName);
                return 0;
            });
        });
    }
    {
        auto *wake = app.add_subcommand("wakeup", "order or cancel a wake-up call")->group(group)->require_subcommand(1);
        wake->footer(example("roomlink-host wakeup set --room 101 --at '2026-12-23 06:30'\nroomlink-host wakeup cancel --room 101"));
        auto room = std::make_shared<std::string>();
        auto at = std::make_shared<std::string>();
        auto clock = std::make_shared<std::string>();
        auto *set = wake->add_subcommand("set", "order a wake-up call");
        set->footer(example("roomlink-host wakeup set --room 101 --time 06:30"));
        set->add_option("--room", *room, "the room")->required();
        auto *atOption = set->add_option("--at", *at, "date and time, 'YYYY-MM-DD HH:MM'");
        set->add_option("--time", *clock, "HH:MM, the next time the clock shows it")->excludes(atOption);
        set->callback([room, at, clock, &action] {
            action = withStore([room, at, clock](Store &store) {
                require(checkRoom(*room, "--room"));
                std::string when = !at->empty() ? *at : !clock->empty() ? nextOccurrence(*clock) : "";
                if (when.empty()) throw Failure("say when: --at 'YYYY-MM-DD HH:MM' or --time HH:MM");
                auto value = parseDateTime(when);
                if (!value) throw Failure("'" + when + "' is no date and time of the form YYYY-MM-DD HH:MM");
                Event e;
                e.code = "64";
                e.room = *room;
                e.wakeAt = dateTimeText(*value);
                queue(store, e, "at " + e.wakeAt.substr(0, 16));
                return 0;
            });
        });
        auto *cancel = wake->add_subcommand("cancel", "cancel the room's wake-up call");
        cancel->footer(example("roomlink-host wakeup cancel --room 101"));
        cancel->add_option("--room", *room, "the room")->required();
        cancel->callback([room, &action] {
            action = withStore([room](Store &store) {
                require(checkRoom(*room, "--room"));
                Event e;
                e.code = "65";
                e.room = *room;
                queue(store, e, "");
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
                require(checkRoom(*room, "--room"));
                require(checkClassOfService(*status, "--status"));
                Event e;
                e.code = "63";
                e.room = *room;
                e.lineStatus = *status;
                queue(store, e, "class " + *status);
                return 0;
            });
        });
    }
    struct SwitchCommand {
        const char *name, *code, *help, *sample;
    };
    for (SwitchCommand s : {SwitchCommand{"dnd", "53", "switch do-not-disturb on or off", "roomlink-host dnd --room 101 on"},
                            SwitchCommand{"lamp", "54", "switch the message-waiting lamp on or off", "roomlink-host lamp --room 101 on"},
                            SwitchCommand{"voicemail", "57", "tell the guest about voice mail (on) or clear it (off)",
                                          "roomlink-host voicemail --room 101 on"}}) {
        auto room = std::make_shared<std::string>();
        auto guestId = std::make_shared<std::string>();
        auto state = std::make_shared<std::string>();
        auto *cmd = app.add_subcommand(s.name, s.help)->group(group);
        cmd->footer(example(s.sample));
        cmd->add_option("--room", *room, "the room")->required();
        cmd->add_option("--guest-id", *guestId, "which guest, when the room is shared");
        cmd->add_option("state", *state, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
        std::string code = s.code;
        cmd->callback([room, guestId, state, code, &action] {
            action = withStore([room, guestId, state, code](Store &store) {
                Guest g = guestOfRoom(store, *room, *guestId);
                Event e;
                e.code = code;
                e.room = g.room;
                e.guestId = g.guestId;
                e.switchOn = parseSwitch(*state);
                queue(store, e, *state);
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
                Guest g = guestOfRoom(store, *room, *guestId);
                require(checkTextMessage(g.room, g.guestNumber, *text));
                checkCodePage("the message", *text);
                int64_t messageId = store.addTextMessage(g.room, g.guestId, *text);
                Event e;
                e.code = "55";
                e.room = g.room;
                e.guestId = g.guestId;
                e.messageId = std::to_string(messageId);
                queue(store, e, "message " + e.messageId);
                return 0;
            });
        });
        auto *del = msg->add_subcommand("delete", "delete a text message that was sent");
        del->footer(example("roomlink-host message delete --room 101 --id 1"));
        del->add_option("--room", *room, "the room")->required();
        del->add_option("--id", *id, "the message's number, as `message send` printed it")->required();
        del->callback([room, id, &action] {
            action = withStore([room, id](Store &store) {
                int64_t messageId = 0;
                require(parseDriverInteger(*id, 1, "--id", messageId));
                if (!store.textMessage(messageId)) throw Failure("there is no message " + std::to_string(messageId));
                Guest g = guestOfRoom(store, *room, "");
                store.markTextMessageDeleted(messageId);
                Event e;
                e.code = "56";
                e.room = g.room;
                e.guestId = g.guestId;
                e.messageId = std::to_string(messageId);
                queue(store, e, "message " + e.messageId);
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
                Guest g = guestOfRoom(store, *room, "");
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
