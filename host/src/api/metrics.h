// The daemon's counters, gauges and its acknowledgement latency histogram, for /metrics in the Prometheus text
// format. The driver's thread records; the HTTP server's thread renders; one lock guards both.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace roomlink::host {

class Store;

// What the queue looks like at the moment of a scrape, read from the store by the thread that renders.
struct QueueGauges {
    int64_t depth = 0;                   // pending and in flight
    double oldestPendingAgeSeconds = 0;  // 0 when nothing waits
    bool fabric = false;                 // the property is joined to the chain's fabric (or rows still wait for it)
    int64_t fabricBacklog = 0;           // outbox rows not yet acknowledged by the fabric
    double fabricBacklogAgeSeconds = 0;  // how long the oldest of them has waited
    int64_t alertsOpen = 0;              // alerts not yet acknowledged nor cleared
    std::optional<double> exchangeClockOffsetSeconds = std::nullopt;  // the exchange's clock ahead (+) or behind (-); none measured yet
};
QueueGauges readQueueGauges(Store &store);
// Seconds from a stored local date-time ("YYYY-MM-DD HH:MM:SS") to now; 0 for none or one in the future.
double secondsSince(const std::string &localText);

class Metrics {
public:
    // The upper bounds of the latency histogram's buckets, in seconds (+Inf is implied).
    static const std::vector<double> &latencyBuckets();
    // Label values come from the exchange's bytes: past this many in one family the rest count as "other".
    static constexpr size_t kMaxLabelValues = 64;

    void messageOut(std::string_view command);
    void messageIn(std::string_view command);
    void acknowledgement(bool success, std::string_view code);
    void timeout();
    void logIn(bool accepted, const std::string &at = {});  // at: the local time of an accepted one
    void pollAnswered(const std::string &at);                // the exchange acknowledged a link-status poll
    void linkState(bool up);  // a change from up to down counts as a drop
    void postingStored(std::string_view kind);
    void postingRefused(std::string_view kind);
    void eventFinished(std::string_view state);  // done, failed, rejected, unconfirmed
    void acknowledgementLatency(double seconds);  // from queueing to the exchange's answer
    // A webhook delivery's answer: "2xx", "3xx", "4xx", "5xx", or "error" for none (no connection, a time-out).
    void webhookDelivery(std::string_view answer);

    // The HTTP front: each answered request by the route's documented path ("other" for none) and status, with
    // the time its handler took; the front's own gauges are read from `source` at each scrape (null: none).
    void httpRequest(const std::string &route, int status, double seconds);
    struct HttpGauges {
        uint64_t openConnections = 0;
        std::array<uint64_t, 4> refused{};  // limit, timeout, headers, framing
    };
    void httpFront(std::function<HttpGauges()> source);
    static const std::vector<double> &httpLatencyBuckets();

    std::string render(const QueueGauges &queue) const;

    // For the operator's page: the local times of the last accepted log-in and the last answered poll.
    struct LinkFacts {
        std::string lastLogIn, lastPollAnswered;
    };
    LinkFacts linkFacts() const;

private:
    using Labels = std::vector<std::string>;  // the values, in the order of the family's label names
    struct Family {
        std::map<Labels, uint64_t> counts;
    };
    void add(Family &family, Labels labels);

    mutable std::mutex mutex_;
    Family out_, in_, acks_, timeouts_, logIns_, drops_, stored_, refused_, events_, httpRequests_, webhooks_;
    bool linkUp_ = false;
    LinkFacts facts_;
    std::vector<uint64_t> latencyCounts_ = std::vector<uint64_t>(latencyBuckets().size() + 1, 0);
    double latencySum_ = 0;
    uint64_t latencyCount_ = 0;
    std::function<HttpGauges()> httpSource_;
    std::vector<uint64_t> httpLatencyCounts_ = std::vector<uint64_t>(httpLatencyBuckets().size() + 1, 0);
    double httpLatencySum_ = 0;
    uint64_t httpLatencyCount_ = 0;
};

}  // namespace roomlink::host
