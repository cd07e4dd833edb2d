// What webhooks cost: the store's commit of a posting with the webhook feed's triggers dropped, with no
// subscription (the triggers' one question) and with one (each charge also writes its feed row); and the delivery
// thread's pace to a receiver on loopback that answers 204 at once, each delivery signed and its cursor committed
// with the store's FULL sync. On the build's temporary area.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <httplib.h>

#include "store/reconciliation.h"
#include "store/store.h"
#include "store/webhooks.h"
#include "webhooks/delivery.h"

namespace {

using roomlink::host::ChargeRow;
using roomlink::host::Store;

const std::string kSecret = "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw";

std::string benchPath(const char *name) {
    return (std::filesystem::temp_directory_path() / (std::string(name) + std::to_string(getpid()) + ".db")).string();
}

void removeDatabase(const std::string &path) {
    for (const char *suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

void postCharges(Store &store, int64_t &i, int64_t count) {
    for (int64_t n = 0; n < count; ++n) {
        char digits[24];
        std::snprintf(digits, sizeof digits, "0%lld", static_cast<long long>(1000000 + i++));
        ChargeRow c{"301", digits, "2027-01-02 10:00:00", 60, 1.25, ""};
        benchmark::DoNotOptimize(store.postCharge(c));
    }
}

void BM_StoreChargeWebhookFeed(benchmark::State &state) {
    std::string path = benchPath("roomlink-webhooks-bench-");
    {
        Store store(path);
        if (state.range(0) == 1) roomlink::host::addWebhook(store, "http://127.0.0.1:9/hook", {"charge"}, kSecret);
        if (state.range(0) == 2) store.database().exec("DROP TRIGGER postings_webhooks");
        int64_t i = 0;
        for (auto _ : state) postCharges(store, i, 1);
        state.SetItemsProcessed(state.iterations());
        state.SetLabel(state.range(0) == 1 ? "one subscription" : state.range(0) == 2 ? "no feed triggers" : "no subscription");
    }
    removeDatabase(path);
}
BENCHMARK(BM_StoreChargeWebhookFeed)->Arg(2)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Deliveries of 200 postings, one at a time or in batches of the argument, until the receiver has them all.
void BM_Deliveries(benchmark::State &state) {
    httplib::Server receiver;
    std::atomic<int64_t> rows{0};
    const int batch = static_cast<int>(state.range(0));
    receiver.Post("/hook", [&](const httplib::Request &, httplib::Response &res) {
        rows += batch;
        res.status = 204;
    });
    int port = receiver.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { receiver.listen_after_bind(); });
    std::string path = benchPath("roomlink-deliveries-bench-");
    {
        Store store(path);
        roomlink::host::addWebhook(store, "http://127.0.0.1:" + std::to_string(port) + "/hook", {"charge"}, kSecret);
        roomlink::host::WebhookSettings settings;
        settings.batch = batch;
        settings.idle = std::chrono::milliseconds(1);
        roomlink::host::WebhookDelivery delivery(settings, path, nullptr);
        delivery.start();
        int64_t i = 0, expected = 0;
        for (auto _ : state) {
            state.PauseTiming();
            postCharges(store, i, 200);
            expected += 200;
            state.ResumeTiming();
            while (rows.load() < expected) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        delivery.stop();
        state.SetItemsProcessed(state.iterations() * 200);
        state.SetLabel("postings delivered, batch " + std::to_string(batch));
    }
    receiver.stop();
    serving.join();
    removeDatabase(path);
}
BENCHMARK(BM_Deliveries)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The last of ten days' reconciliation, the argument's charges a day: the first question hashes every day (Arg 0
// of the second argument: the kept days are dropped before each question), later ones start from the day before.
void BM_ReconcileDay(benchmark::State &state) {
    std::string path = benchPath("roomlink-reconcile-bench-");
    const int64_t perDay = state.range(0);
    {
        Store store(path);
        store.database().exec("BEGIN");
        for (int day = 1; day <= 10; ++day)
            for (int64_t n = 0; n < perDay; ++n) {
                char digits[24], at[24];
                std::snprintf(digits, sizeof digits, "0%lld", static_cast<long long>(1000000 + n));
                std::snprintf(at, sizeof at, "2026-12-%02d 10:00:00", day);
                store.database()
                    .prepare("INSERT INTO charges(room, digits, posted_at, duration_s, cost, recorded_at) VALUES ('301', ?, ?, 60, 1.25, ?)")
                    .bind(1, digits)
                    .bind(2, at)
                    .bind(3, at)
                    .run();
            }
        store.database().exec("COMMIT");
        if (state.range(1) == 1) roomlink::host::reconcileDay(store, "2026-12-10");  // keeps the nine days before
        for (auto _ : state) {
            if (state.range(1) == 0) {
                state.PauseTiming();
                store.database().exec("DELETE FROM reconciliation_chain");
                state.ResumeTiming();
            }
            benchmark::DoNotOptimize(roomlink::host::reconcileDay(store, "2026-12-10"));
        }
        state.SetLabel(state.range(1) == 0 ? "every day hashed" : "from the kept day before");
    }
    removeDatabase(path);
}
BENCHMARK(BM_ReconcileDay)->Args({30000, 0})->Args({30000, 1})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
