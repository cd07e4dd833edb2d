#include "store/audit_alerts.h"

#include "store/alerts.h"

namespace roomlink::host {

void raiseWebhookAlert(Store &store, int64_t subscription, const std::string &text) {
    raiseAlert(store, "webhook", std::to_string(subscription), text);
}

void clearWebhookAlert(Store &store, int64_t subscription) { clearAlert(store, "webhook", std::to_string(subscription)); }

void noteReconciliation(Store &store, const std::string &date, const std::string &text) {
    if (text.empty()) clearAlert(store, "reconciliation", date);
    else raiseAlert(store, "reconciliation", date, "the PMS's figures of " + date + " differ: " + text);
}

}  // namespace roomlink::host
