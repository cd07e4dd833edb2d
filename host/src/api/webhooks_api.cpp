// GET and POST /v1/webhooks, GET and DELETE /v1/webhooks/{id}: the subscriptions the daemon delivers to (their
// secrets go in, never out); GET /v1/reconciliation and PUT /v1/reconciliation/{date}: the night audit's numbers.
#include <cmath>
#include <regex>

#include "api/server.h"
#include "cli/audit_views.h"
#include "cli/views.h"
#include "store/audit_alerts.h"
#include "store/reconciliation.h"
#include "store/webhooks.h"

namespace roomlink::host {

namespace {

bool validDate(const std::string &date) {
    static const std::regex kDate(R"(\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01]))");
    return std::regex_match(date, kDate);
}

void postWebhook(ApiContext &context, const httplib::Request &req, httplib::Response &res) {
    Json body;
    if (!readJsonBody(req, res, body)) return;
    for (const auto &[name, value] : body.items())
        if (name != "url" && name != "kinds" && name != "secret") return sendProblem(res, 400, "a webhook takes url, kinds and secret, not " + name, name);
    if (!body.contains("url") || !body["url"].is_string()) return sendProblem(res, 400, "url is required, a string", "url");
    std::string url = body["url"].get<std::string>();
    if (std::string why = checkWebhookUrl(url); !why.empty()) return sendProblem(res, 400, why, "url");
    if (!body.contains("kinds") || !body["kinds"].is_array()) return sendProblem(res, 400, "kinds is required, an array of kinds", "kinds");
    std::string list;
    for (const Json &k : body["kinds"]) {
        if (!k.is_string()) return sendProblem(res, 400, "each kind is a string", "kinds");
        list += (list.empty() ? "" : ",") + k.get<std::string>();
    }
    std::vector<std::string> kinds;
    if (std::string why = checkWebhookKinds(list, kinds); !why.empty()) return sendProblem(res, 400, why, "kinds");
    if (!body.contains("secret") || !body["secret"].is_string()) return sendProblem(res, 400, "secret is required, a string", "secret");
    std::string secret = body["secret"].get<std::string>();
    if (std::string why = checkWebhookSecret(secret); !why.empty()) return sendProblem(res, 400, why, "secret");
    withStore(context, res, [&](Store &store) {
        int64_t id = addWebhook(store, url, kinds, secret);
        auto w = webhook(store, id);
        res.set_header("Location", "/v1/webhooks/" + std::to_string(id));
        sendJson(res, 201, webhookJson(*w));
    });
}

void putReconciliation(ApiContext &context, const httplib::Request &req, httplib::Response &res) {
    std::string date = req.matches[1].str();
    if (!validDate(date)) return sendProblem(res, 400, "the date is YYYY-MM-DD", "date");
    Json body;
    if (!readJsonBody(req, res, body)) return;
    std::vector<PmsFigures> figures;
    for (const auto &[name, value] : body.items()) {
        if (name != "charge" && name != "wakeup" && name != "room_status")
            return sendProblem(res, 400, "the figures are given for charge, wakeup and room_status, not " + name, name);
        if (!value.is_object() || !value.contains("count") || !value["count"].is_number_integer() || value["count"].get<int64_t>() < 0)
            return sendProblem(res, 400, name + ".count is required, a whole number from 0", name + ".count");
        PmsFigures f{name, value["count"].get<int64_t>(), std::nullopt};
        for (const auto &[field, ignored] : value.items())
            if (field != "count" && !(field == "total" && name == "charge"))
                return sendProblem(res, 400, name + " takes count" + std::string(name == "charge" ? " and total" : "") + ", not " + field, name + "." + field);
        if (value.contains("total")) {
            const Json &total = value["total"];
            double cents = total.is_number() ? total.get<double>() * 100 : -1e300;
            if (!total.is_number() || std::fabs(cents) > 9e15 || std::fabs(std::round(cents) - cents) > 1e-6)
                return sendProblem(res, 400, "charge.total is a number with at most two decimals", "charge.total");
            f.totalCents = static_cast<int64_t>(std::llround(cents));
        }
        figures.push_back(f);
    }
    if (figures.empty()) return sendProblem(res, 400, "give the PMS's figures of at least one of charge, wakeup, room_status");
    withStore(context, res, [&](Store &store) {
        Reconciliation r = reportPmsFigures(store, date, figures);
        noteReconciliation(store, date, mismatchText(r));
        sendJson(res, 200, reconciliationJson(r));
    });
}

}  // namespace

void addWebhookRoutes(Router &server, ApiContext &context) {
    addRoute(server, context, "GET", "/v1/webhooks", [&context](const httplib::Request &, httplib::Response &res) {
        withStore(context, res, [&](Store &store) {
            Json list = Json::array();
            for (const WebhookSubscription &w : webhooks(store)) list.push_back(webhookJson(w));
            sendJson(res, 200, Json{{"webhooks", list}});
        });
    });
    addRoute(server, context, "POST", "/v1/webhooks", [&context](const httplib::Request &req, httplib::Response &res) { postWebhook(context, req, res); });
    addRoute(
        server, context, "GET", "/v1/webhooks/{id}",
        [&context](const httplib::Request &req, httplib::Response &res) {
            int64_t id = std::stoll(req.matches[1].str());
            withStore(context, res, [&](Store &store) {
                auto w = webhook(store, id);
                if (!w) return sendProblem(res, 404, "there is no webhook " + std::to_string(id));
                sendJson(res, 200, webhookJson(*w));
            });
        },
        R"(/v1/webhooks/(\d{1,18}))");
    addRoute(
        server, context, "DELETE", "/v1/webhooks/{id}",
        [&context](const httplib::Request &req, httplib::Response &res) {
            int64_t id = std::stoll(req.matches[1].str());
            withStore(context, res, [&](Store &store) {
                auto w = webhook(store, id);
                if (!w) return sendProblem(res, 404, "there is no webhook " + std::to_string(id));
                if (w->source == "config")
                    return sendProblem(res, 409, "webhook " + std::to_string(id) + " comes from the configuration: remove webhook_url there");
                removeWebhook(store, id);
                res.status = 204;
            });
        },
        R"(/v1/webhooks/(\d{1,18}))");
    addRoute(server, context, "GET", "/v1/reconciliation", [&context](const httplib::Request &req, httplib::Response &res) {
        std::string date = req.has_param("date") ? req.get_param_value("date") : localTimeText().substr(0, 10);
        if (!validDate(date)) return sendProblem(res, 400, "date is YYYY-MM-DD", "date");
        withStore(context, res, [&](Store &store) { sendJson(res, 200, reconciliationJson(reconcileDay(store, date))); });
    });
    addRoute(
        server, context, "PUT", "/v1/reconciliation/{date}",
        [&context](const httplib::Request &req, httplib::Response &res) { putReconciliation(context, req, res); }, R"(/v1/reconciliation/([^/]+))");
}

}  // namespace roomlink::host
