// Wake-up calls followed up: when the exchange reports that nobody answered (or the line was busy), the call is
// ordered again a few minutes later, as a wake-up order of its own linked to the first of its chain, up to a number
// of tries; after the last one an alert tells the operator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store/store.h"

namespace roomlink::host {

struct FollowUpPolicy {
    int followUps = 2;  // tries after the first
    int minutes = 5;    // between a report of no answer and the next ring
};

// Whether the exchange's answer status says that nobody took the call: no answer or a busy line.
bool unanswered(const std::string &status);

// The policy of a chain: the call's own, else that of its room's class, else the defaults (the settings').
FollowUpPolicy policyFor(Store &store, const Event &first, const FollowUpPolicy &defaults);

// A room's class and a class's policy, kept in the store.
void setRoomClass(Store &store, const std::string &room, const std::string &roomClass);  // empty: none
void setClassPolicy(Store &store, const std::string &roomClass, const FollowUpPolicy &policy);
std::optional<FollowUpPolicy> classPolicy(Store &store, const std::string &roomClass);

struct FollowUp {
    int64_t order = 0;   // the wake-up order the report answers; 0 when none of the host's matches it
    int64_t queued = 0;  // the follow-up order queued
    int64_t alert = 0;   // the alert raised after the last try
};

// Called with a wake-up report ("22") inside the transaction that records it: links the report to its order and
// follows it up. A report that repeats one already followed up queues nothing more.
FollowUp followUpReport(Store &store, const WakeUpRow &report, const FollowUpPolicy &defaults);

}  // namespace roomlink::host
