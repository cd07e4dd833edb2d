#include "api/server.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "diagnostics.h"

namespace roomlink::host {
namespace {

// The parts of the API, each adding its routes; a new part adds its function here.
using RouteModule = void (*)(httplib::Server &, ApiContext &);
const RouteModule kRouteModules[] = {addEventRoutes, addPostingRoutes, addHotelRoutes, addWebRoutes};

struct ProblemKind {
    int status;
    const char *type, *title;
};
constexpr ProblemKind kProblems[] = {
    {400, "validation", "The request is not valid"},
    {401, "unauthenticated", "A bearer token is required"},
    {403, "forbidden", "The token is not valid"},
    {404, "not-found", "No such resource"},
    {405, "method-not-allowed", "The method is not allowed here"},
    {409, "conflict", "The request conflicts with an earlier one"},
    {413, "too-large", "The request body is too large"},
    {415, "unsupported-media-type", "The body must be application/json"},
    {500, "internal", "The server failed"},
    {503, "unavailable", "The database cannot take writes now"},
};

const ProblemKind &problemKind(int status) {
    for (const ProblemKind &k : kProblems)
        if (k.status == status) return k;
    return kProblems[0];
}

size_t bodyLimit(const httplib::Request &req) { return req.path == "/v1/events:batch" ? kMaxBatchBody : kMaxBody; }

}  // namespace

std::string parseListenAddress(const std::string &text, std::string &host, int &port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return "'" + text + "' is not HOST:PORT (such as 127.0.0.1:8470)";
    std::string h = text.substr(0, colon), p = text.substr(colon + 1);
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    unsigned char buffer[16];
    if (h != "localhost" && inet_pton(AF_INET, h.c_str(), buffer) != 1 && inet_pton(AF_INET6, h.c_str(), buffer) != 1)
        return "'" + h + "' is no IP address (an IPv4 address, [IPv6] or localhost)";
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos || std::atoi(p.c_str()) > 65535)
        return "'" + p + "' is no port from 0 to 65535";
    host = h;
    port = std::atoi(p.c_str());
    return {};
}

bool isLoopback(const std::string &host) {
    if (host == "localhost" || host == "::1") return true;
    in_addr v4{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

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
    return Lease(new Store(path_, false), Release{this});
}

void addRoute(httplib::Server &server, ApiContext &context, const std::string &method, const std::string &path,
              httplib::Server::Handler handler, const std::string &pattern) {
    const std::string &match = pattern.empty() ? path : pattern;
    if (method == "GET") server.Get(match, std::move(handler));
    else if (method == "POST") server.Post(match, std::move(handler));
    else if (method == "PUT") server.Put(match, std::move(handler));
    else if (method == "DELETE") server.Delete(match, std::move(handler));
    else return;
    context.routes.emplace_back(method, path);
}

void sendJson(httplib::Response &res, int status, const Json &body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void sendProblem(httplib::Response &res, int status, const std::string &detail, const std::string &field) {
    const ProblemKind &kind = problemKind(status);
    Json body = {{"type", std::string("urn:roomlink:problem:") + kind.type}, {"title", kind.title}, {"status", status}};
    if (!detail.empty()) body["detail"] = detail;
    if (!field.empty()) body["field"] = field;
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
    constexpr std::string_view kBearer = "Bearer ";
    if (header.size() <= kBearer.size() || header.compare(0, kBearer.size(), kBearer) != 0) {
        res.set_header("WWW-Authenticate", "Bearer");
        sendProblem(res, 401, "send Authorization: Bearer <token>");
        return false;
    }
    if (!sameSecret(std::string_view(header).substr(kBearer.size()), options_.token)) {
        sendProblem(res, 403, "the bearer token is not the one configured");
        return false;
    }
    return true;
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
    server_.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    server_.set_payload_max_length(kMaxBatchBody);
    server_.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        if (!authorised(req, res)) return httplib::Server::HandlerResponse::Handled;
        // A declared length beyond the route's cap is refused before the body is read.
        if (req.has_header("Content-Length") &&
            std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) > bodyLimit(req)) {
            sendProblem(res, 413, "this route takes at most " + std::to_string(bodyLimit(req)) + " bytes");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Whatever the server itself refuses (an unknown path, a body past the cap) is answered as a problem too.
    server_.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request &, httplib::Response &res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        sendProblem(res, res.status);
        return httplib::Server::HandlerResponse::Handled;
    }));
    server_.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr ep) {
        std::string what = "unknown failure";
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception &e) {
            what = e.what();
        } catch (...) {
        }
        sendProblem(res, 500, what);
    });
    for (RouteModule add : kRouteModules) add(server_, context_);
    int bound = port == 0 ? server_.bind_to_any_port(host) : (server_.bind_to_port(host, port) ? port : -1);
    if (bound < 0) {
        error = "http: cannot listen on " + options_.listen + " (is the port taken?)";
        return false;
    }
    address_ = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(bound);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    return true;
}

void ApiServer::stop() {
    stopping_.store(true);
    if (thread_.joinable()) {
        server_.stop();
        thread_.join();
    }
}

}  // namespace roomlink::host
