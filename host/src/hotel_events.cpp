#include "hotel_events.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "clock.h"
#include "validation.h"
#include "wakeups/series.h"
#include "zone.h"

namespace roomlink::host {
namespace {

using Json = nlohmann::ordered_json;

[[noreturn]] void refuse(const std::string &detail, const std::string &field = {}, int status = 400) {
    throw EventRefusal(status, detail, field);
}
void require(const std::string &why, const std::string &field) {
    if (!why.empty()) refuse(why, field);
}

struct Kind {
    const char *name, *code;
    std::set<std::string> fields;  // besides "kind"
    std::set<std::string> required;
};
const Kind kKinds[] = {
    {"check-in", "76", {"room", "guest_number", "first", "last", "title", "language", "origin", "guest_id", "account", "share"}, {"room", "guest_number"}},
    {"check-out", "77", {"room", "guest_id"}, {"room"}},
    {"move", "51", {"room", "to", "guest_id", "share"}, {"room", "to"}},
    {"guest-data", "52", {"room", "guest_id", "guest_number", "first", "last", "title", "language", "origin"}, {"room"}},
    {"wakeup-set", "64", {"room", "at", "ring_now", "follow_ups", "follow_up_minutes", "move_if_skipped", "daily", "until", "dates", "series"}, {"room", "at"}},
    {"wakeup-cancel", "65", {"room", "series"}, {"room"}},
    {"class", "63", {"room", "status"}, {"room", "status"}},
    {"dnd", "53", {"room", "guest_id", "state"}, {"room", "state"}},
    {"lamp", "54", {"room", "guest_id", "state"}, {"room", "state"}},
    {"voicemail", "57", {"room", "guest_id", "state"}, {"room", "state"}},
    {"message-send", "55", {"room", "text", "guest_id"}, {"room", "text"}},
    {"message-delete", "56", {"room", "id"}, {"room", "id"}},
};


// A field as text: a JSON string as it is, a whole number in digits; anything else is refused.
class Fields {
public:
    Fields(const Json &body, FieldNaming naming, std::string prefix) : body_(body), naming_(naming), prefix_(std::move(prefix)) {}
    std::string name(std::string field) const {
        if (naming_ == FieldNaming::kApi) return prefix_ + field;
        for (char &c : field)
            if (c == '_') c = '-';
        return prefix_ + "--" + field;
    }
    bool has(const std::string &field) const { return body_.contains(field) && !body_[field].is_null(); }
    const Json &raw(const std::string &field) const { return body_[field]; }
    std::string text(const std::string &field) const {
        if (!has(field)) return {};
        const Json &v = body_[field];
        if (v.is_string()) return v.get<std::string>();
        if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
        if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
        refuse(name(field) + " must be a string", name(field));
    }
    bool flag(const std::string &field) const {
        if (!has(field)) return false;
        if (!body_[field].is_boolean()) refuse(name(field) + " must be true or false", name(field));
        return body_[field].get<bool>();
    }
    // An id the driver carries as a 32-bit integer; 0 when absent.
    int64_t id(const std::string &field) const {
        if (!has(field)) return 0;
        int64_t value = 0;
        require(parseDriverInteger(text(field), 1, name(field), value), name(field));
        return value;
    }
    // Each text field is checked under its own name before the record's checks.
    void checkTexts(std::initializer_list<const char *> names) const {
        for (const char *f : names) require(checkText(text(f), name(f)), name(f));
    }

private:
    const Json &body_;
    FieldNaming naming_;
    std::string prefix_;
};

// The guest whom an event of the room concerns: the one named, else the only one in the room.
Guest guestOfRoom(Store &store, const Fields &f, const std::string &room) {
    int64_t guestId = f.id("guest_id");
    if (guestId != 0) {
        auto g = store.guestById(guestId);
        if (!g || !g->inHouse) refuse("no guest " + std::to_string(guestId) + " is in the house", f.name("guest_id"));
        if (g->room != room) refuse("guest " + std::to_string(guestId) + " stays in room " + g->room + ", not " + room, f.name("guest_id"));
        return *g;
    }
    std::vector<Guest> here = store.guestsInRoom(room);
    if (here.empty()) refuse("nobody is checked in to room " + room, f.name("room"));
    if (here.size() > 1) refuse("room " + room + " is shared; name the guest with " + f.name("guest_id"), f.name("guest_id"));
    return here.front();
}

std::string canonicalNumber(const Fields &f, const std::string &field) {
    int64_t value = 0;
    require(parseDriverInteger(f.text(field), 0, f.name(field), value), f.name(field));
    return std::to_string(value);
}

// The room's active recurring call named by the series field.
WakeUpSeries activeSeries(Store &store, const Fields &f, const std::string &room) {
    int64_t id = f.id("series");
    auto series = wakeUpSeries(store, id);
    if (!series || series->room != room) refuse("room " + room + " has no recurring wake-up call " + std::to_string(id), f.name("series"));
    if (series->state != "active") refuse("the recurring wake-up call " + std::to_string(id) + " is " + series->state, f.name("series"));
    return *series;
}

// A wake-up order that recurs (daily, dates) or changes a recurring one (series): the event queued; 0 for a plain one.
int64_t recurringCall(Store &store, const Fields &f, Event &e, const std::string &room) {
    bool daily = f.flag("daily");
    std::vector<std::string> dates;
    if (f.has("dates")) {
        const Json &list = f.raw("dates");
        if (!list.is_array() || list.empty() || list.size() > 366) refuse(f.name("dates") + " must be a list of 1 to 366 dates", f.name("dates"));
        for (const Json &d : list) {
            std::string text = d.is_string() ? d.get<std::string>() : "";
            auto value = parseDateTime(text + " 00:00");
            if (!value) refuse(f.name("dates") + ": '" + text + "' is no date of the form YYYY-MM-DD", f.name("dates"));
            dates.push_back(dateTimeText(*value).substr(0, 10));  // as stored: ten characters each
        }
    }
    std::string until = f.text("until");
    if (!until.empty()) {
        auto value = parseDateTime(until + " 00:00");
        if (!value) refuse(f.name("until") + ": '" + until + "' is no date of the form YYYY-MM-DD", f.name("until"));
        until = dateTimeText(*value).substr(0, 10);
    }
    if (!until.empty() && !daily) refuse(f.name("until") + " goes with " + f.name("daily"), f.name("until"));
    if (daily && !dates.empty()) refuse(f.name("daily") + " or " + f.name("dates") + ", not both", f.name("dates"));
    std::string localTime = e.wakeAt.substr(11);
    if (f.has("series")) {
        if (daily || !dates.empty()) refuse(f.name("series") + " changes a recurring call; it takes no " + f.name(daily ? "daily" : "dates"), f.name("series"));
        WakeUpSeries series = activeSeries(store, f, room);
        int64_t id = changeSeries(store, series.id, localTime, e.commandId);
        if (id == 0) refuse("no day of the recurring wake-up call " + std::to_string(series.id) + " is left", f.name("series"));
        return id;
    }
    if (!daily && dates.empty()) return 0;
    std::string day = e.wakeAt.substr(0, 10);
    if (!until.empty() && until < day) refuse(f.name("until") + " " + until + " is before the first call", f.name("until"));
    WakeUpSeries series;
    series.room = room;
    series.localTime = localTime;
    if (std::vector<Guest> here = store.guestsInRoom(room); here.size() == 1) series.guestId = here.front().guestId;
    if (daily) {
        series.dates = "daily:" + day + (until.empty() ? "" : ":" + until);
    } else {
        dates.push_back(day);
        std::sort(dates.begin(), dates.end());
        dates.erase(std::unique(dates.begin(), dates.end()), dates.end());
        for (const std::string &d : dates) series.dates += (series.dates.empty() ? "" : ",") + d;
    }
    int64_t id = createSeries(store, series, e);
    if (id == 0) refuse("no day of the recurring wake-up call is still to come", f.name("at"));
    return id;
}

}  // namespace

int64_t queueHotelEvent(Store &store, const Json &body, FieldNaming naming, const std::string &prefix, const std::string &commandId) {
    if (!body.is_object()) refuse((prefix.empty() ? std::string("the event") : prefix.substr(0, prefix.size() - 1)) + " must be an object", prefix);
    Fields f(body, naming, prefix);
    if (!body.contains("kind") || !body["kind"].is_string()) refuse(f.name("kind") + " is required: one of check-in, check-out, move, "
                                                                    "guest-data, wakeup-set, wakeup-cancel, class, dnd, lamp, voicemail, "
                                                                    "message-send, message-delete", f.name("kind"));
    std::string kindName = body["kind"].get<std::string>();
    const Kind *kind = nullptr;
    for (const Kind &k : kKinds)
        if (kindName == k.name) kind = &k;
    if (kind == nullptr) refuse("'" + kindName + "' is no event kind", f.name("kind"));
    for (auto it = body.begin(); it != body.end(); ++it)
        if (it.key() != "kind" && kind->fields.count(it.key()) == 0) refuse(it.key() + " is no field of " + kindName, f.name(it.key()));
    for (const std::string &r : kind->required)
        if (!f.has(r)) refuse(f.name(r) + " is required for " + kindName, f.name(r));

    std::string room = f.text("room");
    require(checkRoom(room, f.name("room")), f.name("room"));
    std::string code = kind->code;
    Event e;
    e.code = code;
    e.room = room;
    e.commandId = commandId;  // a recurring call's first order carries it too
    if (code == "76") {
        Guest g;
        g.guestNumber = canonicalNumber(f, "guest_number");
        int64_t account = f.id("account");
        f.checkTexts({"first", "last", "title", "language", "origin"});
        require(checkGuestData(room, g.guestNumber, f.text("first"), f.text("last"), f.text("title"), f.text("language"), f.text("origin")),
                f.name("first"));
        g.guestId = f.id("guest_id");
        if (g.guestId == 0) g.guestId = store.nextGuestId();
        if (!fitsDriverInteger(g.guestId)) refuse("no guest id is free below " + std::to_string(kMaxDriverInteger) + "; name one with " + f.name("guest_id"), f.name("guest_id"));
        if (auto existing = store.guestById(g.guestId); existing && existing->inHouse)
            refuse("guest " + std::to_string(g.guestId) + " is already in room " + existing->room, f.name("guest_id"));
        g.share = f.flag("share");
        if (std::vector<Guest> here = store.guestsInRoom(room); !here.empty() && !g.share)
            refuse("room " + room + " is taken by " + here.front().firstName + " " + here.front().lastName + " (guest id " +
                       std::to_string(here.front().guestId) + "); check in with " + f.name("share") + " to share it",
                   f.name("room"));
        g.room = room;
        g.firstName = f.text("first");
        g.lastName = f.text("last");
        g.title = f.text("title");
        g.language = f.text("language");
        g.origin = f.text("origin");
        g.account = account != 0 ? account : std::stoll(g.guestNumber);
        if (!fitsDriverInteger(g.account)) refuse("guest number 0 needs an " + f.name("account"), f.name("account"));
        store.saveGuest(g);
        e.guestId = g.guestId;
        e.share = g.share;
    } else if (code == "77") {
        Guest g = guestOfRoom(store, f, room);
        g.inHouse = false;
        store.saveGuest(g);
        e.guestId = g.guestId;
        e.share = g.share;
    } else if (code == "51") {
        Guest g = guestOfRoom(store, f, room);
        std::string to = f.text("to");
        require(checkRoom(to, f.name("to")), f.name("to"));
        if (to == g.room) refuse(f.name("to") + " must name another room", f.name("to"));
        e.room = to;
        e.oldRoom = g.room;
        e.guestId = g.guestId;
        e.share = f.flag("share");
        e.oldShare = g.share;
        g.room = to;
        g.share = e.share;
        store.saveGuest(g);
    } else if (code == "52") {
        Guest g = guestOfRoom(store, f, room);
        f.checkTexts({"first", "last", "title", "language", "origin"});
        for (auto [field, target] : {std::pair{"first", &g.firstName}, {"last", &g.lastName}, {"title", &g.title},
                                     {"language", &g.language}, {"origin", &g.origin}})
            if (f.has(field)) *target = f.text(field);
        if (f.has("guest_number")) g.guestNumber = canonicalNumber(f, "guest_number");
        require(checkGuestData(g.room, g.guestNumber, g.firstName, g.lastName, g.title, g.language, g.origin), f.name("first"));
        store.saveGuest(g);
        e.guestId = g.guestId;
    } else if (code == "64") {
        auto value = parseDateTime(f.text("at"));
        if (!value) refuse("'" + f.text("at") + "' is no date and time of the form YYYY-MM-DD HH:MM", f.name("at"));
        e.wakeAt = dateTimeText(*value);
        // A local time that the start of summer time skips that night: refused with the reason, or moved when asked.
        if (auto local = hotelZone().resolve(e.wakeAt); local && local->kind == TimeZone::Local::kSkipped) {
            if (!f.flag("move_if_skipped"))
                refuse(hotelZone().skippedReason(e.wakeAt, *local) + "; to ring at " + local->firstValid.substr(11, 5) + " instead, set " +
                           f.name("move_if_skipped") + (naming == FieldNaming::kApi ? " true" : ""),
                       f.name("at"));
            e.wakeAt = local->firstValid;
        }
        if (std::string why = wakeUpInPast(e.wakeAt, store.wallNow(), f.flag("ring_now"), naming, prefix); !why.empty())
            refuse(why, f.name("at"));
        // The call's own follow-up policy, within the bounds of the settings that stand for it.
        for (auto [field, low, high, target] : {std::tuple{"follow_ups", 0, kMaxFollowUps, &e.followUps},
                                                {"follow_up_minutes", 1, kMaxFollowUpMinutes, &e.followUpMinutes}}) {
            if (!f.has(field)) continue;
            int64_t value = -1;
            std::string text = f.text(field);
            if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 4 ||
                (value = std::stoll(text)) < low || value > high)
                refuse(f.name(field) + " must be a whole number from " + std::to_string(low) + " to " + std::to_string(high), f.name(field));
            *target = static_cast<int>(value);
        }
        if (int64_t recurring = recurringCall(store, f, e, room)) return recurring;
    } else if (code == "65") {
        if (f.has("series")) {
            auto series = activeSeries(store, f, room);
            store.database().cached("UPDATE wakeup_series SET state = 'cancelled' WHERE id = ?")->bind(1, series.id).run();
            e.seriesId = series.id;
        } else {
            // The room's call cancelled: the recurring ones of the room with it, or the next day would order it again.
            store.database().cached("UPDATE wakeup_series SET state = 'cancelled' WHERE room = ? AND state = 'active'")->bind(1, room).run();
        }
    } else if (code == "63") {
        require(checkClassOfService(f.text("status"), f.name("status")), f.name("status"));
        e.lineStatus = f.text("status");
    } else if (code == "53" || code == "54" || code == "57") {
        std::string state = f.text("state");
        if (state != "on" && state != "off") refuse(f.name("state") + " is on or off, not '" + state + "'", f.name("state"));
        Guest g = guestOfRoom(store, f, room);
        e.guestId = g.guestId;
        e.switchOn = state == "on";
    } else if (code == "55") {
        Guest g = guestOfRoom(store, f, room);
        std::string text = f.text("text");
        require(checkText(text, f.name("text")), f.name("text"));
        require(checkTextMessage(g.room, g.guestNumber, text), f.name("text"));
        e.guestId = g.guestId;
        e.messageId = std::to_string(store.addTextMessage(g.room, g.guestId, text));
    } else if (code == "56") {
        int64_t messageId = f.id("id");
        if (!store.textMessage(messageId)) refuse("there is no message " + std::to_string(messageId), f.name("id"));
        Guest g = guestOfRoom(store, f, room);
        store.markTextMessageDeleted(messageId);
        e.guestId = g.guestId;
        e.messageId = std::to_string(messageId);
    }
    int64_t id = store.queueEvent(e);
    // After the event itself, so that the exchange knows of the check-out or the move before the calls follow.
    if (code == "77") endSeriesOfGuest(store, room, e.guestId);
    if (code == "51") moveSeries(store, e.guestId, e.oldRoom, e.room);
    return id;
}

std::string wakeUpInPast(const std::string &wakeAt, time_t now, bool ringNow, FieldNaming naming, const std::string &prefix) {
    // A time already past is mostly a typing slip (a wrong day or year), and the exchange would ring at once:
    // only on request; a few minutes behind still pass, for a client whose clock runs a little ahead.
    if (ringNow || wakeAt >= localTimeTextAt(now - kWakeUpGraceSeconds)) return {};
    Fields f(Json::object(), naming, prefix);
    return f.name("at") + " " + wakeAt.substr(0, 16) + " is in the past (now " + localTimeTextAt(now).substr(0, 16) +
           "); to ring at once anyway, set " + f.name("ring_now") + (naming == FieldNaming::kApi ? " true" : "");
}

std::string eventKind(const std::string &code) {
    for (const Kind &k : kKinds)
        if (code == k.code) return k.name;
    return "unknown";
}

}  // namespace roomlink::host
