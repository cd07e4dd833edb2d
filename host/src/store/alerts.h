// Alerts: what the operator must see until someone on a shift acknowledges it on the server (who, when, a note).
// At most one alert is open for a kind and a subject; a condition that persists updates that one's text.
// Kinds: "wakeup" (a call's follow-ups ended unanswered, subject the room), "link" (the link down too long),
// "clock" (the exchange's clock is off), "webhook" (a subscription failing), "reconciliation" (a PMS's totals differ).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/store.h"

namespace roomlink::host {

struct Alert {
    int64_t id = 0;
    std::string kind, subject, text, raisedAt, acknowledgedAt, acknowledgedBy, note;
    std::string state;     // open, acknowledged, cleared
    std::string closedAt;  // when acknowledged or cleared; empty while open
};

// Opens an alert of this kind for this subject, or, when one is open, updates its text and returns its id.
int64_t raiseAlert(Store &store, const std::string &kind, const std::string &subject, const std::string &text);
// The condition is over (e.g. the exchange's clock is right again): closes the open one, if any, as cleared.
bool clearAlert(Store &store, const std::string &kind, const std::string &subject);
// false when there is no such open alert.
bool acknowledgeAlert(Store &store, int64_t id, const std::string &who, const std::string &note);
std::vector<Alert> openAlerts(Store &store);                 // oldest first
std::vector<Alert> alerts(Store &store, int64_t limit);      // newest first, open and closed
std::optional<Alert> alertById(Store &store, int64_t id);
int64_t openAlertCount(Store &store, const std::string &kind = {});  // of that kind; empty: of every kind

}  // namespace roomlink::host
