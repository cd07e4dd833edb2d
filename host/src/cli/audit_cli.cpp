// `webhooks` (the subscriptions, their cursors, lag and last answers) and `reconcile --date` (a day's counts, sums,
// hash chain and lost cursors): reads of the store alone, without the HTTP client.
#include <regex>

#include "cli/audit_views.h"
#include "cli/cli.h"
#include "cli/table.h"
#include "clock.h"

namespace roomlink::host {
namespace {

// As the other views: bytes that are no UTF-8 show as U+FFFD rather than failing the view.
void printJson(const ViewJson &document) {
    printf("%s\n", document.dump(-1, ' ', false, ViewJson::error_handler_t::replace).c_str());
}

int webhooksView(Store &store, bool json) {
    auto list = webhooks(store);
    if (json) {
        ViewJson out = ViewJson::array();
        for (const WebhookSubscription &w : list) out.push_back(webhookJson(w));
        printJson({{"webhooks", out}});
        return 0;
    }
    Table t({"id", "url", "kinds", "state", "cursor", "lag", "delivered", "failures", "last answer", "at"});
    for (const WebhookSubscription &w : list) {
        std::string kinds;
        for (const std::string &k : w.kinds) kinds += (kinds.empty() ? "" : ",") + k;
        t.add({std::to_string(w.id) + (w.source == "config" ? " (config)" : ""), w.url, kinds, w.state, std::to_string(w.cursor),
               std::to_string(w.lag), std::to_string(w.delivered), std::to_string(w.failures), w.lastAnswer.empty() ? "-" : w.lastAnswer,
               w.lastAttemptAt.empty() ? "-" : w.lastAttemptAt});
    }
    if (t.empty()) printf("no webhook subscriptions\n");
    else t.print(stdout);
    return 0;
}

int reconcileView(Store &store, const std::string &date, bool json) {
    Reconciliation r = reconcileDay(store, date);
    if (json) {
        printJson(reconciliationJson(r));
        return r.gaps.empty() && mismatchText(r).empty() ? 0 : 1;
    }
    printf("Reconciliation of %s\n", date.c_str());
    Table t({"kind", "count", "total", "cursors", "hash", "PMS"});
    for (const ReconciledKind &k : r.kinds) {
        std::string pms = !k.pmsCount ? "-" : std::to_string(*k.pmsCount) + (k.pmsTotalCents ? " / " + centsText(*k.pmsTotalCents) : "") +
                                                  (k.mismatch() ? " DIFFERS" : " agrees");
        t.add({k.kind, std::to_string(k.count), k.kind == "charge" ? centsText(k.totalCents) : "-",
               k.count == 0 ? "-" : std::to_string(k.firstCursor) + ".." + std::to_string(k.lastCursor), k.hash.substr(0, 16), pms});
    }
    t.print(stdout);
    for (const CursorGap &g : r.gaps)
        printf("gap: cursor %lld%s: %s\n", static_cast<long long>(g.from), g.to == g.from ? "" : (".." + std::to_string(g.to)).c_str(), g.reason.c_str());
    if (std::string text = mismatchText(r); !text.empty()) printf("differs: %s\n", text.c_str());
    return r.gaps.empty() && mismatchText(r).empty() ? 0 : 1;
}

}  // namespace

void addAuditCommands(CLI::App &app, Action &action) {
    const std::string group = "Views";
    auto json = std::make_shared<bool>(false);
    auto *hooks = app.add_subcommand("webhooks", "the webhook subscriptions: cursor, lag, last answer and failures")->group(group);
    hooks->footer(example("roomlink-host webhooks --json"));
    hooks->add_flag("--json", *json, "one JSON document on stdout, for scripts");
    hooks->callback([json, &action] {
        action = [json](CommandContext &c) {
            Store store(c.existingDatabase(), false);
            return webhooksView(store, *json);
        };
    });
    auto reconcileJson = std::make_shared<bool>(false);
    auto date = std::make_shared<std::string>();
    auto *reconcile = app.add_subcommand("reconcile",
                                         "a day's postings counted and summed, their hash chain, lost cursors and the PMS's figures; "
                                         "exit code 1 when a cursor is lost or the PMS's figures differ")
                          ->group(group);
    reconcile->footer(example("roomlink-host reconcile --date 2026-12-24"));
    reconcile->add_option("--date", *date, "the hotel's local day, YYYY-MM-DD (default: today)");
    reconcile->add_flag("--json", *reconcileJson, "one JSON document on stdout, for scripts");
    reconcile->callback([reconcileJson, date, &action] {
        action = [reconcileJson, date](CommandContext &c) {
            std::string day = date->empty() ? localTimeText().substr(0, 10) : *date;
            static const std::regex kDate(R"(\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01]))");
            if (!std::regex_match(day, kDate)) throw UsageError("--date is YYYY-MM-DD, not '" + day + "'");
            Store store(c.existingDatabase(), false);
            return reconcileView(store, day, *reconcileJson);
        };
    });
}

}  // namespace roomlink::host
