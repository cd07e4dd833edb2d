// GET /v1/postings (the feed of what the exchange posts, followed by cursor, with a long poll), PUT
// /v1/accounts/{account}/items, GET /v1/guests, GET /v1/status and GET /v1/log.
#include <chrono>
#include <cmath>
#include <thread>

#include "api/server.h"
#include "cli/views.h"
#include "validation.h"

namespace roomlink::host {
namespace {

constexpr int kMaxPostings = 1000;
constexpr int kMaxWaitSeconds = 60;
constexpr size_t kMaxBillItems = 256;  // what the driver's bill request takes from the host
constexpr auto kPollStep = std::chrono::milliseconds(20);

// A query parameter of whole digits within bounds; false with the problem answered.
bool numberParam(const httplib::Request &req, httplib::Response &res, const char *name, int64_t low, int64_t high, int64_t &value) {
    if (!req.has_param(name)) return true;
    std::string text = req.get_param_value(name);
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos || std::stoll(text) < low ||
        std::stoll(text) > high) {
        sendProblem(res, 400, std::string(name) + " is a whole number from " + std::to_string(low) + " to " + std::to_string(high), name);
        return false;
    }
    value = std::stoll(text);
    return true;
}

Json postingsAfter(Store &store, int64_t after, int64_t limit) {
    // Kept prepared with the connection: a long poll asks again every few milliseconds.
    CachedStatement query = store.database().cached(
        "SELECT p.seq, p.kind, c.room, c.digits, c.posted_at, c.duration_s, c.cost, c.recorded_at, c.cost_text, c.flag, "
        "w.code, w.room, w.wake_at, w.status, w.reported_at, r.room, r.status, r.reported_at, c.duration_text, c.posted_text "
        "FROM postings AS p "
        "LEFT JOIN charges AS c ON p.kind = 'charge' AND c.id = p.row_id "
        "LEFT JOIN wakeups AS w ON p.kind = 'wakeup' AND w.id = p.row_id "
        "LEFT JOIN room_status AS r ON p.kind = 'room_status' AND r.id = p.row_id "
        "WHERE p.seq > ? ORDER BY p.seq LIMIT ?");
    Statement &s = *query;
    s.bind(1, after).bind(2, limit);
    Json list = Json::array();
    while (s.step()) {
        std::string kind = s.text(1);
        Json item;
        if (kind == "charge")
            item = chargeJson({s.text(2), s.text(3), s.text(4), s.isNull(5) ? std::nullopt : std::optional<int64_t>(s.integer(5)),
                               s.isNull(6) ? std::nan("") : s.real(6), s.text(7), s.text(8), s.text(9), s.text(18), s.text(19)});
        else if (kind == "wakeup")
            item = wakeUpJson({s.text(10), s.text(11), s.text(12), s.text(13), s.text(14)});
        else
            item = roomStatusJson({s.text(15), s.text(16), s.text(17)});
        Json entry = {{"cursor", s.integer(0)}, {"kind", kind}};
        entry.update(item);
        list.push_back(std::move(entry));
    }
    return list;
}

void getPostings(ApiContext &context, const httplib::Request &req, httplib::Response &res) {
    int64_t after = 0, wait = 0, limit = 100;
    if (!numberParam(req, res, "after", 0, INT64_MAX / 2, after) || !numberParam(req, res, "wait", 0, kMaxWaitSeconds, wait) ||
        !numberParam(req, res, "limit", 1, kMaxPostings, limit))
        return;
    // A poll beyond those that may wait at once answers with what there is, and the client asks again.
    bool mayWait = wait > 0 && context.waitingPolls.fetch_add(1) < context.maxWaitingPolls;
    struct Leave {
        std::atomic<int> &count;
        bool counted;
        ~Leave() {
            if (counted) count.fetch_sub(1);
        }
    } leave{context.waitingPolls, wait > 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(mayWait ? wait : 0);
    withStore(context, res, [&](Store &store) {
        // A long poll asks again every few milliseconds: a read of the feed's key, no write lock.
        Json list = postingsAfter(store, after, limit);
        while (list.empty() && std::chrono::steady_clock::now() < deadline && !context.stopping.load()) {
            std::this_thread::sleep_for(kPollStep);
            list = postingsAfter(store, after, limit);
        }
        int64_t cursor = list.empty() ? after : list.back()["cursor"].get<int64_t>();
        sendJson(res, 200, Json{{"cursor", cursor}, {"postings", list}});
    });
}

// The items the exchange's bill request is answered with: the API's own items of the account, replaced whole;
// the calls that the exchange posted and the items of the command line stay.
void putItems(ApiContext &context, const httplib::Request &req, httplib::Response &res) {
    int64_t account = 0;
    if (std::string why = parseDriverInteger(req.matches[1].str(), 1, "account", account); !why.empty())
        return sendProblem(res, 400, why, "account");
    Json body;
    if (!readJsonBody(req, res, body)) return;
    if (!body.contains("items") || !body["items"].is_array()) return sendProblem(res, 400, "items must be an array", "items");
    const Json &items = body["items"];
    if (items.size() > kMaxBillItems)
        return sendProblem(res, 400, "an account takes at most " + std::to_string(kMaxBillItems) + " items", "items");
    std::vector<std::pair<std::string, double>> parsed;
    for (size_t i = 0; i < items.size(); ++i) {
        std::string at = "items[" + std::to_string(i) + "]";
        const Json &item = items[i];
        if (!item.is_object() || !item.contains("description") || !item["description"].is_string())
            return sendProblem(res, 400, at + ".description is required, a string", at + ".description");
        std::string description = item["description"].get<std::string>();
        if (std::string why = checkText(description, at + ".description"); !why.empty()) return sendProblem(res, 400, why, at + ".description");
        // The room and guest number of the widest request: any that the account's guests have fit within them.
        if (std::string why = checkBillItem("9999999999", "2147483647", description); !why.empty())
            return sendProblem(res, 400, at + ".description is too long for the exchange's frame", at + ".description");
        std::string amountText;
        if (item.contains("amount") && item["amount"].is_string()) amountText = item["amount"].get<std::string>();
        else if (item.contains("amount") && item["amount"].is_number()) {
            char buffer[64];
            snprintf(buffer, sizeof buffer, "%.2f", item["amount"].get<double>());
            if (std::fabs(std::round(item["amount"].get<double>() * 100) - item["amount"].get<double>() * 100) > 1e-6)
                return sendProblem(res, 400, at + ".amount takes at most two decimals", at + ".amount");
            amountText = buffer;
        } else {
            return sendProblem(res, 400, at + ".amount is required: a number such as 12.50", at + ".amount");
        }
        double amount = 0;
        if (std::string why = parseAmount(amountText, at + ".amount", amount); !why.empty()) return sendProblem(res, 400, why, at + ".amount");
        parsed.emplace_back(description, amount);
    }
    withStore(context, res, [&](Store &store) {
        if (!store.replaceApiBillItems(account, parsed))
            return sendProblem(res, 404, "there is no account " + std::to_string(account), "account");
        Json list = Json::array();
        for (const BillItemRow &row : store.billItems(account))
            list.push_back({{"description", row.description}, {"amount", jsonAmount(row.amount)}, {"posted_at", row.postedAt}});
        sendJson(res, 200, Json{{"account", account}, {"items", list}});
    });
}

}  // namespace

void addPostingRoutes(Router &server, ApiContext &context) {
    addRoute(server, context, "GET", "/v1/postings", [&context](const httplib::Request &req, httplib::Response &res) { getPostings(context, req, res); });
}

void addHotelRoutes(Router &server, ApiContext &context) {
    addRoute(
        server, context, "PUT", "/v1/accounts/{account}/items",
        [&context](const httplib::Request &req, httplib::Response &res) { putItems(context, req, res); }, R"(/v1/accounts/([^/]+)/items)");
    addRoute(server, context, "GET", "/v1/guests", [&context](const httplib::Request &, httplib::Response &res) {
        withStore(context, res, [&](Store &store) { sendJson(res, 200, Json{{"guests", guestsDocument(store)}}); });
    });
    addRoute(server, context, "GET", "/v1/status", [&context](const httplib::Request &req, httplib::Response &res) {
        int64_t limit = 20;
        if (!numberParam(req, res, "limit", 1, 1000, limit)) return;
        withStore(context, res, [&](Store &store) {
            int code = 0;
            Json document = statusDocument(store, static_cast<int>(limit), context.options.statusWaitingSeconds, code);
            document["api"] = {{"waiting_polls", context.waitingPolls.load()}, {"max_waiting_polls", context.maxWaitingPolls}};
            sendJson(res, 200, document);
        });
    });
    addRoute(server, context, "GET", "/v1/log", [&context](const httplib::Request &req, httplib::Response &res) {
        int64_t after = 0, limit = 1000;
        if (!numberParam(req, res, "after", 0, INT64_MAX / 2, after) || !numberParam(req, res, "limit", 1, 10000, limit)) return;
        withStore(context, res, [&](Store &store) {
            // Oldest first from the cursor on, so that a reader that follows it misses no line.
            Statement s = store.database().prepare("SELECT id, at, text FROM log WHERE id > ? ORDER BY id LIMIT ?");
            s.bind(1, after).bind(2, limit);
            std::vector<LogRow> rows;
            while (s.step()) rows.push_back({s.integer(0), s.text(1), s.text(2)});
            int64_t cursor = rows.empty() ? after : rows.back().id;
            sendJson(res, 200, Json{{"cursor", cursor}, {"lines", logDocument(rows)}});
        });
    });
}

}  // namespace roomlink::host
