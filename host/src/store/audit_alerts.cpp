#include "store/audit_alerts.h"

namespace roomlink::host {

void raiseWebhookAlert(Store &store, int64_t subscription, const std::string &text) {
    store.writeLog(localTimeTextAt(store.wallNow()), "alert webhook " + std::to_string(subscription) + ": " + text);
    store.flushLog();
}

void clearWebhookAlert(Store &store, int64_t subscription) {
    store.writeLog(localTimeTextAt(store.wallNow()), "webhook " + std::to_string(subscription) + " delivers again");
    store.flushLog();
}

void noteReconciliation(Store &store, const std::string &date, const std::string &text) {
    if (text.empty()) return;
    store.writeLog(localTimeTextAt(store.wallNow()), "alert reconciliation " + date + ": " + text);
    store.flushLog();
}

}  // namespace roomlink::host
