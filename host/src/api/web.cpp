// The operator's page, its session and /metrics, on the API's server. The page is public (it holds no data);
// what it reads needs the token, or beyond it a session cookie that the token bought once.
#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "api/metrics.h"
#include "api/server.h"
#include "api/web_assets.h"
#include "clock.h"
#include "room_status.h"

namespace roomlink::host {
namespace {

constexpr const char *kCookie = "roomlink_session";
constexpr auto kSessionLife = std::chrono::hours(12);
constexpr size_t kMaxSessions = 256;
constexpr int64_t kLogLines = 500;  // the log lines a page starts with
// The page's own files only: no inline script or style, no other origin, no framing.
constexpr const char *kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; form-action 'self'; "
    "base-uri 'none'; frame-ancestors 'none'";

// The sessions the page holds beyond loopback: random identifiers, kept in memory, ended by time or a restart.
class WebSessions {
public:
    std::string open() {
        unsigned char bytes[32];
        size_t got = 0;
        while (got < sizeof bytes) {
            ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
            if (n <= 0) return {};
            got += static_cast<size_t>(n);
        }
        static const char digits[] = "0123456789abcdef";
        std::string id;
        for (unsigned char b : bytes) id += {digits[b >> 4], digits[b & 15]};
        auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        prune(now);
        if (sessions_.size() >= kMaxSessions) sessions_.erase(oldest());
        sessions_[id] = now + kSessionLife;
        return id;
    }

    bool valid(const std::string &id) {
        if (id.size() != 64) return false;
        std::lock_guard lock(mutex_);
        auto now = std::chrono::steady_clock::now();
        prune(now);
        for (const auto &[known, until] : sessions_)
            if (sameSecret(id, known)) return true;
        return false;
    }

    void close(const std::string &id) {
        std::lock_guard lock(mutex_);
        sessions_.erase(id);
    }

private:
    void prune(std::chrono::steady_clock::time_point now) {
        for (auto i = sessions_.begin(); i != sessions_.end();) i = i->second <= now ? sessions_.erase(i) : std::next(i);
    }
    std::map<std::string, std::chrono::steady_clock::time_point>::iterator oldest() {
        auto o = sessions_.begin();
        for (auto i = sessions_.begin(); i != sessions_.end(); ++i)
            if (i->second < o->second) o = i;
        return o;
    }
    std::mutex mutex_;
    std::map<std::string, std::chrono::steady_clock::time_point> sessions_;
};

std::string cookieValue(const httplib::Request &req, const std::string &name) {
    std::string header = req.get_header_value("Cookie");
    size_t at = 0;
    while (at < header.size()) {
        size_t end = header.find(';', at);
        if (end == std::string::npos) end = header.size();
        std::string part = header.substr(at, end - at);
        size_t first = part.find_first_not_of(' ');
        if (first != std::string::npos) part = part.substr(first);
        if (part.compare(0, name.size() + 1, name + "=") == 0) return part.substr(name.size() + 1);
        at = end + 1;
    }
    return {};
}

}  // namespace

void addWebRoutes(Router &server, ApiContext &context) {
    auto sessions = std::make_shared<WebSessions>();
    // The page's own files hold no data, and the log-in takes the token itself: both need none, by exact path and
    // method ("/" as a prefix would let in every path).
    context.authorisers.push_back([](const httplib::Request &req) {
        if (req.method == "POST") return req.path == "/web/session";
        return (req.method == "GET" || req.method == "HEAD") && findWebAsset(req.path) != nullptr;
    });
    // A session reads: it lets in GET and HEAD only, so a page left open can change nothing; beyond reading it may
    // only end itself.
    context.authorisers.push_back([sessions](const httplib::Request &req) {
        bool reads = req.method == "GET" || req.method == "HEAD";
        bool endsItself = req.method == "DELETE" && req.path == "/web/session";
        return (reads || endsItself) && sessions->valid(cookieValue(req, kCookie));
    });

    auto asset = [](const httplib::Request &req, httplib::Response &res) {
        const WebAsset *a = findWebAsset(req.path);
        if (a == nullptr) return sendProblem(res, 404, "no such file");
        res.set_header("Cache-Control", "no-cache");
        res.set_content(reinterpret_cast<const char *>(a->data), a->size, a->contentType);
    };
    for (const char *path : {"/", "/index.html", "/app.css", "/app.js", "/icon.svg"}) server.Get(path, asset);

    server.Post("/web/session", [&context, sessions](const httplib::Request &req, httplib::Response &res) {
        if (context.options.token.empty()) {
            res.status = 204;  // no token is set: the page needs no session
            return;
        }
        Json body;
        if (!readJsonBody(req, res, body)) return;
        if (!body.contains("token") || !body["token"].is_string() || !sameSecret(body["token"].get<std::string>(), context.options.token))
            return sendProblem(res, 403, "the token is not the one configured", "token");
        std::string id = sessions->open();
        if (id.empty()) return sendProblem(res, 500, "no random bytes for a session");
        res.set_header("Set-Cookie", std::string(kCookie) + "=" + id + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                                         std::to_string(std::chrono::seconds(kSessionLife).count()));
        res.status = 204;
    });
    server.Delete("/web/session", [sessions](const httplib::Request &req, httplib::Response &res) {
        sessions->close(cookieValue(req, kCookie));
        res.set_header("Set-Cookie", std::string(kCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
        res.status = 204;
    });

    // The link as the page shows it: the daemon's record in the database, with what only the running daemon knows.
    server.Get("/web/status", [&context](const httplib::Request &, httplib::Response &res) {
        withStore(context, res, [&](Store &store) {
            auto get = [&](const char *key) { return store.state(key).value_or(""); };
            Json link = {{"state", get("link")}, {"since", get("link_since")}, {"reason", get("link_reason")}};
            std::string login = get("login");
            if (login.rfind("refused", 0) == 0) {
                link["login_refused_since"] = get("login_refused_since");
                link["login_refused_reason"] = login.size() > 9 ? login.substr(9) : "";
            }
            if (context.metrics != nullptr) {
                Metrics::LinkFacts facts = context.metrics->linkFacts();
                link["last_login"] = facts.lastLogIn;
                link["last_poll_answered"] = facts.lastPollAnswered;
            }
            // Whether a change (retrying or dismissing an event) needs the token besides the page's session.
            sendJson(res, 200, Json{{"now", localTimeText()}, {"token_required", !context.options.token.empty()}, {"link", link}});
        });
    });

    // Where the page's feeds begin: today's first posting, and the last lines of the log.
    server.Get("/web/start", [&context](const httplib::Request &, httplib::Response &res) {
        withStore(context, res, [&](Store &store) {
            Database &db = store.database();
            Statement p = db.prepare(
                "SELECT coalesce(min(p.seq) - 1, (SELECT coalesce(max(seq), 0) FROM postings)) FROM postings AS p "
                "LEFT JOIN charges AS c ON p.kind = 'charge' AND c.id = p.row_id "
                "LEFT JOIN wakeups AS w ON p.kind = 'wakeup' AND w.id = p.row_id "
                "LEFT JOIN room_status AS r ON p.kind = 'room_status' AND r.id = p.row_id "
                "WHERE coalesce(c.recorded_at, w.reported_at, r.reported_at) >= ?");
            p.bind(1, localTimeText().substr(0, 10));
            int64_t postings = p.step() ? p.integer(0) : 0;
            Statement l = db.prepare("SELECT coalesce(max(id), 0) FROM log");
            int64_t log = l.step() ? l.integer(0) : 0;
            // The room status codes in words, so that the page says them as the command line does.
            Json words = Json::object();
            for (size_t i = 0; i < kRoomStatusWordCount; ++i) words[kRoomStatusWords[i].code] = kRoomStatusWords[i].words;
            sendJson(res, 200, Json{{"postings_after", postings}, {"log_after", std::max<int64_t>(0, log - kLogLines)}, {"room_status_words", words}});
        });
    });

    server.Get("/metrics", [&context](const httplib::Request &, httplib::Response &res) {
        if (context.metrics == nullptr) return sendProblem(res, 404, "this server keeps no metrics");
        withStore(context, res, [&](Store &store) {
            res.set_content(context.metrics->render(readQueueGauges(store)), "text/plain; version=0.0.4; charset=utf-8");
        });
    });

    // Every answer of the server, the API's too: no script but the page's own, no sniffing, no framing, no referrer.
    server.set_default_headers({{"Content-Security-Policy", kPolicy},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "no-referrer"},
                                {"X-Frame-Options", "DENY"}});
}

}  // namespace roomlink::host
