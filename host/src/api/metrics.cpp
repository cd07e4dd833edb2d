#include "api/metrics.h"

#include "store/alerts.h"
#include "store/outbox.h"

#include <charconv>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "clock.h"
#include "store/store.h"

namespace roomlink::host {
namespace {

// Independent of the locale: a decimal-comma locale must not turn 0.5 into "0,5".
std::string number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// A label value in the exposition format: backslash, double quote and line feed escaped.
std::string escaped(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

void header(std::string &out, const char *name, const char *type, const char *help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// names: up to two label names, the unused ones null.
std::string labelSet(const char *const (&names)[2], const std::vector<std::string> &values) {
    if (names[0] == nullptr) return {};
    std::string out = "{";
    for (size_t i = 0; i < 2 && names[i] != nullptr; ++i)
        out += std::string(i ? "," : "") + names[i] + "=\"" + escaped(i < values.size() ? values[i] : std::string()) + "\"";
    return out + "}";
}

// "YYYY-MM-DD HH:MM:SS" in local time as seconds of the epoch; 0 when it is no such text.
std::time_t secondsOf(const std::string &localText) {
    std::tm tm{};
    if (std::sscanf(localText.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
        return 0;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    return t < 0 ? 0 : t;
}

}  // namespace

double secondsSince(const std::string &localText) {
    std::time_t then = secondsOf(localText);
    return then > 0 ? std::max(0.0, std::difftime(std::time(nullptr), then)) : 0;
}

QueueGauges readQueueGauges(Store &store) {
    QueueGauges g;
    for (const auto &[state, count] : store.eventCounts())
        if (state == "pending" || state == "in-flight") g.depth += count;
    std::vector<Event> oldest = store.openEventsQueuedBefore(localTimeText(1), 1);
    if (!oldest.empty()) g.oldestPendingAgeSeconds = secondsSince(oldest.front().queuedAt);
    Backlog backlog = readBacklog(store);
    g.fabric = backlog.joined;
    g.fabricBacklog = backlog.rows;
    g.fabricBacklogAgeSeconds = backlog.oldestAgeSeconds;
    g.alertsOpen = openAlertCount(store);
    if (auto offset = store.state("exchange_clock_offset_s"); offset && !offset->empty()) g.exchangeClockOffsetSeconds = std::atof(offset->c_str());
    return g;
}

const std::vector<double> &Metrics::latencyBuckets() {
    static const std::vector<double> buckets{0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300};
    return buckets;
}

const std::vector<double> &Metrics::httpLatencyBuckets() {
    static const std::vector<double> buckets{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 10, 60};
    return buckets;
}

namespace {

// One histogram in the exposition format, from per-bucket counts (the last one +Inf).
void histogram(std::string &out, const char *name, const char *help, const std::vector<double> &bounds,
               const std::vector<uint64_t> &counts, double sum, uint64_t count) {
    header(out, name, "histogram", help);
    uint64_t cumulative = 0;
    for (size_t i = 0; i <= bounds.size(); ++i) {
        cumulative += counts[i];
        out += std::string(name) + "_bucket{le=\"" + (i < bounds.size() ? number(bounds[i]) : "+Inf") + "\"} " + std::to_string(cumulative) + "\n";
    }
    out += std::string(name) + "_sum " + number(sum) + "\n";
    out += std::string(name) + "_count " + std::to_string(count) + "\n";
}

void observe(const std::vector<double> &bounds, std::vector<uint64_t> &counts, double seconds) {
    size_t i = 0;
    while (i < bounds.size() && seconds > bounds[i]) ++i;
    ++counts[i];
}

}  // namespace

void Metrics::httpRequest(const std::string &route, int status, double seconds) {
    if (!(seconds >= 0)) seconds = 0;
    std::lock_guard lock(mutex_);
    add(httpRequests_, {route, std::to_string(status)});
    observe(httpLatencyBuckets(), httpLatencyCounts_, seconds);
    httpLatencySum_ += seconds;
    ++httpLatencyCount_;
}

void Metrics::httpFront(std::function<HttpGauges()> source) {
    std::lock_guard lock(mutex_);
    httpSource_ = std::move(source);
}

void Metrics::add(Family &family, Labels labels) {
    if (family.counts.find(labels) == family.counts.end() && family.counts.size() >= kMaxLabelValues)
        for (auto &value : labels) value = "other";
    ++family.counts[labels];
}

void Metrics::messageOut(std::string_view command) {
    std::lock_guard lock(mutex_);
    add(out_, {std::string(command)});
}

void Metrics::messageIn(std::string_view command) {
    std::lock_guard lock(mutex_);
    add(in_, {std::string(command)});
}

void Metrics::acknowledgement(bool success, std::string_view code) {
    std::lock_guard lock(mutex_);
    add(acks_, {success ? "positive" : "negative", std::string(code)});
}

void Metrics::timeout() {
    std::lock_guard lock(mutex_);
    add(timeouts_, {});
}

void Metrics::logIn(bool accepted, const std::string &at) {
    std::lock_guard lock(mutex_);
    add(logIns_, {accepted ? "accepted" : "refused"});
    if (accepted) facts_.lastLogIn = at;
}

void Metrics::pollAnswered(const std::string &at) {
    std::lock_guard lock(mutex_);
    facts_.lastPollAnswered = at;
}

Metrics::LinkFacts Metrics::linkFacts() const {
    std::lock_guard lock(mutex_);
    return facts_;
}

void Metrics::linkState(bool up) {
    std::lock_guard lock(mutex_);
    if (linkUp_ && !up) add(drops_, {});
    linkUp_ = up;
}

void Metrics::postingStored(std::string_view kind) {
    std::lock_guard lock(mutex_);
    add(stored_, {std::string(kind)});
}

void Metrics::postingRefused(std::string_view kind) {
    std::lock_guard lock(mutex_);
    add(refused_, {std::string(kind)});
}

void Metrics::eventFinished(std::string_view state) {
    std::lock_guard lock(mutex_);
    add(events_, {std::string(state)});
}

void Metrics::webhookDelivery(std::string_view answer) {
    std::lock_guard lock(mutex_);
    add(webhooks_, {std::string(answer)});
}

void Metrics::acknowledgementLatency(double seconds) {
    if (!(seconds >= 0)) seconds = 0;
    std::lock_guard lock(mutex_);
    observe(latencyBuckets(), latencyCounts_, seconds);
    latencySum_ += seconds;
    ++latencyCount_;
}

std::string Metrics::render(const QueueGauges &queue) const {
    std::lock_guard lock(mutex_);
    std::string out;
    struct Row {
        const Family *family;
        const char *name, *help;
        const char *labels[2];  // the label names, the unused ones null
        const char *always[4];  // values of the one label shown at 0 before their first count, so that a rate has a start
        bool zero;              // a family without labels shows its sample from the start
    };
    const Row rows[] = {
        {&out_, "roomlink_messages_out_total", "Messages sent to the exchange, by command.", {"command", nullptr}, {}, false},
        {&in_, "roomlink_messages_in_total", "Messages received from the exchange, by command.", {"command", nullptr}, {}, false},
        {&acks_, "roomlink_acknowledgements_total", "Acknowledgements received from the exchange, by result and error code.", {"result", "code"}, {}, false},
        {&timeouts_, "roomlink_timeouts_total", "Requests the exchange did not acknowledge in time.", {}, {}, true},
        {&logIns_, "roomlink_logins_total", "Log-in answers of the exchange, accepted or refused.", {"result", nullptr}, {"accepted", "refused"}, false},
        {&drops_, "roomlink_link_drops_total", "Times the link went from up to down.", {}, {}, true},
        {&stored_, "roomlink_postings_stored_total", "Postings of the exchange committed to the database, by kind.", {"kind", nullptr},
         {"charge", "wakeup", "room_status"}, false},
        {&refused_, "roomlink_postings_refused_total", "Postings refused because the database could not store them, by kind.", {"kind", nullptr},
         {"charge", "wakeup", "room_status"}, false},
        {&events_, "roomlink_events_finished_total", "Host events that reached a final state, by state.", {"state", nullptr},
         {"done", "failed", "rejected", "unconfirmed"}, false},
        {&webhooks_, "roomlink_webhook_deliveries_total", "Webhook deliveries by the receiver's answer (error: none came).", {"answer", nullptr},
         {"2xx", "4xx", "5xx", "error"}, false},
        {&httpRequests_, "roomlink_http_requests_total", "Requests the HTTP API answered, by route and status.", {"route", "status"}, {}, false},
    };
    for (const Row &row : rows) {
        header(out, row.name, "counter", row.help);
        std::map<Labels, uint64_t> counts = row.family->counts;
        if (row.zero) counts.emplace(Labels{}, 0);
        for (const char *value : row.always)
            if (value != nullptr) counts.emplace(Labels{value}, 0);
        for (const auto &[labels, count] : counts)
            out += std::string(row.name) + labelSet(row.labels, labels) + " " + std::to_string(count) + "\n";
    }
    header(out, "roomlink_link_up", "gauge", "1 while the link to the exchange is up, else 0.");
    out += std::string("roomlink_link_up ") + (linkUp_ ? "1" : "0") + "\n";
    header(out, "roomlink_queue_depth", "gauge", "Host events pending or in flight.");
    out += "roomlink_queue_depth " + std::to_string(queue.depth) + "\n";
    header(out, "roomlink_oldest_pending_event_age_seconds", "gauge", "How long the oldest open host event has waited (0 when none does).");
    out += "roomlink_oldest_pending_event_age_seconds " + number(queue.oldestPendingAgeSeconds) + "\n";
    if (queue.fabric) {
        header(out, "roomlink_fabric_backlog", "gauge", "Outbox rows that the chain's fabric has not yet acknowledged.");
        out += "roomlink_fabric_backlog " + std::to_string(queue.fabricBacklog) + "\n";
        header(out, "roomlink_fabric_backlog_oldest_age_seconds", "gauge", "How long the oldest outbox row has waited (0 when none does).");
        out += "roomlink_fabric_backlog_oldest_age_seconds " + number(queue.fabricBacklogAgeSeconds) + "\n";
    }
    header(out, "roomlink_wakeup_alerts_open", "gauge", "Alerts open until acknowledged: wake-up calls nobody answered, the link down, the exchange's clock.");
    out += "roomlink_wakeup_alerts_open " + std::to_string(queue.alertsOpen) + "\n";
    if (queue.exchangeClockOffsetSeconds) {
        header(out, "roomlink_exchange_clock_offset_seconds", "gauge", "How far the exchange's clock is ahead of the host's (behind: negative).");
        out += "roomlink_exchange_clock_offset_seconds " + number(*queue.exchangeClockOffsetSeconds) + "\n";
    }
    histogram(out, "roomlink_event_acknowledgement_latency_seconds",
              "From queueing a host event to the exchange's acknowledgement (the queueing moment in whole seconds).", latencyBuckets(),
              latencyCounts_, latencySum_, latencyCount_);
    histogram(out, "roomlink_http_request_duration_seconds", "How long the HTTP API's handlers took, from the whole request to the answer.",
              httpLatencyBuckets(), httpLatencyCounts_, httpLatencySum_, httpLatencyCount_);
    if (httpSource_) {
        HttpGauges g = httpSource_();
        header(out, "roomlink_http_open_connections", "gauge", "Connections the HTTP API holds open now.");
        out += "roomlink_http_open_connections " + std::to_string(g.openConnections) + "\n";
        header(out, "roomlink_http_refused_connections_total", "counter",
               "Connections the HTTP API cut off: over a cap, too slow, headers too large, or malformed.");
        const char *reasons[] = {"limit", "timeout", "headers", "framing"};
        for (size_t i = 0; i < g.refused.size(); ++i)
            out += std::string("roomlink_http_refused_connections_total{reason=\"") + reasons[i] + "\"} " + std::to_string(g.refused[i]) + "\n";
    }
    return out;
}

}  // namespace roomlink::host
