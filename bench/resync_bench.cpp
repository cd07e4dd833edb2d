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

#include "support/test_host.h"

namespace {

using roomlink::testing::ackMessage;
using roomlink::testing::exchangeMessage;
using roomlink::testing::TestHost;

struct Scenario {
    TestHost host;
    int32_t guests = 0;
    int64_t checkIns = 0;
    size_t baselineHeap = 0;
    size_t peakHeap = 0;
};

Scenario *current = nullptr;

size_t heapInUse() { return mallinfo2().uordblks; }

void assign(HostText &text, const char *value) { rlTextAssign(&text, value, static_cast<int32_t>(std::strlen(value))); }

int32_t sequenceOf(const char *text, int32_t length) {
    const char *key = "Sequence=\"";
    const char *at = static_cast<const char *>(memmem(text, static_cast<size_t>(length), key, std::strlen(key)));
    return at != nullptr ? std::atoi(at + std::strlen(key)) : 0;
}

bool commandIs(const char *text, int32_t length, const char *command) {
    std::string key = std::string("Command=\"") + command + "\"";
    return memmem(text, static_cast<size_t>(length), key.data(), key.size()) != nullptr;
}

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

int32_t writeLog(void *, const HostDateTime *, const char *) { return 0; }

// Answers every request at once; after the log-in's answer the exchange asks for the guest list.
int32_t sendMessage(void *, const char *text, int32_t length) {
    Scenario &s = *current;
    s.peakHeap = std::max(s.peakHeap, heapInUse());
    if (commandIs(text, length, "VIPAcknowledgement")) return 0;
    s.host.queueFrame(ackMessage(sequenceOf(text, length)));
    if (commandIs(text, length, "VIPBind")) s.host.queueFrame(exchangeMessage("VIPDatabaseResynRequest", 77));
    if (commandIs(text, length, "VIPGuestCheckIn")) ++s.checkIns;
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
        HostCallbacks &ops = scenario.host.mutableCallbacks();
        ops.hostGetGuestCount = guestCount;
        ops.hostGetGuestEntry = guestEntry;
        ops.hostGetGuestRecord = guestRecord;
        ops.hostWriteLog = writeLog;
        ops.hostSendMessage = sendMessage;
        scenario.baselineHeap = scenario.peakHeap = heapInUse();
        state.ResumeTiming();

        scenario.host.run();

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
