// Nested waits through Run: the exchange answers each of the driver's reports only with a new request, until
// sixteen waits are open one inside the other, then acknowledges them innermost first. Reports the stack each
// level of nesting takes (from the addresses at which the host is called on each level), the heap the run
// holds at its deepest (peak) and what it keeps once the waits have unwound, each request padded to a size.
// Heap bytes are counted at malloc and free, as the host sees them: the library carries its own C++
// run-time, but every allocation of it ends in the C library's malloc, which this program stands in front of.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include "roomlink/host_abi.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_host.h"

namespace {
int64_t liveBytes = 0;
int64_t peakBytes = 0;
void counted(void *p) {
    if (p == nullptr) return;
    liveBytes += static_cast<int64_t>(malloc_usable_size(p));
    peakBytes = std::max(peakBytes, liveBytes);
}
}  // namespace

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);
void __libc_free(void *p);
void *malloc(size_t size) {
    void *p = __libc_malloc(size);
    counted(p);
    return p;
}
void *calloc(size_t count, size_t size) {
    void *p = __libc_calloc(count, size);
    counted(p);
    return p;
}
void *realloc(void *p, size_t size) {
    if (p != nullptr) liveBytes -= static_cast<int64_t>(malloc_usable_size(p));
    void *q = __libc_realloc(p, size);
    if (q == nullptr && p != nullptr && size != 0) liveBytes += static_cast<int64_t>(malloc_usable_size(p));
    counted(q);
    return q;
}
void free(void *p) {
    if (p != nullptr) liveBytes -= static_cast<int64_t>(malloc_usable_size(p));
    __libc_free(p);
}
}

namespace {

using roomlink::bench::BenchHost;
using roomlink::bench::commandIs;
using roomlink::bench::exchangeMessage;
using roomlink::bench::frame;
using roomlink::bench::sequenceOf;

constexpr int kLevels = 16;

// The exchange's side of one run: the request frames (one per level, padded with small elements, so that
// the element index is as large as a frame can make it), the reports held back, and what the host saw.
struct Nesting {
    BenchHost host;
    std::vector<std::string> requests;
    std::vector<int32_t> held;
    std::string pending;  // the acknowledgements, innermost first, once all levels are open
    const std::string *then = nullptr;  // delivered once the link has run dry
    std::vector<uintptr_t> stackAt;  // an address in the host's frame at each report sent
    int64_t atDeepest = 0;
    bool finished = false;

    explicit Nesting(size_t padBytes) {
        for (int level = 0; level < kLevels; ++level) {
            const int32_t sequence = 1000 + level;
            std::string text = exchangeMessage("VIPGuestLocatorRequest", sequence, {{"GuestNumber", "7"}});
            const std::string pad = "<a/>";
            std::string padding;
            padding.reserve(padBytes);
            while (padding.size() + pad.size() <= padBytes) padding += pad;
            text.insert(text.size() - std::string("</VipMsg>").size(), padding);
            requests.push_back(frame(text));
        }
        host.ops.hostContext = this;
        host.ops.hostSendMessage = [](void *c, const char *text, int32_t length) -> int32_t {
            static_cast<Nesting *>(c)->sent(text, length);
            return 0;
        };
        host.ops.hostReadByte = [](void *c, uint8_t *byte) -> int32_t {
            Nesting &n = *static_cast<Nesting *>(c);
            int32_t r = BenchHost::readByte(&n.host, byte);
            if (r != 0 && n.then != nullptr) {
                n.host.deliver(*n.then);
                n.then = nullptr;
                r = BenchHost::readByte(&n.host, byte);
            }
            if (r != 0 && n.finishWhenRead) n.finished = true;  // every acknowledgement read: the run ends
            return r;
        };
        // Asked between passes too: the first time after the run is over, what it still holds is taken.
        host.ops.hostIsStopRequested = [](void *c) -> int32_t {
            Nesting &n = *static_cast<Nesting *>(c);
            if (!n.finished) return 0;
            if (n.keptAtEnd < 0) n.keptAtEnd = liveBytes;
            return 1;
        };
    }
    Nesting(const Nesting &) = delete;
    Nesting &operator=(const Nesting &) = delete;

    [[gnu::noinline]] void sent(const char *text, int32_t length) {
        volatile char here = 0;
        if (commandIs(text, length, "VIPAcknowledgement")) return;
        if (commandIs(text, length, "VIPBind")) {
            // The log-in's answer, then the first request, which the main loop reads.
            host.deliver(host.acks[0]);
            then = &requests[0];
            return;
        }
        if (!commandIs(text, length, "VIPGuestLocatorReport")) {
            host.acknowledge(text, length);
            return;
        }
        stackAt.push_back(reinterpret_cast<uintptr_t>(&here));
        held.push_back(sequenceOf(text, length));
        if (held.size() < static_cast<size_t>(kLevels)) {
            host.deliver(requests[held.size()]);
            return;
        }
        atDeepest = liveBytes;
        pending.clear();
        for (auto it = held.rbegin(); it != held.rend(); ++it) pending += host.acks[static_cast<size_t>(*it)];
        held.clear();
        host.deliver(pending);
        finishWhenRead = true;
    }

    bool finishWhenRead = false;
    int64_t keptAtEnd = -1;
};

void nestedRequests(benchmark::State &state) {
    const size_t padBytes = static_cast<size_t>(state.range(0));
    int64_t kept = 0, peak = 0, deepest = 0;
    double stackPerLevel = 0;
    for (auto _ : state) {
        Nesting n(padBytes);
        const int64_t before = liveBytes;
        peakBytes = liveBytes;
        Run(&n.host.ops);
        if (n.stackAt.size() != static_cast<size_t>(kLevels) || n.keptAtEnd < 0) {
            state.SkipWithError("the waits did not nest sixteen deep");
            return;
        }
        kept = n.keptAtEnd - before;
        peak = peakBytes - before;
        deepest = n.atDeepest - before;
        stackPerLevel = static_cast<double>(n.stackAt.front() - n.stackAt.back()) / (kLevels - 1);
    }
    state.counters["stack_per_level_B"] = stackPerLevel;
    state.counters["heap_kept_B"] = static_cast<double>(kept);
    state.counters["heap_peak_B"] = static_cast<double>(peak);
    state.counters["heap_at_deepest_B"] = static_cast<double>(deepest);
}

BENCHMARK(nestedRequests)->Arg(0)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
