// Frame reception on its own: receiveFrame reading and parsing the check-in's acknowledgement through the
// benchmark host's byte operation, beside the floor of the same host calls over the same frame and beside the
// parse alone, so that what the driver adds between two host calls shows without the rest of a request.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_host.h"
#include "link/frame.h"
#include "xml/xml_document.h"

namespace {

using roomlink::bench::BenchHost;

// The frames read per iteration: enough that the clock's own cost is spread thin.
constexpr int64_t kFrames = 100;

const std::string &acknowledgement(const BenchHost &host) { return host.acks[1000]; }

void Floor(benchmark::State &state) {
    BenchHost host;
    const std::string &frame = acknowledgement(host);
    for (auto _ : state) benchmark::DoNotOptimize(roomlink::bench::byteFloorNs(host, frame, kFrames));
    state.SetItemsProcessed(state.iterations() * kFrames);
    state.counters["bytes"] = static_cast<double>(frame.size());
}

void Receive(benchmark::State &state) {
    BenchHost host;
    const std::string &frame = acknowledgement(host);
    roomlink::XmlDocument doc;
    for (auto _ : state) {
        for (int64_t i = 0; i < kFrames; ++i) {
            host.deliver(frame);
            if (roomlink::receiveFrame(host.ops, doc) != 0) state.SkipWithError("the frame was not read");
        }
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}

void ParseOnly(benchmark::State &state) {
    BenchHost host;
    const std::string &frame = acknowledgement(host);
    roomlink::XmlDocument doc;
    const std::string text = frame.substr(3, frame.size() - 4);
    for (auto _ : state) {
        for (int64_t i = 0; i < kFrames; ++i) {
            doc.text = text;
            roomlink::parseOwnText(doc);
            benchmark::DoNotOptimize(roomlink::findElement(doc, "VipMsg"));
        }
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}

BENCHMARK(Floor);
BENCHMARK(Receive);
BENCHMARK(ParseOnly);

}  // namespace

BENCHMARK_MAIN();
