// What the chain's outbox costs the store's commit of a posting: the same charges stored without the outbox's
// triggers (the store as it was before the fabric), with no property named (the triggers' one question, and
// nothing else) and with one (each charge also writes its outbox row). On the build's temporary area, with the
// store's own FULL sync, as the daemon commits.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/outbox.h"
#include "store/store.h"

namespace {

using roomlink::host::ChargeRow;
using roomlink::host::Store;

void BM_StoreCharge(benchmark::State &state) {
    std::string path = (std::filesystem::temp_directory_path() / ("roomlink-outbox-bench-" + std::to_string(getpid()) + ".db")).string();
    {
        Store store(path);
        if (state.range(0) == 1) roomlink::host::setFabricProperty(store, "zg-centar");
        if (state.range(0) == 2) store.database().exec("DROP TRIGGER postings_outbox");
        int64_t i = 0;
        for (auto _ : state) {
            char digits[24];
            std::snprintf(digits, sizeof digits, "0%lld", static_cast<long long>(1000000 + i++));
            ChargeRow c{"301", digits, "2027-01-02 10:00:00", 60, 1.25, "2027-01-02 10:00:01"};
            benchmark::DoNotOptimize(store.postCharge(c));
        }
        state.SetItemsProcessed(state.iterations());
        state.SetLabel(state.range(0) == 1 ? "joined" : state.range(0) == 2 ? "no outbox triggers" : "alone");
    }
    for (const char *suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}
BENCHMARK(BM_StoreCharge)->Arg(2)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
