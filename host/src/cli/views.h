// The JSON documents of the views, built once for `--json` and for the HTTP API alike.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "store/outbox.h"
#include "store/health.h"
#include "store/store.h"

namespace roomlink::host {

// Keys in the order written, as the views have always shown them.
using ViewJson = nlohmann::ordered_json;

// What the daemon's record and the queue say, read once for both forms of `status`. code is the status exit code
// (0 serving, 1 no daemon, 3 a daemon that cannot serve).
struct StatusFacts {
    std::vector<std::pair<std::string, std::string>> states;
    std::vector<std::pair<std::string, int64_t>> counts;
    std::vector<Event> events;
    std::vector<Event> waiting;
    bool running = false;
    std::string link;
    bool refused = false;
    StorageFault storage;
    std::optional<RuntimeFacts> runtime;  // the running daemon's record outside the database
    bool hung = false;                    // that record's last pass is older than the daemon's status_hung_s
    Backlog fabric;  // the chain's fabric: shown only when the property is joined or rows still wait
    int code = 0;
    std::string get(const std::string &key) const;
};
StatusFacts readStatusFacts(Store &store, int limit, int waitingAfter);

// What `status --json` shows; code gets the status exit code.
ViewJson statusDocument(const StatusFacts &facts);
ViewJson statusDocument(Store &store, int limit, int waitingAfter, int &code);
ViewJson guestsDocument(Store &store);
ViewJson logDocument(const std::vector<LogRow> &rows);
ViewJson chargeJson(const ChargeRow &row);
ViewJson wakeUpJson(const WakeUpRow &row);
ViewJson roomStatusJson(const RoomStatusRow &row);

// Whether the daemon of that pid still runs; why an open event has not gone out, as the daemon's record tells it.
bool daemonAlive(const std::string &pid);
std::string waitingReason(const Event &e, bool running, const std::function<std::string(const std::string &)> &get);
std::string waitingReason(const Event &e, const StatusFacts &facts);

// Two decimals as a JSON number, or null for a value that is no finite number.
ViewJson jsonAmount(double value);

}  // namespace roomlink::host
