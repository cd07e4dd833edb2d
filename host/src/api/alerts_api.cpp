// The wake-up calls and the alerts: GET /v1/wakeups (the chains of tries), GET /v1/alerts and
// POST /v1/alerts/{id}/ack, which needs the token (the page's session only reads).
#include "api/server.h"
#include "store/alerts.h"
#include "validation.h"
#include "wakeups/calls.h"

namespace roomlink::host {
namespace {

constexpr int64_t kMaxListed = 1000;

// A whole number from 1 to kMaxListed in the parameter, else its default; false with the problem answered.
bool limitParam(const httplib::Request &req, httplib::Response &res, int64_t &limit) {
    if (!req.has_param("limit")) return true;
    if (!parseDriverInteger(req.get_param_value("limit"), 1, "limit", limit).empty() || limit < 1 || limit > kMaxListed) {
        sendProblem(res, 400, "limit is from 1 to " + std::to_string(kMaxListed), "limit");
        return false;
    }
    return true;
}

}  // namespace

void addAlertRoutes(Router &server, ApiContext &context) {
    addRoute(server, context, "GET", "/v1/wakeups", [&context](const httplib::Request &req, httplib::Response &res) {
        int64_t limit = 50;
        if (!limitParam(req, res, limit)) return;
        std::string room = req.has_param("room") ? req.get_param_value("room") : "";
        if (!room.empty())
            if (std::string why = checkRoom(room, "room"); !why.empty()) return sendProblem(res, 400, why, "room");
        withStore(context, res, [&](Store &store) {
            Json list = Json::array();
            for (const WakeUpChain &c : wakeUpChains(store, limit, room)) list.push_back(wakeUpChainJson(c));
            sendJson(res, 200, Json{{"wakeups", list}});
        });
    });
    addRoute(server, context, "GET", "/v1/alerts", [&context](const httplib::Request &req, httplib::Response &res) {
        int64_t limit = 50;
        if (!limitParam(req, res, limit)) return;
        std::string state = req.has_param("state") ? req.get_param_value("state") : "open";
        if (state != "open" && state != "all") return sendProblem(res, 400, "state is open or all", "state");
        withStore(context, res, [&](Store &store) {
            Json list = Json::array();
            for (const Alert &a : state == "open" ? openAlerts(store) : alerts(store, limit)) list.push_back(alertJson(a));
            sendJson(res, 200, Json{{"alerts", list}});
        });
    });
    addRoute(
        server, context, "POST", "/v1/alerts/{id}/ack",
        [&context](const httplib::Request &req, httplib::Response &res) {
            Json body;
            if (!readJsonBody(req, res, body)) return;
            for (auto it = body.begin(); it != body.end(); ++it)
                if (it.key() != "by" && it.key() != "note") return sendProblem(res, 400, it.key() + " is no field of an acknowledgement", it.key());
            for (const char *field : {"by", "note"})
                if (body.contains(field) && !body[field].is_string()) return sendProblem(res, 400, std::string(field) + " must be a string", field);
            std::string by = body.value("by", std::string()), note = body.value("note", std::string());
            if (by.empty()) return sendProblem(res, 400, "by is required: who acknowledges the alert", "by");
            for (auto [field, value] : {std::pair{"by", &by}, {"note", &note}})
                if (std::string why = checkText(*value, field); !why.empty()) return sendProblem(res, 400, why, field);
            int64_t id = std::stoll(req.matches[1].str());
            withStore(context, res, [&](Store &store) {
                bool acknowledged = acknowledgeAlert(store, id, by, note);
                auto a = alertById(store, id);
                if (!a) return sendProblem(res, 404, "there is no alert " + std::to_string(id));
                if (!acknowledged) return sendProblem(res, 409, "alert " + std::to_string(id) + " is " + a->state + " already");
                sendJson(res, 200, alertJson(*a));
            });
        },
        R"(/v1/alerts/(\d{1,18})/ack)");
}

}  // namespace roomlink::host
