#include "api/server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

#include "diagnostics.h"
#include "http/problems.h"
#include "store/database.h"

namespace roomlink::host {
namespace {

// The parts of the API, each adding its routes; a new part adds its function here.
using RouteModule = void (*)(Router &, ApiContext &);
const RouteModule kRouteModules[] = {addEventRoutes, addPostingRoutes, addHotelRoutes, addWebhookRoutes, addWebRoutes, addAlertRoutes};

constexpr http::ProblemKind kUnavailable{503, "unavailable", "The database cannot take writes now"};

constexpr int kStoreLockWaitMs = 10000;

size_t bodyLimit(const std::string &path) { return path == "/v1/events:batch" ? kMaxBatchBody : kMaxBody; }

Json problemBody(const char *type, const char *title, int status, const std::string &detail, const std::string &field) {
    Json body = {{"type", std::string("urn:roomlink:problem:") + type}, {"title", title}, {"status", status}};
    if (!detail.empty()) body["detail"] = detail;
    if (!field.empty()) body["field"] = field;
    return body;
}

// The methods that change state: a cross-site page may send them with a form, so their Origin is checked.
bool changesState(const std::string &method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

// The request record the handlers read, from the front's head.
httplib::Request toRequest(const http::RequestHead &head, const http::Peer &peer) {
    httplib::Request req;
    req.method = head.method;
    req.target = head.target;
    req.version = head.minorVersion == 0 ? "HTTP/1.0" : "HTTP/1.1";
    size_t query = head.target.find('?');
    req.path = httplib::detail::decode_url(head.target.substr(0, query), false);
    if (query != std::string::npos) httplib::detail::parse_query_text(head.target.substr(query + 1), req.params);
    for (const auto &[name, value] : head.fields) req.headers.emplace(name, value);
    req.remote_addr = peer.address;
    req.remote_port = peer.port;
    req.local_addr = peer.localAddress;
    return req;
}

// The host part of a Host header ("name", "name:port", "[v6]:port"), lower case; empty when it is malformed.
std::string hostPart(const std::string &value) {
    std::string host, port;
    if (!value.empty() && value.front() == '[') {
        size_t close = value.find(']');
        if (close == std::string::npos) return {};
        host = value.substr(1, close - 1);
        if (close + 1 < value.size()) {
            if (value[close + 1] != ':') return {};
            port = value.substr(close + 2);
        }
    } else {
        size_t colon = value.find(':');
        host = value.substr(0, colon);
        if (colon != std::string::npos) port = value.substr(colon + 1);
    }
    if (port.find_first_not_of("0123456789") != std::string::npos) return {};
    for (char &c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return host;
}

}  // namespace

void StorePool::Release::operator()(Store *store) const {
    std::lock_guard<std::mutex> lock(pool->mutex_);
    pool->idle_.emplace_back(store);
}

StorePool::Lease StorePool::lease() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!idle_.empty()) {
            Store *store = idle_.back().release();
            idle_.pop_back();
            return Lease(store, Release{this});
        }
    }
    auto store = std::make_unique<Store>(path_, false);
    // A writer meets another's commit within a fraction of a millisecond: retry as the daemon's own connection does,
    // for the ten seconds the API's connections always waited in all.
    store->database().retryLocksSoon(kStoreLockWaitMs);
    return Lease(store.release(), Release{this});
}

void Router::add(const std::string &method, const std::string &path, Handler handler, const std::string &documented) {
    // A path without groups, classes or repeats is compared as it is ("." in "/app.css" is a dot).
    bool literal = path.find_first_of("()[]*+?\\|^$") == std::string::npos;
    routes_.push_back(Route{method, documented, literal, path, literal ? std::regex() : std::regex(path), std::move(handler)});
}

const Router::Route *Router::find(const std::string &method, const std::string &path, std::smatch *matches, std::string &allow) const {
    const std::string &wanted = method == "HEAD" ? std::string("GET") : method;
    allow.clear();
    const Route *found = nullptr;
    for (const Route &route : routes_) {
        std::smatch m;
        if (route.literal ? route.path != path : !std::regex_match(path, m, route.pattern)) continue;
        if (route.method == wanted && found == nullptr) {
            found = &route;
            if (matches != nullptr) *matches = m;
        }
        if (allow.find(route.method) == std::string::npos) allow += (allow.empty() ? "" : ", ") + route.method + (route.method == "GET" ? ", HEAD" : "");
    }
    if (found != nullptr) allow.clear();
    return found;
}

bool GroupCommit::run(StorePool &stores, const std::function<void(Store &)> &work, std::string &error) {
    Waiter me;
    me.work = &work;
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_.push_back(&me);
    while (!me.done) {
        if (leading_) {
            finished_.wait(lock);
            continue;
        }
        leading_ = true;
        std::vector<Waiter *> batch;
        batch.swap(waiting_);
        lock.unlock();
        lead(stores, batch);
        lock.lock();
        for (Waiter *w : batch) w->done = true;
        leading_ = false;
        finished_.notify_all();
    }
    lock.unlock();
    if (me.thrown) std::rethrow_exception(me.thrown);
    error = me.error;
    return me.committed;
}

void GroupCommit::lead(StorePool &stores, std::vector<Waiter *> &batch) {
    try {
        auto store = stores.lease();
        Transaction shared(store->database());
        for (Waiter *w : batch) {
            // Each in a savepoint of its own, so that one refused write leaves the others.
            try {
                Transaction own(store->database());
                (*w->work)(*store);
                own.commit();
            } catch (...) {
                w->thrown = std::current_exception();
            }
        }
        shared.commit();
        for (Waiter *w : batch) w->committed = true;
    } catch (const DatabaseError &e) {
        for (Waiter *w : batch) {
            w->committed = false;
            w->thrown = nullptr;
            w->error = e.what();
        }
    }
}

void addRoute(Router &server, ApiContext &context, const std::string &method, const std::string &path,
              Router::Handler handler, const std::string &pattern) {
    if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE") return;
    server.add(method, pattern.empty() ? path : pattern, std::move(handler), path);
    context.routes.emplace_back(method, path);
}

void sendJson(httplib::Response &res, int status, const Json &body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void sendProblem(httplib::Response &res, int status, const std::string &detail, const std::string &field) {
    const http::ProblemKind &kind = http::problemKind(status, kUnavailable);
    Json body = problemBody(kind.type, kind.title, status, detail, field);
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/problem+json");
}

bool readJsonBody(const httplib::Request &req, httplib::Response &res, Json &out, size_t maxBytes) {
    std::string type = req.get_header_value("Content-Type");
    std::string media = type.substr(0, type.find(';'));
    while (!media.empty() && media.back() == ' ') media.pop_back();
    if (media != "application/json") {
        sendProblem(res, 415, "send the body as application/json, not '" + type + "'");
        return false;
    }
    if (req.body.size() > maxBytes) {
        sendProblem(res, 413, "this route takes at most " + std::to_string(maxBytes) + " bytes");
        return false;
    }
    out = Json::parse(req.body, nullptr, false);
    if (out.is_discarded()) {
        sendProblem(res, 400, "the body is not valid JSON");
        return false;
    }
    if (!out.is_object()) {
        sendProblem(res, 400, "the body must be a JSON object");
        return false;
    }
    return true;
}

void withStore(ApiContext &context, httplib::Response &res, const std::function<void(Store &)> &work) {
    try {
        auto store = context.stores.lease();
        work(*store);
    } catch (const DatabaseError &e) {
        res.set_header("Retry-After", "1");
        sendProblem(res, 503, e.what());
    }
}

bool sameSecret(std::string_view given, std::string_view expected) {
    unsigned diff = given.size() == expected.size() ? 0u : 1u;
    for (size_t i = 0; i < expected.size(); ++i)
        diff |= static_cast<unsigned char>(expected[i]) ^ static_cast<unsigned char>(i < given.size() ? given[i] : 0);
    return diff == 0;
}


ApiServer::ApiServer(const ApiOptions &options, std::function<void()> eventQueued, Metrics *metrics)
    : options_(options), stores_(options.dbPath), context_{stores_, options_, std::move(eventQueued), stopping_, {}, metrics} {}

ApiServer::~ApiServer() { stop(); }

bool ApiServer::authorised(const httplib::Request &req, httplib::Response &res) {
    if (options_.token.empty()) return true;
    for (const auto &check : context_.authorisers)
        if (check(req)) return true;
    std::string header = req.get_header_value("Authorization");
    // The scheme's name is case-insensitive; one space, then the token.
    constexpr size_t kScheme = 7;
    if (header.size() <= kScheme || !http::sameToken(std::string_view(header).substr(0, kScheme - 1), "Bearer") || header[kScheme - 1] != ' ') {
        res.set_header("WWW-Authenticate", "Bearer");
        sendProblem(res, 401, "send Authorization: Bearer <token>");
        return false;
    }
    if (!sameSecret(std::string_view(header).substr(kScheme), options_.token)) {
        sendProblem(res, 403, "the bearer token is not the one configured");
        return false;
    }
    return true;
}

bool ApiServer::hostAllowed(const std::string &value, const http::Peer &peer) const {
    std::string host = hostPart(value);
    if (host.empty()) return false;
    if (isLoopback(host) || host == boundHost_ || host == peer.localAddress) return true;
    for (const std::string &name : options_.hostNames)
        if (http::sameToken(name, host)) return true;
    return false;
}

namespace {

// An answer of the front from what a handler wrote: the default headers first, then the handler's own.
http::Answer toAnswer(const Router &router, httplib::Response &res) {
    if (res.status < 0) res.status = 200;
    if (res.status >= 400 && res.body.empty()) sendProblem(res, res.status);
    http::Answer a;
    a.status = res.status;
    a.headers.reserve(router.defaultHeaders().size() + res.headers.size());
    for (const auto &[name, value] : router.defaultHeaders())
        if (!res.has_header(name)) a.headers.emplace_back(name, value);
    for (const auto &[name, value] : res.headers)
        if (!http::sameToken(name, "Content-Length") && !http::sameToken(name, "Connection") && !http::sameToken(name, "Transfer-Encoding"))
            a.headers.emplace_back(name, value);
    a.body = std::move(res.body);
    return a;
}

}  // namespace

void ApiServer::admit(const http::RequestHead &head, const http::Peer &peer, http::Admission &admission) {
    httplib::Response res;
    auto refuse = [&](http::Admission::Kind kind) {
        admission.kind = kind;
        admission.answer = toAnswer(router_, res);
        if (context_.metrics != nullptr) context_.metrics->httpRequest("other", res.status, 0);
    };
    // A page on another name that resolves to this machine must not reach the API: the Host is one of ours.
    size_t hosts = head.fieldCount("Host");
    if (hosts > 1) {
        sendProblem(res, 400, "Host is given more than once", "Host");
        return refuse(http::Admission::kAnswerAndClose);
    }
    if ((hosts == 0 && head.minorVersion == 1) || (hosts == 1 && !hostAllowed(*head.field("Host"), peer))) {
        sendProblem(res, 421, hosts == 0 ? "send the Host header" : "'" + *head.field("Host") + "' is not a name of this server");
        return refuse(http::Admission::kAnswerAndClose);
    }
    httplib::Request req = toRequest(head, peer);
    if (!authorised(req, res)) return refuse(http::Admission::kAnswerAndClose);
    admission.maxBody = bodyLimit(req.path);
    if (changesState(head.method)) {
        const std::string *origin = head.field("Origin");
        const std::string *host = head.field("Host");
        if (origin != nullptr && (host == nullptr || !http::sameToken(*origin, "http://" + *host))) {
            Json body = problemBody("forbidden-origin", "Requests from another site are refused", 403,
                                    "a page of '" + *origin + "' may not change this server", "Origin");
            res.status = 403;
            res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/problem+json");
            return refuse(http::Admission::kAnswerAfterBody);
        }
    }
    std::string allow;
    if (router_.find(head.method, req.path, nullptr, allow) == nullptr) {
        if (allow.empty()) {
            sendProblem(res, 404);
        } else {
            res.set_header("Allow", allow);
            sendProblem(res, 405, head.method + " is not taken here; this path takes " + allow);
        }
        return refuse(http::Admission::kAnswerAfterBody);
    }
}

void ApiServer::serve(http::RequestHead &head, std::string &body, const http::Peer &peer, http::Answer &answer) {
    auto started = std::chrono::steady_clock::now();
    httplib::Request req = toRequest(head, peer);
    req.body = std::move(body);
    httplib::Response res;
    std::string allow;
    const Router::Route *route = router_.find(head.method, req.path, &req.matches, allow);
    if (route == nullptr) {
        sendProblem(res, 404);
    } else {
        try {
            route->handler(req, res);
        } catch (const std::exception &e) {
            sendProblem(res, 500, e.what());
        } catch (...) {
            sendProblem(res, 500, "unknown failure");
        }
    }
    answer = toAnswer(router_, res);
    if (context_.metrics != nullptr)
        context_.metrics->httpRequest(route != nullptr ? route->documented : "other", answer.status,
                                      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

bool ApiServer::start(std::string &error) {
    std::string host;
    int port = 0;
    if (std::string why = parseListenAddress(options_.listen, host, port); !why.empty()) {
        error = "http: " + why;
        return false;
    }
    if (!isLoopback(host) && options_.token.empty()) {
        error = "http: " + options_.listen + " is not a loopback address, so the API needs a token: set http_token or http_token_file";
        return false;
    }
    for (RouteModule add : kRouteModules) add(router_, context_);
    http::FrontSettings settings;
    settings.host = host;
    settings.port = port;
    settings.workers = options_.workers > 0 ? static_cast<size_t>(options_.workers) : http::defaultWorkers();
    settings.headerTimeout = std::chrono::milliseconds(options_.headerTimeoutMs);
    settings.idleTimeout = std::chrono::milliseconds(options_.idleTimeoutMs);
    settings.maxConnections = static_cast<size_t>(options_.maxConnections);
    settings.maxConnectionsPerAddress = static_cast<size_t>(options_.maxConnectionsPerAddress);
    context_.maxWaitingPolls = std::max(1, static_cast<int>(settings.workers) / kWaitingPollShareDivisor);
    boundHost_ = hostPart(host.find(':') != std::string::npos ? "[" + host + "]" : host);
    http::FrontHooks hooks;
    hooks.admit = [this](const http::RequestHead &h, const http::Peer &p, http::Admission &a) { admit(h, p, a); };
    hooks.serve = [this](http::RequestHead &h, std::string &b, const http::Peer &p, http::Answer &a) { serve(h, b, p, a); };
    hooks.refuse = [this](int status, const std::string &detail) {
        httplib::Response res;
        if (status == 503) {
            Json body = problemBody("unavailable", "The server takes no more connections now", 503, detail, {});
            res.status = 503;
            res.set_content(body.dump(), "application/problem+json");
        } else {
            sendProblem(res, status, detail);
        }
        http::Answer a = toAnswer(router_, res);
        a.close = true;
        return a;
    };
    front_ = std::make_unique<http::Front>(settings, std::move(hooks));
    if (!front_->start(error)) {
        error = "http: cannot listen on " + options_.listen + " (" + error + "; is the port taken?)";
        front_.reset();
        return false;
    }
    if (context_.metrics != nullptr) {
        http::Front *front = front_.get();
        context_.metrics->httpFront([front] {
            http::FrontStats s = front->stats();
            Metrics::HttpGauges g;
            g.openConnections = s.openConnections;
            for (size_t i = 0; i < http::kRefusalKinds; ++i) g.refused[i] = s.refused[i];
            return g;
        });
    }
    address_ = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(front_->port());
    return true;
}

void ApiServer::stop() {
    stopping_.store(true);
    if (front_ != nullptr) {
        if (context_.metrics != nullptr) context_.metrics->httpFront(nullptr);
        front_->stop();
    }
}

}  // namespace roomlink::host
