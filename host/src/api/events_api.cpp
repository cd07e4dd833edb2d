// POST /v1/events, POST /v1/events:batch, GET /v1/events/{id}, GET /v1/events: the hotel's events, in the kinds and
// fields of the event commands, checked by the same validation functions.
#include <cstdint>
#include <cstdio>
#include <regex>
#include <set>

#include "api/server.h"
#include "codepage.h"
#include "clock.h"
#include "cli/views.h"
#include "hotel_events.h"
#include "store/operator_view.h"
#include "validation.h"

namespace roomlink::host {
namespace {

constexpr size_t kMaxBatch = 1000;
constexpr int kMaxListed = 1000;

Json eventJson(const Event &e) {
    Json j = {{"id", e.id}, {"kind", eventKind(e.code)}, {"code", e.code}, {"room", e.room}};
    if (!e.oldRoom.empty()) j["old_room"] = e.oldRoom;
    if (e.guestId != 0) j["guest_id"] = e.guestId;
    // A row written by hand or by an older host may hold a message id that is no number: shown as stored.
    if (int64_t number = 0; !e.messageId.empty())
        j["message_id"] = parseDriverInteger(e.messageId, 0, "message_id", number).empty() ? Json(number) : Json(e.messageId);
    if (!e.wakeAt.empty()) j["wake_at"] = e.wakeAt;
    j["state"] = e.state;
    j["attempts"] = e.attempts;
    j["request"] = e.request;
    j["confirmation"] = e.confirmation;
    j["fail_code"] = e.failCode;
    j["queued_at"] = e.queuedAt;
    j["completed_at"] = e.completedAt;
    j["dismissed"] = isDismissed(e);
    return j;
}

// The queue as a person reads it: with the guest's name where the guest is still known.
Json queuedEventJson(Store &store, const Event &e) {
    Json j = eventJson(e);
    if (e.guestId != 0)
        if (auto g = store.guestById(e.guestId)) j["guest_name"] = (g->title.empty() ? "" : g->title + " ") + g->firstName + " " + g->lastName;
    return j;
}

// An action on an event takes no fields, but comes as JSON like every write (a form of another site cannot send it).
bool actionBody(const httplib::Request &req, httplib::Response &res) {
    Json ignored;
    if (!req.body.empty()) return readJsonBody(req, res, ignored);
    std::string type = req.get_header_value("Content-Type");
    std::string media = type.substr(0, type.find(';'));
    while (!media.empty() && media.back() == ' ') media.pop_back();
    if (media == "application/json") return true;
    sendProblem(res, 415, "send the request as application/json, not '" + type + "'");
    return false;
}

// POST /v1/events/{id}:retry and :dismiss.
void changeEvent(ApiContext &context, const httplib::Request &req, httplib::Response &res, bool retry) {
    if (!actionBody(req, res)) return;
    int64_t id = std::stoll(req.matches[1].str());
    EventChange change = EventChange::kUnknown;
    withStore(context, res, [&](Store &store) {
        change = retry ? retryEvent(store, id) : dismissEvent(store, id);
        if (change == EventChange::kUnknown) return sendProblem(res, 404, "there is no event " + std::to_string(id));
        auto e = store.event(id);
        if (change == EventChange::kNotAllowed)
            return sendProblem(res, 409,
                               "event " + std::to_string(id) + " is " + (e ? e->state : "gone") +
                                   (retry ? ": only a finished event is queued again" : ": only a rejected, failed or unconfirmed event is dismissed"));
        if (!e) return sendProblem(res, 404, "there is no event " + std::to_string(id));
        sendJson(res, retry ? 202 : 200, eventJson(*e));
    });
    if (retry && change == EventChange::kChanged && context.eventQueued) context.eventQueued();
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

// The texts of a request that reach the exchange with characters it cannot show: each becomes '?' on the wire.
void addReplacementWarnings(const Json &event, const std::string &prefix, Json &warnings) {
    for (const auto &[name, value] : event.items()) {
        if (!value.is_string()) continue;
        int replaced = utf8ToWindows1250(value.get_ref<const std::string &>()).replaced;
        if (replaced == 0) continue;
        warnings.push_back({{"field", prefix + name},
                            {"replaced", replaced},
                            {"detail", std::to_string(replaced) + " character(s) with no Windows-1250 form go to the exchange as '?'"}});
    }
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
    std::function<void(Store &)> work = [&](Store &store) {
        std::vector<int64_t> ids;
        bool replayed = false;
        try {
            Transaction t(store.database());
            if (!key.empty()) {
                Statement s = store.database().prepare("SELECT fingerprint, event_ids FROM api_requests WHERE key = ?");
                s.bind(1, key);
                if (s.step()) {
                    if (s.text(0) != fingerprint(req))
                        throw EventRefusal(409, "the Idempotency-Key '" + key + "' came with another request before", "Idempotency-Key");
                    ids = parseIdList(s.text(1));
                    replayed = true;
                }
            }
            if (!replayed) {
                if (batch)
                    for (size_t i = 0; i < items->size(); ++i) ids.push_back(queueHotelEvent(store, (*items)[i], FieldNaming::kApi, "events[" + std::to_string(i) + "]."));
                else
                    ids.push_back(queueHotelEvent(store, body, FieldNaming::kApi));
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
        } catch (const EventRefusal &r) {
            sendProblem(res, r.status, r.what(), r.field);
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
        Json warnings = Json::array();
        if (batch)
            for (size_t i = 0; i < items->size(); ++i) addReplacementWarnings((*items)[i], "events[" + std::to_string(i) + "].", warnings);
        else
            addReplacementWarnings(body, "", warnings);
        if (batch) {
            Json answer{{"events", list}};
            if (!warnings.empty()) answer["warnings"] = warnings;
            sendJson(res, status, answer);
        } else {
            if (!list.empty()) res.set_header("Location", "/v1/events/" + std::to_string(ids.front()));
            Json answer = list.empty() ? Json::object() : list.front();
            if (!warnings.empty()) answer["warnings"] = warnings;
            sendJson(res, status, answer);
        }
    };
    std::string failed;
    bool shared = false;
    try {
        shared = context.writes.run(context.stores, work, failed);
    } catch (const DatabaseError &e) {
        failed = e.what();
    }
    if (!shared) {
        // Nothing of it was kept: what the work answered is void.
        committed = false;
        res = httplib::Response();
        res.set_header("Retry-After", "1");
        sendProblem(res, 503, failed);
    }
    if (committed && context.eventQueued) context.eventQueued();
}

}  // namespace

void addEventRoutes(Router &server, ApiContext &context) {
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
    addRoute(
        server, context, "POST", "/v1/events/{id}:retry",
        [&context](const httplib::Request &req, httplib::Response &res) { changeEvent(context, req, res, true); }, R"(/v1/events/(\d{1,18}):retry)");
    addRoute(
        server, context, "POST", "/v1/events/{id}:dismiss",
        [&context](const httplib::Request &req, httplib::Response &res) { changeEvent(context, req, res, false); },
        R"(/v1/events/(\d{1,18}):dismiss)");
    // What waits, what failed and was not yet dismissed, and the latest confirmed: the queue of the operator's page.
    addRoute(server, context, "GET", "/v1/queue", [&context](const httplib::Request &req, httplib::Response &res) {
        int64_t limit = 200, confirmed = 5;
        if (req.has_param("limit") && !parseDriverInteger(req.get_param_value("limit"), 1, "limit", limit).empty()) limit = -1;
        if (limit < 1 || limit > kMaxListed) return sendProblem(res, 400, "limit is from 1 to " + std::to_string(kMaxListed), "limit");
        if (req.has_param("confirmed") && !parseDriverInteger(req.get_param_value("confirmed"), 0, "confirmed", confirmed).empty()) confirmed = -1;
        if (confirmed < 0 || confirmed > 100) return sendProblem(res, 400, "confirmed is from 0 to 100", "confirmed");
        withStore(context, res, [&](Store &store) {
            QueueView view = readQueueView(store, limit, confirmed);
            auto list = [&](const std::vector<Event> &events) {
                Json out = Json::array();
                for (const Event &e : events) out.push_back(queuedEventJson(store, e));
                return out;
            };
            sendJson(res, 200,
                     Json{{"waiting_count", view.waitingCount},
                          {"failed_count", view.failedCount},
                          {"waiting", list(view.waiting)},
                          {"failed", list(view.failed)},
                          {"confirmed", list(view.confirmed)}});
        });
    });
    // A day's postings as the database sums them, with the feed's cursor they were read at.
    addRoute(server, context, "GET", "/v1/postings/summary", [&context](const httplib::Request &req, httplib::Response &res) {
        std::string date = req.has_param("date") ? req.get_param_value("date") : localTimeText().substr(0, 10);
        static const std::regex kDate(R"(\d{4}-\d{2}-\d{2})");
        if (!std::regex_match(date, kDate)) return sendProblem(res, 400, "date is YYYY-MM-DD", "date");
        withStore(context, res, [&](Store &store) {
            DayTotals t = readDayTotals(store, date);
            sendJson(res, 200,
                     Json{{"date", date},
                          {"cursor", t.cursor},
                          {"charges", {{"count", t.charges}, {"total", jsonAmount(static_cast<double>(t.totalCents) / 100.0)},
                                       {"without_amount", t.chargesWithoutAmount}}},
                          {"wakeups", {{"count", t.wakeUps}}},
                          {"room_status", {{"count", t.roomStatuses}}}});
        });
    });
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
            Json list = Json::array();
            for (const Event &e : store.eventsAfter(after, state, room, limit)) list.push_back(eventJson(e));
            sendJson(res, 200, Json{{"events", list}});
        });
    });
}

}  // namespace roomlink::host
