// The webhook subscriptions and a day's reconciliation as JSON documents: the same for the API's answers and the
// command line's --json.
#pragma once

#include "cli/views.h"
#include "store/reconciliation.h"
#include "store/webhooks.h"

namespace roomlink::host {

ViewJson webhookJson(const WebhookSubscription &w);  // never the secret
ViewJson reconciliationJson(const Reconciliation &r);

}  // namespace roomlink::host
