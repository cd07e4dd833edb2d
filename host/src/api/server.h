// The HTTP/JSON API that `roomlink-host run` serves to the hotel's management system: its own threads (the
// front's workers), its own database connections, never a call into the driver. Each part of the API adds its
// routes through one function listed in kRouteModules (api/server.cpp). Handlers see cpp-httplib's request and
// response records; the connections are the front's (http/front.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api_options.h"
#include "api/metrics.h"
#include "http/front.h"
#include "store/store.h"

namespace roomlink::host {

using Json = nlohmann::ordered_json;

// Request bodies beyond these are answered 413 before any is read into a handler.
inline constexpr size_t kMaxBody = 64 * 1024;
inline constexpr size_t kMaxBatchBody = 4 * 1024 * 1024;
// Long polls may hold at most this share of the workers at once (at least one worker stays for the rest).
inline constexpr int kWaitingPollShareDivisor = 2;

// Database connections for the server's threads: one each at a time, opened on first need and kept.
class StorePool {
public:
    explicit StorePool(std::string path) : path_(std::move(path)) {}
    struct Release {
        StorePool *pool;
        void operator()(Store *store) const;
    };
    using Lease = std::unique_ptr<Store, Release>;
    Lease lease();  // throws DatabaseError when the database cannot be opened

private:
    std::string path_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Store>> idle_;
};

// Writes of requests that arrive together share one commit, and so one sync of the database's log: the first to
// come leads, runs each waiting write in a savepoint of one transaction, commits once and wakes the others.
class GroupCommit {
public:
    // Runs work in a transaction shared with the writes that wait meanwhile, and returns once it is committed:
    // true; false with why when the shared commit failed (then nothing of work stays). An exception of work is
    // thrown here, in its own request's thread, after the commit.
    bool run(StorePool &stores, const std::function<void(Store &)> &work, std::string &error);

private:
    struct Waiter {
        const std::function<void(Store &)> *work = nullptr;
        bool done = false, committed = false;
        std::string error;
        std::exception_ptr thrown;
    };
    void lead(StorePool &stores, std::vector<Waiter *> &batch);

    std::mutex mutex_;
    std::condition_variable finished_;
    std::vector<Waiter *> waiting_;
    bool leading_ = false;
};

// What every route module gets: the database, the wake-up of the daemon's loop, the stop flag for long waits, and
// the ways a request may be let in besides the bearer token.
struct ApiContext {
    StorePool &stores;
    const ApiOptions &options;
    std::function<void()> eventQueued;  // called after an event was committed; wakes the daemon's main loop
    const std::atomic<bool> &stopping;  // long polls give up when it is set
    // A module may let requests in without the token (its public files, a web session): the check passes when any
    // of these does.
    std::vector<std::function<bool(const httplib::Request &)>> authorisers;
    Metrics *metrics;  // the daemon's counters for /metrics; null: none kept
    // The API's routes as registered through addRoute: method and documented path ("/v1/events/{id}").
    std::vector<std::pair<std::string, std::string>> routes = {};
    GroupCommit writes = {};
    // Long polls waiting now: past maxWaitingPolls a poll answers at once, so that waits never take every worker.
    std::atomic<int> waitingPolls = 0;
    int maxWaitingPolls = 8;
};

// The API's routes: a method and a path (a regular expression where it has parameters), and its handler.
class Router {
public:
    using Handler = std::function<void(const httplib::Request &, httplib::Response &)>;
    struct Route {
        std::string method, documented;  // documented: the path as the API's document names it
        bool literal;
        std::string path;
        std::regex pattern;
        Handler handler;
    };
    void Get(const std::string &path, Handler handler) { add("GET", path, std::move(handler), path); }
    void Post(const std::string &path, Handler handler) { add("POST", path, std::move(handler), path); }
    void Put(const std::string &path, Handler handler) { add("PUT", path, std::move(handler), path); }
    void Delete(const std::string &path, Handler handler) { add("DELETE", path, std::move(handler), path); }
    void add(const std::string &method, const std::string &path, Handler handler, const std::string &documented);
    // Headers every answer carries.
    void set_default_headers(httplib::Headers headers) { defaults_ = std::move(headers); }
    const httplib::Headers &defaultHeaders() const { return defaults_; }

    // The route for the method and path (HEAD finds GET's), filling matches; null when none. allow: the methods
    // the path takes, when it is known but not with this method.
    const Route *find(const std::string &method, const std::string &path, std::smatch *matches, std::string &allow) const;

private:
    std::vector<Route> routes_;
    httplib::Headers defaults_;
};

// Registers the handler under the documented path (its parameters in braces) and records the route; pattern is the
// server's regular expression for a path with parameters.
void addRoute(Router &server, ApiContext &context, const std::string &method, const std::string &path,
              Router::Handler handler, const std::string &pattern = {});

// application/problem+json: type, title, status, detail, and the field at fault when there is one.
void sendProblem(httplib::Response &res, int status, const std::string &detail = {}, const std::string &field = {});
void sendJson(httplib::Response &res, int status, const Json &body);

// The JSON body of a POST or PUT: false (with the problem already answered) when it is not JSON of the right type
// or larger than the route allows.
bool readJsonBody(const httplib::Request &req, httplib::Response &res, Json &out, size_t maxBytes = kMaxBody);

// Runs a handler's work on a leased connection; a database that cannot write is answered 503.
void withStore(ApiContext &context, httplib::Response &res, const std::function<void(Store &)> &work);

// Compares in time that depends only on the expected secret's length.
bool sameSecret(std::string_view given, std::string_view expected);

class ApiServer {
public:
    ApiServer(const ApiOptions &options, std::function<void()> eventQueued, Metrics *metrics = nullptr);
    ~ApiServer();
    ApiServer(const ApiServer &) = delete;
    ApiServer &operator=(const ApiServer &) = delete;

    // Binds and serves on threads of its own; false with why (a bad address, a port taken, no token off loopback).
    bool start(std::string &error);
    void stop();
    std::string address() const { return address_; }  // HOST:PORT as bound
    const std::vector<std::pair<std::string, std::string>> &routes() const { return context_.routes; }

private:
    bool authorised(const httplib::Request &req, httplib::Response &res);
    void admit(const http::RequestHead &head, const http::Peer &peer, http::Admission &admission);
    void serve(http::RequestHead &head, std::string &body, const http::Peer &peer, http::Answer &answer);
    bool hostAllowed(const std::string &host, const http::Peer &peer) const;

    ApiOptions options_;
    StorePool stores_;
    std::atomic<bool> stopping_{false};
    ApiContext context_;
    Router router_;
    std::unique_ptr<http::Front> front_;
    std::string boundHost_;
    std::string address_;
};

// The route modules (each in its own file under api/).
void addEventRoutes(Router &server, ApiContext &context);
void addPostingRoutes(Router &server, ApiContext &context);
void addHotelRoutes(Router &server, ApiContext &context);
void addWebhookRoutes(Router &server, ApiContext &context);  // webhooks and the reconciliation
void addWebRoutes(Router &server, ApiContext &context);  // the operator's page, its session, /metrics
void addAlertRoutes(Router &server, ApiContext &context);  // the wake-up calls' chains and the alerts

}  // namespace roomlink::host
