// The gateway's side of the chain's fabric: one NATS connection (kept trying for ever), publication of commands
// with the stream's de-duplication, and single reads of the streams from any replica. It keeps nothing of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "settings.h"

namespace roomlink::gateway {

struct StreamRecord {
    uint64_t sequence = 0;
    std::string subject, data;
    int64_t timeNs = 0;  // when the stream stored it (nanoseconds since the epoch)
};

enum class Read { kFound, kNone, kUnavailable };

class Chain {
public:
    explicit Chain(const GatewaySettings &settings);
    ~Chain();
    Chain(const Chain &) = delete;
    Chain &operator=(const Chain &) = delete;

    // Sets up the connection, which keeps trying in the background while no server answers; false with why.
    bool start(std::string &error);
    bool connected() const;

    // The last record on the subject (wildcards allowed), or the first from sequence `from` on.
    Read last(const char *stream, const std::string &subject, StreamRecord &out, std::string &error);
    Read next(const char *stream, const std::string &subject, uint64_t from, StreamRecord &out, std::string &error);
    Read at(const char *stream, uint64_t sequence, StreamRecord &out, std::string &error);
    // The records at sequences from, from + 1, ... (up to count), asked for all at once and given in order; a
    // sequence the stream does not hold is left out. kNone when it holds none of them.
    Read range(const char *stream, uint64_t from, size_t count, std::vector<StreamRecord> &out, std::string &error);
    // The subjects the stream holds that match the filter.
    bool subjects(const char *stream, const std::string &filter, std::vector<std::string> &out, std::string &error);

    // Publishes with the message id; repeat: the stream held that id already (sequence is then the first's).
    bool publish(const std::string &subject, const std::string &data, const std::string &msgId, uint64_t &sequence, bool &repeat,
                 std::string &error);

    // A count that grows with every posting published anywhere in the chain; waitForPostings returns once it has
    // passed `seen`, or at the deadline.
    uint64_t postingsSeen() const { return postings_.load(); }
    void waitForPostings(uint64_t seen, std::chrono::steady_clock::time_point deadline);
    void postingArrived();
    // Ends every wait at once and for good: the gateway is stopping, and its long polls answer with what they have.
    void endWaits();
    bool waitsEnded() const { return ended_.load(); }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::atomic<uint64_t> postings_{0};
    std::atomic<bool> ended_{false};
    std::mutex mutex_;
    std::condition_variable arrived_;
};

}  // namespace roomlink::gateway
