// A host for the benchmarks that run the driver through Run: every operation answers at once and keeps
// nothing, so that what a message costs is the driver's own plus these few calls. The link is a frame held
// whole, which the driver reads byte by byte; the exchange's answers are prepared before the run.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "roomlink/host_abi.h"

namespace roomlink::bench {

// A message as the exchange writes it: the command, the sequence number, the fields, Date and Time.
inline std::string exchangeMessage(std::string_view command, int32_t sequence,
                                   const std::vector<std::pair<std::string, std::string>> &fields = {}) {
    std::string out = "<VipMsg Command=\"" + std::string(command) + "\" Sequence=\"" + std::to_string(sequence) + "\">";
    for (const auto &[name, value] : fields)
        out += "<VipData Field=\"" + name + "\" Value=\"" + value + "\" Type=\"String\"/>";
    out += "<VipData Field=\"Date\" Value=\"20240315\" Type=\"String\"/>";
    out += "<VipData Field=\"Time\" Value=\"063000\" Type=\"String\"/></VipMsg>";
    return out;
}

// STX, two bytes, the text, ETX.
inline std::string frame(std::string_view text) { return "\x02" "00" + std::string(text) + "\x03"; }

inline std::string ackFrame(int32_t sequence) {
    return frame(exchangeMessage("VIPAcknowledgement", sequence,
                                 {{"Success", "TRUE"}, {"ErrorCode", "0"}, {"ErrorMsg", "OK"}}));
}

// Where an attribute's value starts in the message's envelope (its first line), or nullptr: the host looks no
// further than the envelope, so that reading a request costs it little beside the driver.
inline const char *envelopeValue(const char *text, int32_t length, std::string_view key) {
    const std::string_view envelope(text, std::min<size_t>(static_cast<size_t>(length), 160));
    const size_t at = envelope.find(key);
    return at == std::string_view::npos ? nullptr : text + at + key.size();
}

inline int32_t sequenceOf(const char *text, int32_t length) {
    const char *at = envelopeValue(text, length, "Sequence=\"");
    int32_t value = 0;
    if (at != nullptr)
        for (; at < text + length && *at >= '0' && *at <= '9'; ++at) value = value * 10 + (*at - '0');
    return value;
}

inline bool commandIs(const char *text, int32_t length, std::string_view command) {
    const char *at = envelopeValue(text, length, "Command=\"");
    if (at == nullptr) return false;
    const std::string_view rest(at, static_cast<size_t>(text + length - at));
    return rest.size() > command.size() && rest.substr(0, command.size()) == command && rest[command.size()] == '"';
}

inline void assign(HostText &text, const char *value) {
    rlTextAssign(&text, value, static_cast<int32_t>(std::strlen(value)));
}

struct BenchHost {
    HostCallbacks ops{};
    // The bytes the driver reads next: a prepared frame, read from `at`.
    const std::string *link = nullptr;
    size_t at = 0;
    // The driver is asked to stop once `done` reaches `stopAfter`; each scenario counts its own messages.
    int64_t done = 0;
    int64_t stopAfter = 0;
    // The acknowledgement of each sequence number, made before the run so answering costs no composing.
    std::vector<std::string> acks;

    BenchHost() {
        acks.reserve(16381);
        for (int32_t s = 0; s <= 16380; ++s) acks.push_back(ackFrame(s));
        ops.hostContext = this;
        ops.hostGetUserName = [](void *, char *buffer, int32_t) -> int32_t {
            std::strcpy(buffer, "hotel");
            return 0;
        };
        ops.hostGetPassword = [](void *, char *buffer, int32_t) -> int32_t {
            std::strcpy(buffer, "secret");
            return 0;
        };
        ops.hostGetGuestCount = [](void *, int32_t *count) -> int32_t {
            *count = 0;
            return 0;
        };
        ops.hostGetGuestRecord = [](void *, HostText room, GuestRecord *) -> int32_t {
            rlTextRelease(&room);
            return 0;
        };
        ops.hostGetGuestEntry = [](void *, int32_t, HostEvent *) -> int32_t { return 0; };
        ops.hostGetGuestAccount = [](void *, HostText guestNumber, int32_t *account) -> int32_t {
            rlTextRelease(&guestNumber);
            *account = 0;
            return 0;
        };
        ops.hostGetGuestLocator = [](void *, HostText guestNumber, HostText *) -> int32_t {
            rlTextRelease(&guestNumber);
            return 0;
        };
        ops.hostGetBillItems = [](void *, int32_t, BillItem *, int32_t *count) -> int32_t {
            *count = 0;
            return 0;
        };
        ops.hostGetTextMessage = [](void *, TextMessageRecord *) -> int32_t { return 0; };
        ops.hostFetchEvent = [](void *, HostEvent *) -> int32_t { return 1; };
        ops.hostCompleteEvent = [](void *, HostEvent *) -> int32_t { return 0; };
        ops.hostFailEvent = [](void *, const char *, HostEvent *) -> int32_t { return 0; };
        ops.hostReadByte = readByte;
        ops.hostSendMessage = [](void *c, const char *text, int32_t length) -> int32_t {
            self(c).acknowledge(text, length);
            return 0;
        };
        ops.hostIsStopRequested = [](void *c) -> int32_t { return self(c).done >= self(c).stopAfter ? 1 : 0; };
        ops.hostPostCharge = [](void *, int32_t, const HostDateTime *, const HostDateTime *, const HostTimeSpan *,
                                const char *, int32_t, double, const char *) -> int32_t { return 0; };
        ops.hostPostRoomStatus = [](void *, const char *, const HostDateTime *, const HostDateTime *, const char *,
                                    const char *, const char *) -> int32_t { return 0; };
        ops.hostPostWakeUp = [](void *, const char *, const HostDateTime *, const HostDateTime *, const char *,
                                const HostDateTime *, const char *) -> int32_t { return 0; };
        ops.hostWriteLog = [](void *, const HostDateTime *, const char *) -> int32_t { return 0; };
        ops.hostSetLinkStatus = [](void *, int32_t) -> int32_t { return 0; };
        ops.hostPollLinkState = [](void *) -> int32_t { return 0; };
        ops.hostReportTimeout = [](void *) -> int32_t { return 0; };
    }
    BenchHost(const BenchHost &) = delete;
    BenchHost &operator=(const BenchHost &) = delete;

    static BenchHost &self(void *context) { return *static_cast<BenchHost *>(context); }

    // One byte of the link, or "no byte" once the frame is read.
    static int32_t readByte(void *context, uint8_t *byte) {
        BenchHost &h = self(context);
        if (h.link == nullptr || h.at == h.link->size()) return 1;
        *byte = static_cast<uint8_t>((*h.link)[h.at++]);
        return 0;
    }

    void deliver(const std::string &frameBytes) {
        link = &frameBytes;
        at = 0;
    }

    // Every request but an acknowledgement is answered at once.
    void acknowledge(const char *text, int32_t length) {
        if (commandIs(text, length, "VIPAcknowledgement")) return;
        deliver(acks[static_cast<size_t>(sequenceOf(text, length)) % acks.size()]);
    }
};

// The floor of a received message: one call through the host's byte operation per byte, as the driver
// makes them, over `rounds` deliveries of the frame; nanoseconds in all. The machine's speed drifts (other
// work, clock changes), so a benchmark times this right beside each run of the driver it compares.
[[gnu::noinline]] inline double byteFloorNs(BenchHost &host, const std::string &frameBytes, int64_t rounds) {
    using Clock = std::chrono::steady_clock;
    HostReadByteFn volatile read = host.ops.hostReadByte;  // called through memory, as the driver calls it
    uint32_t sum = 0;
    const auto start = Clock::now();
    for (int64_t r = 0; r < rounds; ++r) {
        host.deliver(frameBytes);
        uint8_t byte = 0;
        while (read(host.ops.hostContext, &byte) == 0) sum += byte;
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    benchmark::DoNotOptimize(sum);
    host.link = nullptr;
    return ns;
}

}  // namespace roomlink::bench
