// The chain's HTTP API over the fabric: hotel events for a property become commands on its commands stream (the
// Idempotency-Key is the command's id), and every answer is read from the streams, so that any number of gateways
// give the same answers. Served through the host's hardened HTTP front.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "chain.h"
#include "settings.h"

namespace roomlink::host::http {
class Front;
}

namespace roomlink::gateway {

inline constexpr size_t kMaxBody = 64 * 1024;
inline constexpr size_t kMaxBatchBody = 4 * 1024 * 1024;
inline constexpr size_t kMaxBatch = 1000;
inline constexpr size_t kMaxCommandId = 200;  // as the edge takes them
inline constexpr int kMaxWaitSeconds = 60;

// The routes served, as the API's document names them: method and path ("/v1/events/{id}").
std::vector<std::pair<std::string, std::string>> gatewayRoutes();

// Why an event body would be refused before it is sent (empty: none), and the field at fault; prefix goes before
// the field's name (a batch's "events[3].").
std::string eventProblem(const nlohmann::ordered_json &event, std::string &field, const std::string &prefix = {});

class GatewayApi {
public:
    GatewayApi(const GatewaySettings &settings, Chain &chain);
    ~GatewayApi();
    GatewayApi(const GatewayApi &) = delete;
    GatewayApi &operator=(const GatewayApi &) = delete;
    bool start(std::string &error);
    void stop();
    int port() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace roomlink::gateway
