#include "cli/audit_views.h"

namespace roomlink::host {

ViewJson webhookJson(const WebhookSubscription &w) {
    return ViewJson{{"id", w.id},
                {"url", w.url},
                {"kinds", w.kinds},
                {"source", w.source},
                {"cursor", w.cursor},
                {"lag", w.lag},
                {"state", w.state},
                {"delivered", w.delivered},
                {"failures", w.failures},
                {"attempts", w.attempts},
                {"last_status", w.lastStatus},
                {"last_answer", w.lastAnswer},
                {"last_attempt_at", w.lastAttemptAt},
                {"retrying_since", w.retryingSince},
                {"created_at", w.createdAt}};
}

ViewJson reconciliationJson(const Reconciliation &r) {
    ViewJson kinds = ViewJson::object();
    for (const ReconciledKind &k : r.kinds) {
        ViewJson j = {{"count", k.count}};
        if (k.kind == "charge") {
            j["total"] = jsonAmount(static_cast<double>(k.totalCents) / 100.0);
            j["without_amount"] = k.withoutAmount;
        }
        j["first_cursor"] = k.firstCursor;
        j["last_cursor"] = k.lastCursor;
        j["hash"] = k.hash;
        j["previous_hash"] = k.previousHash;
        if (k.pmsCount) {
            ViewJson pms = {{"count", *k.pmsCount}};
            if (k.pmsTotalCents) pms["total"] = jsonAmount(static_cast<double>(*k.pmsTotalCents) / 100.0);
            pms["reported_at"] = k.reportedAt;
            j["pms"] = pms;
            j["matches"] = !k.mismatch();
            ViewJson difference = {{"count", k.count - *k.pmsCount}};
            if (k.pmsTotalCents) difference["total"] = jsonAmount(static_cast<double>(k.totalCents - *k.pmsTotalCents) / 100.0);
            j["difference"] = difference;
        } else {
            j["pms"] = nullptr;
            j["matches"] = nullptr;
        }
        kinds[k.kind] = j;
    }
    ViewJson gaps = ViewJson::array();
    for (const CursorGap &g : r.gaps) gaps.push_back({{"from", g.from}, {"to", g.to}, {"reason", g.reason}});
    return ViewJson{{"date", r.date}, {"kinds", kinds}, {"gaps", gaps}, {"mismatch", mismatchText(r)}};
}

}  // namespace roomlink::host
