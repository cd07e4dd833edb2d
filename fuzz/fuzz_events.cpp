// Fuzz target of the hotel's events as the HTTP API takes them: a JSON body through the event module, on a small
// store of guests (one room with one guest, a shared room, a guest who left, a message sent). Each body is then
// given again as the command line would build it from the same values (strings for everything, the texts it always
// sends, the optional ids only when given), and the two must queue the same event and guest record, or be refused
// with the same status at the same field. Every input runs in a transaction that is rolled back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "hotel_events.h"
#include "store/store.h"
#include "validation.h"

namespace {

using namespace roomlink::host;
using Json = nlohmann::ordered_json;

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

Store &store() {
    static Store *s = [] {
        char folder[] = "/dev/shm/roomlink-fuzz-events-XXXXXX";
        char fallback[] = "/tmp/roomlink-fuzz-events-XXXXXX";
        const char *made = mkdtemp(folder);
        if (made == nullptr) made = mkdtemp(fallback);
        if (made == nullptr) std::abort();
        auto *opened = new Store(std::string(made) + "/roomlink.db");
        auto guest = [&](int64_t id, const char *room, const char *number, bool share, bool inHouse) {
            Guest g;
            g.guestId = id;
            g.room = room;
            g.guestNumber = number;
            g.firstName = "Đurđa";
            g.lastName = "Žagar";
            g.language = "HR";
            g.account = id + 1000;
            g.share = share;
            g.inHouse = inHouse;
            opened->saveGuest(g);
        };
        guest(1, "101", "1733", false, true);
        guest(2, "102", "1734", true, true);
        guest(3, "102", "1735", true, true);
        guest(4, "103", "1736", false, false);
        opened->addTextMessage("101", 1, "Dobro došli");
        return opened;
    }();
    return *s;
}

struct Outcome {
    bool queued = false;
    int status = 0;
    std::string field;
    Event event;
    std::optional<Guest> guest;
    std::optional<std::string> message;
};

Outcome queue(const Json &body, FieldNaming naming) {
    Store &s = store();
    Transaction t(s.database());
    Outcome o;
    try {
        int64_t id = queueHotelEvent(s, body, naming);
        o.queued = true;
        o.event = *s.event(id);
        if (o.event.guestId != 0) o.guest = s.guestById(o.event.guestId);
        if (!o.event.messageId.empty()) o.message = s.textMessage(std::stoll(o.event.messageId));
    } catch (const EventRefusal &r) {
        o.status = r.status;
        o.field = r.field;
    }
    return o;
}

// The option that stands for an API field: "guest_id" is "--guest-id".
std::string optionName(std::string field) {
    for (char &c : field)
        if (c == '_') c = '-';
    return "--" + field;
}

// The value as the command line would hold it, or nothing when it cannot spell it.
std::optional<Json> asOption(const Json &v, bool flag) {
    if (flag) return v.is_boolean() ? std::optional<Json>(v) : std::nullopt;
    if (v.is_string()) return v;
    if (v.is_number_unsigned()) return Json(std::to_string(v.get<uint64_t>()));
    if (v.is_number_integer()) return Json(std::to_string(v.get<int64_t>()));
    return std::nullopt;
}

// The request the command line builds for the body's kind, or nothing when it cannot say the same.
std::optional<Json> asCommandLine(const Json &body) {
    const std::string kind = body["kind"].get<std::string>();
    Json r = {{"kind", kind}};
    for (auto it = body.begin(); it != body.end(); ++it) {
        if (it.key() == "kind") continue;
        // Null is absent to the module either way; kept, so that an unknown field is refused alike.
        if (it.value().is_null()) {
            r[it.key()] = nullptr;
            continue;
        }
        auto v = asOption(it.value(), it.key() == "share");
        if (!v) return std::nullopt;
        // An empty id is no id to the command line.
        if ((it.key() == "guest_id" || it.key() == "account") && v->get<std::string>().empty()) return std::nullopt;
        r[it.key()] = *v;
    }
    // What it always sends: the check-in's texts and share, the move's share.
    if (kind == "check-in")
        for (const char *text : {"first", "last", "title", "language", "origin"})
            if (!r.contains(text)) r[text] = "";
    if ((kind == "check-in" || kind == "move") && !r.contains("share")) r["share"] = false;
    return r;
}

bool sameEvent(const Event &a, const Event &b) {
    return a.code == b.code && a.room == b.room && a.oldRoom == b.oldRoom && a.guestId == b.guestId && a.share == b.share &&
           a.oldShare == b.oldShare && a.switchOn == b.switchOn && a.lineStatus == b.lineStatus && a.messageId == b.messageId &&
           a.wakeAt == b.wakeAt && a.state == b.state;
}

bool sameGuest(const std::optional<Guest> &a, const std::optional<Guest> &b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return a->guestId == b->guestId && a->room == b->room && a->guestNumber == b->guestNumber && a->firstName == b->firstName &&
           a->lastName == b->lastName && a->title == b->title && a->language == b->language && a->origin == b->origin &&
           a->account == b->account && a->share == b->share && a->inHouse == b->inHouse;
}

// What a queued event carries can go to the exchange.
void checkQueued(const Outcome &o) {
    check(checkRoom(o.event.room, "room").empty(), "a queued event's room is a room");
    if (!o.event.oldRoom.empty()) check(checkRoom(o.event.oldRoom, "room").empty(), "a queued event's old room is a room");
    if (o.event.guestId != 0) check(fitsDriverInteger(o.event.guestId), "a queued guest id fits the driver");
    if (o.guest) {
        const Guest &g = *o.guest;
        check(checkGuestData(g.room, g.guestNumber, g.firstName, g.lastName, g.title, g.language, g.origin).empty(),
              "a queued guest's data can go to the exchange");
        check(fitsDriverInteger(g.account), "a queued guest's account fits the driver");
    }
    if (o.message) check(checkTextMessage(o.event.room, o.guest ? o.guest->guestNumber : "0", *o.message).empty(), "a queued message fits");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 16 * 1024) return 0;
    Json body = Json::parse(data, data + size, nullptr, false);
    if (body.is_discarded()) return 0;
    Outcome api = queue(body, FieldNaming::kApi);
    if (api.queued) checkQueued(api);
    else check(api.status >= 400 && api.status < 500, "a refusal is the client's fault");
    if (!body.is_object() || !body.contains("kind") || !body["kind"].is_string()) return 0;
    auto request = asCommandLine(body);
    if (!request) {
        check(!api.queued, "a value the command line cannot spell is refused");
        return 0;
    }
    Outcome cli = queue(*request, FieldNaming::kOptions);
    check(api.queued == cli.queued, "the API and the command line queue the same bodies");
    if (api.queued) {
        check(sameEvent(api.event, cli.event), "the API and the command line queue the same event");
        check(sameGuest(api.guest, cli.guest), "the API and the command line record the same guest");
        check(api.message == cli.message, "the API and the command line send the same message");
    } else {
        check(api.status == cli.status, "the same status for the same refusal");
        check(optionName(api.field) == cli.field, "the API and the command line refuse at the same field");
    }
    return 0;
}
