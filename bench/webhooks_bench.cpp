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

}  // namespace

BENCHMARK_MAIN();
