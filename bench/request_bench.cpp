// The request path through Run: one acknowledged check-in from a host event, one incoming call charge and
// one incoming room status. Each reports nanoseconds per message beside the floor of the bytes that message
// receives (one call through the host's byte operation per byte, timed in the same run, at its fastest) and
// their ratio. bench/instruction-counts counts the instructions per message of the same runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "bench_host.h"

namespace {
// Heap allocations, counted at malloc: the library carries its own C++ run-time, so its operator new is its
// own, but every one of them ends in the C library's malloc, which this program stands in front of.
int64_t allocationCount = 0;
}  // namespace

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);
void __libc_free(void *p);
void *malloc(size_t size) {
    ++allocationCount;
    return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) {
    ++allocationCount;
    return __libc_calloc(count, size);
}
void *realloc(void *p, size_t size) {
    ++allocationCount;
    return __libc_realloc(p, size);
}
void free(void *p) { __libc_free(p); }
}

namespace {

using roomlink::bench::assign;
using roomlink::bench::BenchHost;
using roomlink::bench::commandIs;
using roomlink::bench::exchangeMessage;
using roomlink::bench::frame;

constexpr int64_t kMessagesPerRun = 2000;

struct Scenario {
    BenchHost host;
    std::string received;  // the frame each message receives: its floor
};

// The floor's own speed moves between runs with the machine and the code's placement; it is timed this many
// times after each run of the driver, and the fastest time seen in the whole benchmark is the floor the ratio
// is taken to (the conservative ratio).
constexpr int kFloorTimings = 3;

// Runs the driver until the scenario has handled kMessagesPerRun messages, once per iteration, and right
// after each run times the floor of as many received frames, so that both see the machine alike. Reports
// the time per message, the fastest floor per message and their ratio, and beside them the mean floor and
// the ratio to it.
void runScenario(benchmark::State &state, Scenario &s) {
    double runNs = 0;
    double floorNs = 0;
    double fastestFloorNs = 0;
    int64_t allocations = 0;
    for (auto _ : state) {
        s.host.done = 0;
        s.host.stopAfter = kMessagesPerRun;
        const int64_t allocatedBefore = allocationCount;
        const auto start = std::chrono::steady_clock::now();
        Run(&s.host.ops);
        runNs += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        allocations += allocationCount - allocatedBefore;
        if (s.host.done != kMessagesPerRun) state.SkipWithError("the driver did not handle every message");
        state.PauseTiming();
        for (int i = 0; i < kFloorTimings; ++i) {
            const double ns = roomlink::bench::byteFloorNs(s.host, s.received, kMessagesPerRun);
            if (i == 0) floorNs += ns;
            if (fastestFloorNs == 0 || ns < fastestFloorNs) fastestFloorNs = ns;
        }
        state.ResumeTiming();
    }
    const auto messages = static_cast<double>(state.iterations() * kMessagesPerRun);
    state.SetItemsProcessed(state.iterations() * kMessagesPerRun);
    state.counters["messages"] = messages;
    state.counters["ns_per_message"] = runNs / messages;
    state.counters["floor_ns"] = fastestFloorNs / static_cast<double>(kMessagesPerRun);
    state.counters["ratio"] = runNs / messages / (fastestFloorNs / static_cast<double>(kMessagesPerRun));
    state.counters["floor_mean_ns"] = floorNs / messages;
    state.counters["ratio_to_mean_floor"] = runNs / floorNs;
    state.counters["bytes"] = static_cast<double>(s.received.size());
    state.counters["allocs_per_message"] = static_cast<double>(allocations) / messages;
}

// The host queues a check-in event whenever the driver asks for one; each acknowledged one is a message.
void CheckIn(benchmark::State &state) {
    Scenario s;
    s.received = s.host.acks[1000];
    s.host.ops.hostFetchEvent = [](void *, HostEvent *event) -> int32_t {
        assign(event->commandCode, "76");
        assign(event->roomNumber, "101");
        event->guestId = 4711;
        return 0;
    };
    s.host.ops.hostGetGuestRecord = [](void *, HostText room, GuestRecord *guest) -> int32_t {
        assign(guest->guestNumber, "4711");
        assign(guest->firstName, "Ana");
        assign(guest->lastName, "Kova\xE8i\xE6");
        assign(guest->title, "Mrs");
        assign(guest->language, "HR");
        assign(guest->originate, "Zagreb");
        rlTextRelease(&room);
        return 0;
    };
    s.host.ops.hostCompleteEvent = [](void *c, HostEvent *) -> int32_t {
        ++BenchHost::self(c).done;
        return 0;
    };
    runScenario(state, s);
}

// The exchange sends the same message again as soon as the driver has answered the last one.
void Incoming(benchmark::State &state, const std::string &message) {
    struct IncomingScenario : Scenario {
        std::string logInAnswer;  // the log-in's acknowledgement, then the first message
    };
    static IncomingScenario *current = nullptr;
    IncomingScenario s;
    current = &s;
    s.received = frame(message);
    s.logInAnswer = s.host.acks[0] + s.received;
    s.host.ops.hostSendMessage = [](void *c, const char *text, int32_t length) -> int32_t {
        BenchHost &h = BenchHost::self(c);
        if (commandIs(text, length, "VIPBind")) {
            h.deliver(current->logInAnswer);
        } else if (commandIs(text, length, "VIPAcknowledgement")) {
            ++h.done;
            h.deliver(current->received);
        } else {
            h.acknowledge(text, length);
        }
        return 0;
    };
    runScenario(state, s);
    current = nullptr;
}

void CallCharge(benchmark::State &state) {
    Incoming(state, exchangeMessage("VIPPhoneChargePosting", 77,
                                    {{"RoomNumber", "101"},
                                     {"DialedDigits", "0038514801234"},
                                     {"Duration", "125"},
                                     {"TotalCost", "12,50"},
                                     {"PostingDate", "20240315"},
                                     {"PostingTime", "063000"}}));
}

void RoomStatus(benchmark::State &state) {
    Incoming(state, exchangeMessage("VIPRoomStatus", 78, {{"RoomNumber", "101"}, {"RoomStatus", "3"}}));
}

BENCHMARK(CheckIn)->Unit(benchmark::kMillisecond);
BENCHMARK(CallCharge)->Unit(benchmark::kMillisecond);
BENCHMARK(RoomStatus)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
