// The alerts that webhooks and the reconciliation raise, in one place: a subscription that keeps failing, a day
// whose counts or sums differ from the PMS's.
#pragma once

#include <cstdint>
#include <string>

#include "store/store.h"

namespace roomlink::host {

void raiseWebhookAlert(Store &store, int64_t subscription, const std::string &text);
void clearWebhookAlert(Store &store, int64_t subscription);
// text empty: the day agrees (an open alert of it is cleared).
void noteReconciliation(Store &store, const std::string &date, const std::string &text);

}  // namespace roomlink::host
