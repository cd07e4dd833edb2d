// Resynchronisation of a whole guest list through Run: time per guest, and the heap in use at its peak,
// which must stay flat however long the list is (the driver holds one entry and one guest record).
//
// The host side generates each entry and guest on request and answers every request at once without
// keeping what was sent, so whatever grows with the list is the driver's.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_host.h"

namespace {

using roomlink::bench::assign;
using roomlink::bench::BenchHost;
using roomlink::bench::commandIs;
using roomlink::bench::exchangeMessage;
using roomlink::bench::frame;

struct Scenario {
    BenchHost host;
    int32_t guests = 0;
    int64_t checkIns = 0;
    size_t baselineHeap = 0;
    size_t peakHeap = 0;
    std::string logInAnswer;  // the log-in's acknowledgement, then the request for the guest list
    bool requestAnswered = false;
};

Scenario *current = nullptr;

size_t heapInUse() { return mallinfo2().uordblks; }

int32_t guestCount(void *, int32_t *count) {
    *count = current->guests;
    return 0;
}

int32_t guestEntry(void *, int32_t index, HostEvent *entry) {
    char room[16];
    std::snprintf(room, sizeof room, "%d", 100 + index % 900);
    assign(entry->commandCode, index % 10 == 9 ? "77" : "76");
    assign(entry->roomNumber, room);
    entry->guestId = index;
    entry->shareFlag = static_cast<uint8_t>(index % 2);
    return 0;
}

int32_t guestRecord(void *, HostText room, GuestRecord *guest) {
    char number[16];
    std::snprintf(number, sizeof number, "%d", 10000 + guest->guestId);
    assign(guest->guestNumber, number);
    assign(guest->firstName, "Ana");
    assign(guest->lastName, "Kova\xE8i\xE6");
    assign(guest->language, "HR");
    rlTextRelease(&room);
    return 0;
}

// Answers every request at once; after the log-in's answer the exchange asks for the guest list. The driver
// answers that request first and then sends the list, so the run ends at the first read that finds the link
// idle after it.
int32_t readByte(void *c, uint8_t *byte) {
    const int32_t result = BenchHost::readByte(c, byte);
    if (result != 0 && current->requestAnswered) BenchHost::self(c).done = 1;
    return result;
}

int32_t sendMessage(void *c, const char *text, int32_t length) {
    Scenario &s = *current;
    s.peakHeap = std::max(s.peakHeap, heapInUse());
    BenchHost &h = BenchHost::self(c);
    if (commandIs(text, length, "VIPBind")) {
        h.deliver(s.logInAnswer);
        return 0;
    }
    if (commandIs(text, length, "VIPAcknowledgement")) {
        s.requestAnswered = true;
        return 0;
    }
    if (commandIs(text, length, "VIPGuestCheckIn")) ++s.checkIns;
    h.acknowledge(text, length);
    return 0;
}

long highWaterMarkKb() {
    FILE *status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, status) != nullptr)
        if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
    std::fclose(status);
    return kb;
}

void ResyncThroughRun(benchmark::State &state) {
    const auto guests = static_cast<int32_t>(state.range(0));
    size_t peakAboveBaseline = 0;
    int64_t checkIns = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Scenario scenario;
        current = &scenario;
        scenario.guests = guests;
        scenario.logInAnswer = scenario.host.acks[0] + frame(exchangeMessage("VIPDatabaseResynRequest", 77));
        HostCallbacks &ops = scenario.host.ops;
        ops.hostGetGuestCount = guestCount;
        ops.hostGetGuestEntry = guestEntry;
        ops.hostGetGuestRecord = guestRecord;
        ops.hostSendMessage = sendMessage;
        ops.hostReadByte = readByte;
        scenario.host.stopAfter = 1;
        scenario.baselineHeap = scenario.peakHeap = heapInUse();
        state.ResumeTiming();

        Run(&ops);

        state.PauseTiming();
        peakAboveBaseline = std::max(peakAboveBaseline, scenario.peakHeap - scenario.baselineHeap);
        checkIns = scenario.checkIns;
        current = nullptr;
        state.ResumeTiming();
    }
    if (checkIns != guests - guests / 10) state.SkipWithError("not every check-in entry was sent");
    state.SetItemsProcessed(state.iterations() * guests);
    state.counters["per_guest"] =
        benchmark::Counter(static_cast<double>(guests), benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
    state.counters["peak_heap_bytes"] = static_cast<double>(peakAboveBaseline);
    state.counters["VmHWM_kB"] = static_cast<double>(highWaterMarkKb());
}

BENCHMARK(ResyncThroughRun)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
