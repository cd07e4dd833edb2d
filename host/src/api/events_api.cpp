// POST /v1/events, POST /v1/events:batch, GET /v1/events/{id}, GET /v1/events: the hotel's events, in the kinds and
// fields of the event commands, checked by the same validation functions.
#include <cstdint>
#include <cstdio>
#include <set>

#include "api/server.h"
#include "clock.h"
#include "validation.h"

namespace roomlink::host {
namespace {

constexpr size_t kMaxBatch = 1000;
constexpr int kMaxListed = 1000;

// A request the API refuses: the status, why, and the field at fault.
struct Refusal {
    int status;
    std::string detail, field;
};

[[noreturn]] void refuse(const std::string &detail, const std::string &field = {}, int status = 400) { throw Refusal{status, detail, field}; }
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
    {"wakeup-set", "64", {"room", "at"}, {"room", "at"}},
    {"wakeup-cancel", "65", {"room"}, {"room"}},
    {"class", "63", {"room", "status"}, {"room", "status"}},
    {"dnd", "53", {"room", "guest_id", "state"}, {"room", "state"}},
    {"lamp", "54", {"room", "guest_id", "state"}, {"room", "state"}},
    {"voicemail", "57", {"room", "guest_id", "state"}, {"room", "state"}},
    {"message-send", "55", {"room", "text", "guest_id"}, {"room", "text"}},
    {"message-delete", "56", {"room", "id"}, {"room", "id"}},
};

std::string kindOfCode(const std::string &code) {
    for (const Kind &k : kKinds)
        if (code == k.code) return k.name;
    return "unknown";
}

// A field as text: a JSON string as it is, a whole number in digits; anything else is refused.
class Fields {
public:
    Fields(const Json &body, std::string prefix) : body_(body), prefix_(std::move(prefix)) {}
    std::string name(const std::string &field) const { return prefix_ + field; }
    bool has(const std::string &field) const { return body_.contains(field) && !body_[field].is_null(); }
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
    if (here.size() > 1) refuse("room " + room + " is shared; name the guest with guest_id", f.name("guest_id"));
    return here.front();
}

std::string canonicalNumber(const Fields &f, const std::string &field) {
    int64_t value = 0;
    require(parseDriverInteger(f.text(field), 0, f.name(field), value), f.name(field));
    return std::to_string(value);
}

// Checks one event and records it (its guest data too) in the open transaction; returns the event's id.
int64_t queueOne(Store &store, const Json &body, const std::string &prefix) {
    if (!body.is_object()) refuse((prefix.empty() ? std::string("the event") : prefix.substr(0, prefix.size() - 1)) + " must be an object", prefix);
    Fields f(body, prefix);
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
    if (code == "76") {
        Guest g;
        g.guestNumber = canonicalNumber(f, "guest_number");
        int64_t account = f.id("account");
        f.checkTexts({"first", "last", "title", "language", "origin"});
        require(checkGuestData(room, g.guestNumber, f.text("first"), f.text("last"), f.text("title"), f.text("language"), f.text("origin")),
                f.name("first"));
        g.guestId = f.id("guest_id");
        if (g.guestId == 0) g.guestId = store.nextGuestId();
        if (!fitsDriverInteger(g.guestId)) refuse("no guest id is free below " + std::to_string(kMaxDriverInteger) + "; name one", f.name("guest_id"));
        if (auto existing = store.guestById(g.guestId); existing && existing->inHouse)
            refuse("guest " + std::to_string(g.guestId) + " is already in room " + existing->room, f.name("guest_id"));
        g.share = f.flag("share");
        if (std::vector<Guest> here = store.guestsInRoom(room); !here.empty() && !g.share)
            refuse("room " + room + " is taken by " + here.front().firstName + " " + here.front().lastName + " (guest id " +
                       std::to_string(here.front().guestId) + "); check in with share to share it",
                   f.name("room"));
        g.room = room;
        g.firstName = f.text("first");
        g.lastName = f.text("last");
        g.title = f.text("title");
        g.language = f.text("language");
        g.origin = f.text("origin");
        g.account = account != 0 ? account : std::stoll(g.guestNumber);
        if (!fitsDriverInteger(g.account)) refuse("guest number 0 needs an account", f.name("account"));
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
    } else if (code == "65") {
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
    return store.queueEvent(e);
}

Json eventJson(const Event &e) {
    Json j = {{"id", e.id}, {"kind", kindOfCode(e.code)}, {"code", e.code}, {"room", e.room}};
    if (!e.oldRoom.empty()) j["old_room"] = e.oldRoom;
    if (e.guestId != 0) j["guest_id"] = e.guestId;
    if (!e.messageId.empty()) j["message_id"] = std::stoll(e.messageId);
    if (!e.wakeAt.empty()) j["wake_at"] = e.wakeAt;
    j["state"] = e.state;
    j["attempts"] = e.attempts;
    j["request"] = e.request;
    j["confirmation"] = e.confirmation;
    j["fail_code"] = e.failCode;
    j["queued_at"] = e.queuedAt;
    j["completed_at"] = e.completedAt;
    return j;
}

// FNV-1a over what makes a request the same request: a key reused for another one is a conflict.
std::string fingerprint(const httplib::Request &req) {
    uint64_t h = 1469598103934665603ull;
    for (const std::string *part : {&req.method, &req.path, &req.body}) {
        for (unsigned char c : *part) h = (h ^ c) * 1099511628211ull;
        h = (h ^ 0xFFu) * 1099511628211ull;
    }
    char buffer[20];
    snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(h));
    return buffer;
}

std::string idList(const std::vector<int64_t> &ids) {
    std::string out;
    for (int64_t id : ids) {
        if (!out.empty()) out += ',';
        out += std::to_string(id);
    }
    return out;
}

std::vector<int64_t> parseIdList(const std::string &text) {
    std::vector<int64_t> out;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(std::stoll(text.substr(start, end - start)));
        start = end + 1;
    }
    return out;
}

// Queues one event or a batch in one transaction, or answers the first request again for a key seen before.
void postEvents(ApiContext &context, const httplib::Request &req, httplib::Response &res, bool batch) {
    Json body;
    if (!readJsonBody(req, res, body, batch ? kMaxBatchBody : kMaxBody)) return;
    std::string key = req.get_header_value("Idempotency-Key");
    if (req.has_header("Idempotency-Key") && (key.empty() || key.size() > 200 || key.find_first_of("\r\n") != std::string::npos)) {
        sendProblem(res, 400, "an Idempotency-Key is 1 to 200 characters", "Idempotency-Key");
        return;
    }
    const Json *items = &body;
    if (batch) {
        if (!body.contains("events") || !body["events"].is_array()) return sendProblem(res, 400, "events must be an array", "events");
        items = &body["events"];
        if (items->empty() || items->size() > kMaxBatch)
            return sendProblem(res, 400, "a batch holds 1 to " + std::to_string(kMaxBatch) + " events, not " + std::to_string(items->size()), "events");
    }
    bool committed = false;
    withStore(context, res, [&](Store &store) {
        std::vector<int64_t> ids;
        bool replayed = false;
        try {
            Transaction t(store.database());
            if (!key.empty()) {
                Statement s = store.database().prepare("SELECT fingerprint, event_ids FROM api_requests WHERE key = ?");
                s.bind(1, key);
                if (s.step()) {
                    if (s.text(0) != fingerprint(req))
                        refuse("the Idempotency-Key '" + key + "' came with another request before", "Idempotency-Key", 409);
                    ids = parseIdList(s.text(1));
                    replayed = true;
                }
            }
            if (!replayed) {
                if (batch)
                    for (size_t i = 0; i < items->size(); ++i) ids.push_back(queueOne(store, (*items)[i], "events[" + std::to_string(i) + "]."));
                else
                    ids.push_back(queueOne(store, body, ""));
                if (!key.empty())
                    store.database()
                        .prepare("INSERT INTO api_requests(key, fingerprint, event_ids, created_at) VALUES (?, ?, ?, ?)")
                        .bind(1, key)
                        .bind(2, fingerprint(req))
                        .bind(3, idList(ids))
                        .bind(4, localTimeText())
                        .run();
                t.commit();
                committed = true;
            }
        } catch (const Refusal &r) {
            sendProblem(res, r.status, r.detail, r.field);
            return;
        } catch (const std::invalid_argument &e) {
            // The store's own range check (ids and accounts the driver carries in 32 bits).
            sendProblem(res, 400, e.what());
            return;
        }
        Json list = Json::array();
        for (int64_t id : ids)
            if (auto e = store.event(id)) list.push_back(eventJson(*e));
        if (replayed) res.set_header("Idempotent-Replayed", "true");
        int status = replayed ? 200 : 201;
        if (batch) {
            sendJson(res, status, Json{{"events", list}});
        } else {
            if (!list.empty()) res.set_header("Location", "/v1/events/" + std::to_string(ids.front()));
            sendJson(res, status, list.empty() ? Json::object() : list.front());
        }
    });
    if (committed && context.eventQueued) context.eventQueued();
}

}  // namespace

void addEventRoutes(httplib::Server &server, ApiContext &context) {
    addRoute(server, context, "POST", "/v1/events", [&context](const httplib::Request &req, httplib::Response &res) { postEvents(context, req, res, false); });
    addRoute(server, context, "POST", "/v1/events:batch", [&context](const httplib::Request &req, httplib::Response &res) { postEvents(context, req, res, true); });
    addRoute(
        server, context, "GET", "/v1/events/{id}",
        [&context](const httplib::Request &req, httplib::Response &res) {
            int64_t id = std::stoll(req.matches[1].str());
            withStore(context, res, [&](Store &store) {
                auto e = store.event(id);
                if (!e) return sendProblem(res, 404, "there is no event " + std::to_string(id));
                sendJson(res, 200, eventJson(*e));
            });
        },
        R"(/v1/events/(\d{1,18}))");
    addRoute(server, context, "GET", "/v1/events", [&context](const httplib::Request &req, httplib::Response &res) {
        static const std::set<std::string> kStates = {"pending", "in-flight", "done", "failed", "rejected", "unconfirmed"};
        std::string state = req.get_param_value("state"), room = req.get_param_value("room");
        if (!state.empty() && kStates.count(state) == 0)
            return sendProblem(res, 400, "state is one of pending, in-flight, done, failed, rejected, unconfirmed", "state");
        if (!room.empty()) {
            if (std::string why = checkRoom(room, "room"); !why.empty()) return sendProblem(res, 400, why, "room");
        }
        int64_t limit = 100, after = 0;
        if (req.has_param("limit") && !parseDriverInteger(req.get_param_value("limit"), 1, "limit", limit).empty()) limit = -1;
        if (limit < 1 || limit > kMaxListed) return sendProblem(res, 400, "limit is from 1 to " + std::to_string(kMaxListed), "limit");
        if (req.has_param("after")) {
            if (std::string why = parseDriverInteger(req.get_param_value("after"), 0, "after", after); !why.empty())
                return sendProblem(res, 400, why, "after");
        }
        withStore(context, res, [&](Store &store) {
            Statement s = store.database().prepare(
                "SELECT id FROM events WHERE id > ? AND (? = '' OR state = ?) AND (? = '' OR room = ?) ORDER BY id LIMIT ?");
            s.bind(1, after).bind(2, state).bind(3, state).bind(4, room).bind(5, room).bind(6, limit);
            std::vector<int64_t> ids;
            while (s.step()) ids.push_back(s.integer(0));
            Json list = Json::array();
            for (int64_t id : ids)
                if (auto e = store.event(id)) list.push_back(eventJson(*e));
            sendJson(res, 200, Json{{"events", list}});
        });
    });
}

}  // namespace roomlink::host
