// The HTTP/JSON API that `roomlink-host run` serves to the hotel's management system: its own threads (the
// server's pool), its own database connections, never a call into the driver. Each part of the API adds its
// routes through one function listed in kRouteModules (api/server.cpp).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/options.h"
#include "api/metrics.h"
#include "store/store.h"

namespace roomlink::host {

using Json = nlohmann::ordered_json;

// Request bodies beyond these are answered 413 before any is read into a handler.
inline constexpr size_t kMaxBody = 64 * 1024;
inline constexpr size_t kMaxBatchBody = 4 * 1024 * 1024;
// The server's threads, and how many of them long polls may hold at once.
inline constexpr size_t kServerThreads = 16;
inline constexpr int kMaxWaitingPolls = 8;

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
    // Long polls waiting now: past kMaxWaitingPolls a poll answers at once, so that waits never take every thread.
    std::atomic<int> waitingPolls = 0;
};

// Registers the handler under the documented path (its parameters in braces) and records the route; pattern is the
// server's regular expression for a path with parameters.
void addRoute(httplib::Server &server, ApiContext &context, const std::string &method, const std::string &path,
              httplib::Server::Handler handler, const std::string &pattern = {});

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

    // Binds and serves on a thread of its own; false with why (a bad address, a port taken, no token off loopback).
    bool start(std::string &error);
    void stop();
    std::string address() const { return address_; }  // HOST:PORT as bound
    const std::vector<std::pair<std::string, std::string>> &routes() const { return context_.routes; }

private:
    bool authorised(const httplib::Request &req, httplib::Response &res);

    ApiOptions options_;
    StorePool stores_;
    std::atomic<bool> stopping_{false};
    ApiContext context_;
    httplib::Server server_;
    std::thread thread_;
    std::string address_;
};

// The route modules (each in its own file under api/).
void addEventRoutes(httplib::Server &server, ApiContext &context);
void addPostingRoutes(httplib::Server &server, ApiContext &context);
void addHotelRoutes(httplib::Server &server, ApiContext &context);
void addWebRoutes(httplib::Server &server, ApiContext &context);  // the operator's page, its session, /metrics

}  // namespace roomlink::host
