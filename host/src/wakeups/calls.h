// The wake-up calls as the operator follows them: each chain of tries (the first order and its follow-ups), with
// what the exchange reported of each and the alert that ended it, for `wakeups`, /v1/wakeups and the page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/store.h"

namespace roomlink::host {

struct WakeUpTry {
    int64_t eventId = 0;
    int tryNo = 1;
    std::string wakeAt, state;     // the order's event state (pending, done, ...)
    std::string outcome, reportedAt;  // the exchange's report of the call; empty while none came
};

struct WakeUpChain {
    int64_t id = 0;  // the first order's event id
    std::string room, wakeAt;  // the first order's
    int followUps = -1, followUpMinutes = -1;  // the call's own policy; -1: its room class's or the settings'
    int64_t seriesId = 0;
    std::vector<WakeUpTry> tries;  // in order
    // answered, unanswered (the tries are over), waiting (a try is still to ring), cancelled
    std::string state;
};

// The latest chains (newest first), at most limit of them; room empty: of every room.
std::vector<WakeUpChain> wakeUpChains(Store &store, int64_t limit, const std::string &room = {});
nlohmann::ordered_json wakeUpChainJson(const WakeUpChain &chain);

struct Alert;
nlohmann::ordered_json alertJson(const Alert &alert);

}  // namespace roomlink::host
