#include "api.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>

#include "fabric/command.h"
#include "http/front.h"
#include "http/problems.h"

namespace roomlink::gateway {
namespace {

namespace http = roomlink::host::http;
using Json = nlohmann::ordered_json;
using Query = std::map<std::string, std::string>;

constexpr const char *kPostings = "ROOMLINK_POSTINGS";
constexpr const char *kEvents = "ROOMLINK_EVENTS";
constexpr const char *kHealth = "ROOMLINK_HEALTH";
constexpr const char *kCommands = "ROOMLINK_COMMANDS";

constexpr http::ProblemKind kUnavailable{503, "unavailable", "The chain's fabric cannot be reached now"};

http::Answer problem(int status, const std::string &detail, const std::string &field = {}) {
    const http::ProblemKind *kind = &http::problemKind(status, kUnavailable);
    Json body = {{"type", std::string("urn:roomlink:problem:") + kind->type}, {"title", kind->title}, {"status", status}};
    if (!detail.empty()) body["detail"] = detail;
    if (!field.empty()) body["field"] = field;
    http::Answer a;
    a.status = status;
    a.headers.emplace_back("Content-Type", "application/problem+json");
    a.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (status == 503) a.headers.emplace_back("Retry-After", "1");
    return a;
}

http::Answer json(int status, const Json &body) {
    http::Answer a;
    a.status = status;
    a.headers.emplace_back("Content-Type", "application/json");
    a.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    return a;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX decoded (and '+' as a space in a query); false for a broken escape.
bool decode(std::string_view in, bool query, std::string &out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%') {
            if (i + 2 >= in.size()) return false;
            int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += query && in[i] == '+' ? ' ' : in[i];
        }
    }
    return true;
}

std::string encodeSegment(const std::string &in) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : in) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
        else out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
    return out;
}

// Compares in time that depends only on the expected secret's length.
bool sameSecret(std::string_view given, std::string_view expected) {
    unsigned diff = given.size() == expected.size() ? 0u : 1u;
    for (size_t i = 0; i < expected.size(); ++i)
        diff |= static_cast<unsigned char>(expected[i]) ^ static_cast<unsigned char>(i < given.size() ? given[i] : 0);
    return diff == 0;
}

// An id for a request that brings no Idempotency-Key: random, so that no two gateways make the same.
std::string freshId() {
    unsigned char bytes[16] = {};
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? read(fd, bytes, sizeof bytes) : -1;
    if (fd >= 0) close(fd);
    if (n != static_cast<ssize_t>(sizeof bytes)) throw std::runtime_error("no random bytes for a command's id");
    static const char kHex[] = "0123456789abcdef";
    std::string out = "gw-";
    for (unsigned char b : bytes) out += {kHex[b >> 4], kHex[b & 15]};
    return out;
}

// Visible ASCII only: the id travels in a header, a path and the edge's records.
std::string idProblem(const std::string &id, size_t room) {
    if (id.empty() || id.size() > room) return "the Idempotency-Key takes 1 to " + std::to_string(room) + " characters";
    for (unsigned char c : id)
        if (c <= 0x20 || c >= 0x7F) return "the Idempotency-Key takes visible ASCII characters only";
    return {};
}

std::string isoTime(int64_t ns) {
    time_t seconds = static_cast<time_t>(ns / 1000000000);
    struct tm t{};
    gmtime_r(&seconds, &t);
    char buffer[96];
    snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
             static_cast<int>((ns / 1000000) % 1000));
    return buffer;
}

// What each kind of event is and what its fields may be, as the property's API takes them.
enum FieldType { kText, kTextOrNumber, kFlag, kOnOff };
struct FieldRule {
    const char *name;
    FieldType type;
};
constexpr FieldRule kFields[] = {{"kind", kText},         {"room", kTextOrNumber},  {"to", kTextOrNumber},  {"guest_number", kTextOrNumber},
                                 {"guest_id", kTextOrNumber}, {"account", kTextOrNumber}, {"first", kText},     {"last", kText},
                                 {"title", kText},        {"language", kText},      {"origin", kText},      {"share", kFlag},
                                 {"at", kText},           {"ring_now", kFlag},      {"status", kTextOrNumber}, {"state", kOnOff},
                                 {"text", kText},         {"id", kTextOrNumber}};
constexpr const char *kKinds[] = {"check-in", "check-out", "move", "guest-data", "wakeup-set", "wakeup-cancel",
                                  "class",    "dnd",       "lamp", "voicemail",  "message-send", "message-delete"};

}  // namespace

std::string eventProblem(const Json &event, std::string &field, const std::string &prefix) {
    if (!event.is_object()) {
        field = prefix.empty() ? "" : prefix.substr(0, prefix.size() - 1);
        return "an event is a JSON object";
    }
    for (auto it = event.begin(); it != event.end(); ++it) {
        const FieldRule *rule = nullptr;
        for (const FieldRule &r : kFields)
            if (it.key() == r.name) rule = &r;
        field = prefix + it.key();
        if (rule == nullptr) return "'" + it.key() + "' is no field of an event";
        const Json &v = it.value();
        bool ok = rule->type == kText           ? v.is_string()
                  : rule->type == kTextOrNumber ? v.is_string() || v.is_number_integer() || v.is_number_unsigned()
                  : rule->type == kFlag         ? v.is_boolean()
                                                : v.is_string() && (v == "on" || v == "off");
        if (!ok) {
            const char *wanted = rule->type == kText ? "a text" : rule->type == kTextOrNumber ? "a text or a whole number" : rule->type == kFlag ? "true or false" : "\"on\" or \"off\"";
            return it.key() + " must be " + wanted;
        }
    }
    field = prefix + "kind";
    auto kind = event.find("kind");
    if (kind == event.end()) return "kind is required";
    if (std::find(std::begin(kKinds), std::end(kKinds), kind->get<std::string>()) == std::end(kKinds))
        return "'" + kind->get<std::string>() + "' is no event kind";
    field = prefix + "room";
    if (!event.contains("room")) return "room is required";
    field.clear();
    return {};
}

struct GatewayApi::Impl {
    const GatewaySettings &settings;
    Chain &chain;
    std::unique_ptr<http::Front> front;
    std::atomic<int> waitingPolls{0};

    Impl(const GatewaySettings &s, Chain &c) : settings(s), chain(c) {}

    struct Request {
        const http::RequestHead &head;
        const std::string &body;
        std::vector<std::string> params;  // the path's {parameters}, decoded
        Query query;
    };
    using Handler = http::Answer (Impl::*)(Request &);
    struct Route {
        const char *method, *path;
        Handler handler;
    };
    static const Route kRoutes[5];  // every route served, as the API's document names it

    // The route's handler, with the path's parameters; null with the answer when there is none.
    Handler route(const std::string &method, const std::string &path, std::vector<std::string> &params, http::Answer &none);
    void admit(const http::RequestHead &head, http::Admission &admission);
    void serve(http::RequestHead &head, std::string &body, http::Answer &answer);

    http::Answer postEvent(Request &r);
    http::Answer postBatch(Request &r);
    http::Answer getEvent(Request &r);
    http::Answer getPostings(Request &r);
    http::Answer getProperties(Request &r);

    // 404 for a property the chain has not heard of; 503 when the fabric cannot say.
    bool knownProperty(const std::string &property, http::Answer &refusal);
    // Sends the command; false with the answer when it went wrong or conflicts with an earlier one of that id.
    bool sendCommand(const std::string &property, const std::string &id, const Json &event, bool &repeat, uint64_t &sequence, http::Answer &refusal);
    Json lastState(const std::string &id, const std::string &property);
};

const GatewayApi::Impl::Route GatewayApi::Impl::kRoutes[5] = {{"POST", "/v1/properties/{property}/events", &Impl::postEvent},
                                                              {"POST", "/v1/properties/{property}/events:batch", &Impl::postBatch},
                                                              {"GET", "/v1/events/{id}", &Impl::getEvent},
                                                              {"GET", "/v1/postings", &Impl::getPostings},
                                                              {"GET", "/v1/properties", &Impl::getProperties}};

GatewayApi::Impl::Handler GatewayApi::Impl::route(const std::string &method, const std::string &path, std::vector<std::string> &params,
                                                 http::Answer &none) {
    auto split = [](std::string_view p) {
        std::vector<std::string_view> out;
        for (size_t start = 1; start <= p.size();) {
            size_t slash = p.find('/', start);
            if (slash == std::string_view::npos) slash = p.size();
            out.push_back(p.substr(start, slash - start));
            start = slash + 1;
        }
        return out;
    };
    std::vector<std::string_view> given = split(path);
    std::string allow;
    for (const Route &r : kRoutes) {
        std::string_view routeMethod = r.method;
        std::vector<std::string_view> wanted = split(r.path);
        if (wanted.size() != given.size()) continue;
        std::vector<std::string> found;
        bool match = true;
        for (size_t i = 0; i < wanted.size() && match; ++i) {
            std::string_view w = wanted[i];
            if (w.front() == '{') {
                // A parameter ends where the route's own text after it begins ("{property}" then nothing here).
                std::string value;
                match = !given[i].empty() && decode(given[i], false, value) && !value.empty();
                found.push_back(value);
            } else {
                match = w == given[i];
            }
        }
        if (!match) continue;
        std::string m = method == "HEAD" ? "GET" : method;
        if (routeMethod == m) {
            params = std::move(found);
            return r.handler;
        }
        allow += (allow.empty() ? "" : ", ") + std::string(routeMethod);
    }
    if (allow.empty()) {
        none = problem(404, "no route " + path);
    } else {
        none = problem(405, method + " is not served on " + path);
        none.headers.emplace_back("Allow", allow);
    }
    return nullptr;
}

void GatewayApi::Impl::admit(const http::RequestHead &head, http::Admission &admission) {
    std::string path = head.target.substr(0, head.target.find('?'));
    admission.maxBody = path.size() > 6 && path.compare(path.size() - 6, 6, ":batch") == 0 ? kMaxBatchBody : kMaxBody;
    if (settings.token.empty()) {
        // Without a token only loopback is served: a page whose name was made to resolve to this machine must not
        // reach the API through a visitor's browser, so the Host is a loopback one or the bound address.
        const std::string *host = head.field("Host");
        std::string name = host == nullptr ? "" : *host;
        if (!name.empty() && name.front() == '[') name = name.substr(1, name.find(']') == std::string::npos ? 0 : name.find(']') - 1);
        else name = name.substr(0, name.find(':'));
        if (host != nullptr && name != "localhost" && name != "::1" && name.rfind("127.", 0) != 0 && name != settings.listenHost) {
            admission.kind = http::Admission::kAnswerAndClose;
            admission.answer = problem(421, "'" + *host + "' is not a name of this server", "Host");
        }
        return;
    }
    const std::string *header = head.field("Authorization");
    constexpr size_t kScheme = 7;
    if (header == nullptr || header->size() <= kScheme || !http::sameToken(std::string_view(*header).substr(0, kScheme - 1), "Bearer") ||
        (*header)[kScheme - 1] != ' ') {
        admission.kind = http::Admission::kAnswerAndClose;
        admission.answer = problem(401, "send Authorization: Bearer <token>");
        admission.answer.headers.emplace_back("WWW-Authenticate", "Bearer");
        return;
    }
    if (!sameSecret(std::string_view(*header).substr(kScheme), settings.token)) {
        admission.kind = http::Admission::kAnswerAndClose;
        admission.answer = problem(403, "the bearer token is not the one configured");
    }
}

void GatewayApi::Impl::serve(http::RequestHead &head, std::string &body, http::Answer &answer) {
    size_t q = head.target.find('?');
    std::string path = head.target.substr(0, q);
    std::vector<std::string> params;
    Handler handler = route(head.method, path, params, answer);
    if (handler == nullptr) return;
    Request r{head, body, std::move(params), {}};
    if (q != std::string::npos) {
        std::string_view text = std::string_view(head.target).substr(q + 1);
        for (size_t start = 0; start <= text.size();) {
            size_t amp = text.find('&', start);
            if (amp == std::string_view::npos) amp = text.size();
            std::string_view pair = text.substr(start, amp - start);
            start = amp + 1;
            if (pair.empty()) continue;
            size_t eq = pair.find('=');
            std::string key, value;
            if (!decode(pair.substr(0, eq), true, key) || !decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true, value)) {
                answer = problem(400, "the query holds a broken %-escape");
                return;
            }
            r.query[key] = value;
        }
    }
    if (head.method == "POST") {
        const std::string *type = head.field("Content-Type");
        std::string media = type == nullptr ? "" : type->substr(0, type->find(';'));
        while (!media.empty() && media.back() == ' ') media.pop_back();
        if (media != "application/json") {
            answer = problem(415, "send the body as application/json");
            return;
        }
    }
    answer = (this->*handler)(r);
    if (head.method == "HEAD") answer.body.clear();
}

bool GatewayApi::Impl::knownProperty(const std::string &property, http::Answer &refusal) {
    if (!propertyNameProblem(property).empty()) {
        refusal = problem(404, "'" + property + "' is no property of the chain", "property");
        return false;
    }
    StreamRecord health;
    std::string error;
    Read read = chain.last(kHealth, "roomlink." + property + ".health", health, error);
    if (read == Read::kUnavailable) {
        refusal = problem(503, "the fabric cannot say whether " + property + " is a property of the chain: " + error);
        return false;
    }
    if (read == Read::kNone) {
        refusal = problem(404, "the chain has never heard of property '" + property + "'", "property");
        return false;
    }
    return true;
}

bool GatewayApi::Impl::sendCommand(const std::string &property, const std::string &id, const Json &event, bool &repeat, uint64_t &sequence,
                                   http::Answer &refusal) {
    Json command = {{"id", id}, {"event", event}};
    std::string data = command.dump(-1, ' ', false, Json::error_handler_t::replace), error;
    // The message id names the property too: one key reused for two properties stays two commands.
    if (!chain.publish("roomlink." + property + ".commands", data, property + ":" + id, sequence, repeat, error)) {
        refusal = problem(503, "the command could not be sent: " + error + "; send it again with the same Idempotency-Key");
        return false;
    }
    if (!repeat) return true;
    // The stream holds a command of that id already: the same one is a retry, another is a conflict.
    StreamRecord first;
    Read read = chain.at(kCommands, sequence, first, error);
    if (read == Read::kFound && first.data != data) {
        refusal = problem(409, "the Idempotency-Key '" + id + "' was used before for another event of " + property, "Idempotency-Key");
        return false;
    }
    return true;
}

Json GatewayApi::Impl::lastState(const std::string &id, const std::string &property) {
    StreamRecord record;
    std::string error;
    Read read = chain.last(kEvents, "roomlink." + (property.empty() ? std::string("*") : property) + ".events." + roomlink::host::commandToken(id), record, error);
    if (read != Read::kFound) return nullptr;
    Json state = Json::parse(record.data, nullptr, false);
    if (!state.is_object()) return nullptr;
    state["updated_at"] = isoTime(record.timeNs);
    return state;
}

http::Answer GatewayApi::Impl::postEvent(Request &r) {
    const std::string &property = r.params[0];
    const std::string *key = r.head.field("Idempotency-Key");
    std::string id = key != nullptr ? *key : freshId();
    if (std::string why = idProblem(id, kMaxCommandId); !why.empty()) return problem(400, why, "Idempotency-Key");
    Json event = Json::parse(r.body, nullptr, false);
    if (event.is_discarded()) return problem(400, "the body is not valid JSON");
    std::string field;
    if (std::string why = eventProblem(event, field); !why.empty()) return problem(400, why, field);
    http::Answer refusal;
    if (!knownProperty(property, refusal)) return refusal;
    bool repeat = false;
    uint64_t sequence = 0;
    if (!sendCommand(property, id, event, repeat, sequence, refusal)) return refusal;
    Json body = {{"id", id}, {"property", property}, {"state", "sent"}, {"command_sequence", sequence}};
    if (repeat)
        if (Json state = lastState(id, property); !state.is_null()) body["last_state"] = state;
    http::Answer a = json(repeat ? 200 : 202, body);
    a.headers.emplace_back("Location", "/v1/events/" + encodeSegment(id));
    a.headers.emplace_back("Idempotency-Key", id);
    if (repeat) a.headers.emplace_back("Idempotent-Replayed", "true");
    return a;
}

http::Answer GatewayApi::Impl::postBatch(Request &r) {
    const std::string &property = r.params[0];
    const std::string *key = r.head.field("Idempotency-Key");
    std::string base = key != nullptr ? *key : freshId();
    // Each event is a command of its own, "<key>/<n>" (n from 1), within the edge's bound on an id.
    if (std::string why = idProblem(base, kMaxCommandId - 5); !why.empty()) return problem(400, why, "Idempotency-Key");
    Json batch = Json::parse(r.body, nullptr, false);
    if (batch.is_discarded()) return problem(400, "the body is not valid JSON");
    if (!batch.is_object() || batch.size() != 1 || !batch.contains("events") || !batch["events"].is_array())
        return problem(400, "the body is {\"events\": [ ... ]}", "events");
    Json &events = batch["events"];
    if (events.empty() || events.size() > kMaxBatch) return problem(400, "a batch holds 1 to 1000 events", "events");
    for (size_t i = 0; i < events.size(); ++i) {
        std::string field;
        if (std::string why = eventProblem(events[i], field, "events[" + std::to_string(i) + "]."); !why.empty()) return problem(400, why, field);
    }
    http::Answer refusal;
    if (!knownProperty(property, refusal)) return refusal;
    Json list = Json::array();
    bool allRepeats = true;
    for (size_t i = 0; i < events.size(); ++i) {
        std::string id = base + "/" + std::to_string(i + 1);
        bool repeat = false;
        uint64_t sequence = 0;
        if (!sendCommand(property, id, events[i], repeat, sequence, refusal)) {
            if (refusal.status == 503) {
                Json body = Json::parse(refusal.body);
                body["detail"] = std::to_string(i) + " of " + std::to_string(events.size()) +
                                 " sent; send the batch again with the Idempotency-Key '" + base + "' and nothing is sent twice";
                refusal.body = body.dump();
            }
            refusal.headers.emplace_back("Idempotency-Key", base);
            return refusal;
        }
        allRepeats = allRepeats && repeat;
        list.push_back({{"id", id}, {"property", property}, {"state", "sent"}, {"command_sequence", sequence}});
    }
    http::Answer a = json(allRepeats ? 200 : 202, Json{{"events", list}});
    a.headers.emplace_back("Idempotency-Key", base);
    if (allRepeats) a.headers.emplace_back("Idempotent-Replayed", "true");
    return a;
}

http::Answer GatewayApi::Impl::getEvent(Request &r) {
    const std::string &id = r.params[0];
    if (std::string why = idProblem(id, kMaxCommandId); !why.empty()) return problem(404, "no command has the id '" + id + "'");
    std::string property = r.query.count("property") != 0 ? r.query["property"] : "";
    if (!property.empty() && !propertyNameProblem(property).empty()) return problem(400, "'" + property + "' is no property's name", "property");
    if (!chain.connected()) return problem(503, "the fabric is not connected");
    Json state = lastState(id, property);
    if (state.is_null())
        return problem(404, "no state of command '" + id + "' has come from " + (property.empty() ? "any property" : property) +
                                " (a command just sent shows once its property has queued it)");
    return json(200, state);
}

http::Answer GatewayApi::Impl::getPostings(Request &r) {
    auto number = [&](const char *name, uint64_t low, uint64_t high, uint64_t byDefault, uint64_t &out) {
        auto it = r.query.find(name);
        if (it == r.query.end()) {
            out = byDefault;
            return true;
        }
        const std::string &v = it->second;
        if (v.empty() || v.size() > 20 || v.find_first_not_of("0123456789") != std::string::npos) return false;
        errno = 0;
        out = strtoull(v.c_str(), nullptr, 10);
        return errno == 0 && out >= low && out <= high;
    };
    uint64_t after = 0, limit = 0, wait = 0;
    if (!number("after", 0, UINT64_MAX - 1, 0, after)) return problem(400, "after is a cursor: a whole number from 0", "after");
    if (!number("limit", 1, 1000, 100, limit)) return problem(400, "limit is a whole number from 1 to 1000", "limit");
    if (!number("wait", 0, kMaxWaitSeconds, 0, wait)) return problem(400, "wait is a number of seconds from 0 to 60", "wait");
    std::string property = r.query.count("property") != 0 ? r.query["property"] : "";
    if (!property.empty() && !propertyNameProblem(property).empty()) return problem(400, "'" + property + "' is no property's name", "property");
    std::string subject = "roomlink." + (property.empty() ? std::string("*") : property) + ".postings";
    if (!chain.connected()) return problem(503, "the fabric is not connected");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
    bool waiting = false;
    struct Leave {
        std::atomic<int> &count;
        bool &on;
        ~Leave() {
            if (on) --count;
        }
    } leave{waitingPolls, waiting};
    Json list = Json::array();
    uint64_t cursor = after;
    while (true) {
        uint64_t seen = chain.postingsSeen();
        // The whole feed holds nothing but postings: the sequences after the cursor are asked for all at once, and
        // only the unbroken run from the cursor on is taken. Replicas answer, and one that lags holds a shorter
        // run, so a gap is never crossed that way; the read of the next record there is (one property's, or
        // after records aged out) crosses it.
        auto take = [&](StreamRecord &record) {
            Json posting = Json::parse(record.data, nullptr, false);
            cursor = record.sequence;
            if (!posting.is_object()) return;
            Json entry = {{"cursor", record.sequence}, {"stored_at", isoTime(record.timeNs)}};
            entry.update(posting);
            list.push_back(std::move(entry));
        };
        while (list.size() < limit) {
            std::string error;
            if (property.empty()) {
                std::vector<StreamRecord> records;
                size_t asked = limit - list.size(), taken = 0;
                Read read = chain.range(kPostings, cursor + 1, asked, records, error);
                if (read == Read::kUnavailable) {
                    if (!list.empty()) break;
                    return problem(503, "the postings cannot be read now: " + error);
                }
                for (StreamRecord &record : records) {
                    if (record.sequence != cursor + 1) break;
                    ++taken;
                    take(record);
                }
                if (taken == asked) continue;
            }
            StreamRecord record;
            Read read = chain.next(kPostings, subject, cursor + 1, record, error);
            if (read == Read::kUnavailable) {
                if (!list.empty()) break;
                return problem(503, "the postings cannot be read now: " + error);
            }
            if (read == Read::kNone) break;
            take(record);
        }
        if (!list.empty() || std::chrono::steady_clock::now() >= deadline || chain.waitsEnded()) break;
        if (!waiting) {
            // Past the cap a poll answers at once, so that waits never take every worker.
            if (waitingPolls.load() >= settings.maxWaitingPolls) break;
            ++waitingPolls;
            waiting = true;
        }
        chain.waitForPostings(seen, deadline);
    }
    return json(200, Json{{"postings", list}, {"next", cursor}});
}

http::Answer GatewayApi::Impl::getProperties(Request &) {
    std::vector<std::string> subjects;
    std::string error;
    if (!chain.connected()) return problem(503, "the fabric is not connected");
    if (!chain.subjects(kHealth, "roomlink.*.health", subjects, error)) return problem(503, "the properties cannot be read now: " + error);
    std::sort(subjects.begin(), subjects.end());
    int64_t nowNs = static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    Json list = Json::array();
    for (const std::string &subject : subjects) {
        StreamRecord record;
        if (chain.last(kHealth, subject, record, error) != Read::kFound) continue;
        Json health = Json::parse(record.data, nullptr, false);
        if (!health.is_object()) continue;
        int64_t silentFor = std::max<int64_t>(0, (nowNs - record.timeNs) / 1000000000);
        Json entry = {{"property", health.value("property", subject.substr(9, subject.size() - 16))},
                      {"state", silentFor > settings.silentAfterSeconds ? "silent" : "heard"},
                      {"last_heard", isoTime(record.timeNs)},
                      {"silent_s", silentFor},
                      {"link", health.value("link", "")},
                      {"link_since", health.value("link_since", "")},
                      {"last_log_in", health.value("last_log_in", "")},
                      {"last_poll_answered", health.value("last_poll_answered", "")},
                      {"queue_depth", health.value("queue_depth", 0)},
                      {"backlog", health.value("backlog", 0)},
                      {"backlog_oldest_age_s", health.value("backlog_oldest_age_s", 0.0)},
                      {"reported_at", health.value("at", "")}};
        list.push_back(std::move(entry));
    }
    return json(200, Json{{"properties", list}, {"silent_after_s", settings.silentAfterSeconds}});
}

std::vector<std::pair<std::string, std::string>> gatewayRoutes() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const GatewayApi::Impl::Route &r : GatewayApi::Impl::kRoutes) out.emplace_back(r.method, r.path);
    return out;
}

GatewayApi::GatewayApi(const GatewaySettings &settings, Chain &chain) : impl_(std::make_unique<Impl>(settings, chain)) {}

GatewayApi::~GatewayApi() { stop(); }

bool GatewayApi::start(std::string &error) {
    http::FrontSettings fs;
    fs.host = impl_->settings.listenHost;
    fs.port = impl_->settings.listenPort;
    fs.workers = static_cast<size_t>(impl_->settings.workers);
    fs.headerTimeout = std::chrono::seconds(impl_->settings.headerTimeoutSeconds);
    fs.maxConnections = static_cast<size_t>(impl_->settings.maxConnections);
    fs.maxConnectionsPerAddress = static_cast<size_t>(impl_->settings.maxConnectionsPerAddress);
    http::FrontHooks hooks;
    Impl *impl = impl_.get();
    hooks.admit = [impl](const http::RequestHead &h, const http::Peer &, http::Admission &a) { impl->admit(h, a); };
    hooks.serve = [impl](http::RequestHead &h, std::string &body, const http::Peer &, http::Answer &a) { impl->serve(h, body, a); };
    hooks.refuse = [](int status, const std::string &detail) { return problem(status, detail); };
    impl_->front = std::make_unique<http::Front>(fs, std::move(hooks));
    return impl_->front->start(error);
}

void GatewayApi::stop() {
    if (impl_ && impl_->front) impl_->front->stop();
}

int GatewayApi::port() const { return impl_->front ? impl_->front->port() : 0; }

}  // namespace roomlink::gateway
