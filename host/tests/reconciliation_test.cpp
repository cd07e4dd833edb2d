// The night audit: a day's counts, sums, cursors and hash chain, the PMS's figures with and without a difference,
// and a posting lost by hand, which changes the chain and shows as a gap; then the same through the API and the
// command line, and the webhook routes' refusals.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cmath>
#include <ctime>
#include <functional>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/server.h"
#include "store/alerts.h"
#include "store/reconciliation.h"
#include "store/store.h"
#include "store/webhooks.h"
#include "support/processes.h"

namespace roomlink::host::testing {
namespace {

using Json = nlohmann::json;

time_t localAt(int day, int hour) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

std::string sha256(const std::string &text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    std::string out;
    char hex[3];
    for (unsigned int i = 0; i < length; ++i) {
        snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

// Two days of postings: the 23rd (two charges, a room status) and the 24th (three charges, one without a cost
// the host holds, and a wake-up report).
class ReconciliationTest : public ::testing::Test {
protected:
    void SetUp() override {
        at(23, 9);
        charge("0911", 1.25);    // cursor 1
        charge("0912", 2.50);    // 2
        store_.postRoomStatus({"101", "2", "2026-12-23 09:30:00"});  // 3
        at(24, 8);
        charge("0913", 10.00);   // 4
        charge("0914", 0.05);    // 5
        charge("0915", std::nan(""));  // 6
        store_.postWakeUp({"22", "204", "2026-12-24 06:30:00", "ANSWERED", "2026-12-24 06:30:40"});  // 7
    }
    void at(int day, int hour) {
        time_t t = localAt(day, hour);
        SteadyTime time;
        time.wall = [t] { return t; };
        store_.setTime(time);
    }
    void charge(const std::string &digits, double cost) {
        ChargeRow c{"101", digits, "2026-12-24 07:00:00", 60, cost, ""};
        if (std::isnan(cost)) {
            c.costText = "nan";
            c.flag = "cost is no number";
        }
        ASSERT_TRUE(store_.postCharge(c));
    }
    const ReconciledKind &kind(const Reconciliation &r, const std::string &name) {
        for (const ReconciledKind &k : r.kinds)
            if (k.kind == name) return k;
        throw std::runtime_error("no kind " + name);
    }

    TempDir dir_;
    std::string db_ = dir_ / "host.db";
    Store store_{db_};
};

TEST_F(ReconciliationTest, EachDayIsCountedSummedAndChainedToTheDayBefore) {
    Reconciliation first = reconcileDay(store_, "2026-12-23"), second = reconcileDay(store_, "2026-12-24");
    const ReconciledKind &c23 = kind(first, "charge"), &c24 = kind(second, "charge");
    EXPECT_EQ(c23.count, 2);
    EXPECT_EQ(c23.totalCents, 375);
    EXPECT_EQ(c23.firstCursor, 1);
    EXPECT_EQ(c23.lastCursor, 2);
    EXPECT_EQ(c23.previousHash, std::string(64, '0'));
    EXPECT_EQ(c24.count, 3);
    EXPECT_EQ(c24.totalCents, 1005);
    EXPECT_EQ(c24.withoutAmount, 1);
    EXPECT_EQ(c24.firstCursor, 4);
    EXPECT_EQ(c24.lastCursor, 6);
    EXPECT_EQ(c24.previousHash, c23.hash) << "the chain links the days";
    EXPECT_EQ(kind(second, "wakeup").count, 1);
    EXPECT_EQ(kind(second, "room_status").count, 0);
    EXPECT_EQ(kind(second, "room_status").hash, kind(first, "room_status").hash) << "a day without rows adds nothing to the chain";
    // The documented form, which a PMS can recompute: the previous hash and each row, its fields joined by tabs.
    EXPECT_EQ(kind(first, "room_status").hash, sha256(std::string(64, '0') + "\n3\t101\t2\t2026-12-23 09:30:00\n"));
    EXPECT_TRUE(first.gaps.empty());
    EXPECT_TRUE(second.gaps.empty());
    EXPECT_EQ(kind(reconcileDay(store_, "2026-12-25"), "charge").count, 0);
}

TEST_F(ReconciliationTest, ThePmsFiguresAgreeOrTheDifferenceIsNamedAndAlerted) {
    struct Case {
        const char *what;
        int64_t count;
        std::optional<int64_t> cents;
        const char *text;  // the difference as reported; empty: agrees
    } cases[] = {
        {"the same", 3, 1005, ""},
        {"one charge fewer", 2, 1005, "charge: 3 here, 2 in the PMS (+1)"},
        {"five cents more", 3, 1010, "charge: 3 here, 3 in the PMS; 10.05 here, 10.10 in the PMS (-0.05)"},
        {"a count alone", 3, std::nullopt, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Reconciliation r = reportPmsFigures(store_, "2026-12-24", {{"charge", c.count, c.cents}});
        EXPECT_EQ(mismatchText(r), c.text);
        EXPECT_EQ(kind(r, "charge").mismatch(), std::string(c.text) != "");
        EXPECT_EQ(*kind(r, "charge").pmsCount, c.count);
    }
    // A kind left out keeps what it reported; another kind's difference is its own.
    Reconciliation r = reportPmsFigures(store_, "2026-12-24", {{"wakeup", 2, std::nullopt}});
    EXPECT_EQ(mismatchText(r), "wakeup: 1 here, 2 in the PMS (-1)");
    EXPECT_EQ(*kind(r, "charge").pmsCount, 3);
}

TEST_F(ReconciliationTest, APostingLostByHandChangesTheChainAndShowsAsAGap) {
    Reconciliation before23 = reconcileDay(store_, "2026-12-23"), before24 = reconcileDay(store_, "2026-12-24");
    // The charge behind cursor 2 is gone, its feed row stays.
    store_.database().exec("DELETE FROM charges WHERE id = (SELECT row_id FROM postings WHERE seq = 2)");
    Reconciliation after23 = reconcileDay(store_, "2026-12-23"), after24 = reconcileDay(store_, "2026-12-24");
    EXPECT_EQ(kind(after23, "charge").count, 1);
    EXPECT_NE(kind(after23, "charge").hash, kind(before23, "charge").hash);
    EXPECT_NE(kind(after24, "charge").hash, kind(before24, "charge").hash) << "every later day's hash changes with it";
    EXPECT_EQ(kind(after24, "charge").previousHash, kind(after23, "charge").hash);
    ASSERT_EQ(after23.gaps.size(), 1u);
    EXPECT_EQ(after23.gaps[0].from, 2);
    EXPECT_EQ(after23.gaps[0].to, 2);
    EXPECT_EQ(after23.gaps[0].reason, "no record");
    EXPECT_TRUE(after24.gaps.empty());
    // Feed rows gone as well: 4 and 5, at the start of the 24th, are one gap there.
    store_.database().exec("DELETE FROM charges WHERE id IN (SELECT row_id FROM postings WHERE seq IN (4, 5))");
    store_.database().exec("DELETE FROM postings WHERE seq IN (4, 5)");
    Reconciliation lost = reconcileDay(store_, "2026-12-24");
    ASSERT_EQ(lost.gaps.size(), 1u);
    EXPECT_EQ(lost.gaps[0].from, 4);
    EXPECT_EQ(lost.gaps[0].to, 5);
    EXPECT_EQ(lost.gaps[0].reason, "no posting");
    EXPECT_EQ(kind(lost, "charge").count, 1);
    // The command line says so in its exit code.
    Result shown = runProgram({ROOMLINK_HOST_PROGRAM, "--db", db_, "reconcile", "--date", "2026-12-24"});
    EXPECT_EQ(shown.exitCode, 1) << shown.out << shown.err;
    EXPECT_NE(shown.out.find("gap: cursor 4..5: no posting"), std::string::npos) << shown.out;
    EXPECT_EQ(runProgram({ROOMLINK_HOST_PROGRAM, "--db", db_, "reconcile", "--date", "2026-12-25"}).exitCode, 0);
    EXPECT_EQ(runProgram({ROOMLINK_HOST_PROGRAM, "--db", db_, "reconcile", "--date", "24.12.2026"}).exitCode, 2);
}

TEST_F(ReconciliationTest, TheKeptDaysFollowEveryChangeToTheirRows) {
    // A day's chain starts from the last day kept before it; whatever changes a kept day's rows must show as if
    // every day were hashed afresh.
    struct Case {
        const char *what;
        std::function<void()> change;
    } cases[] = {
        {"a charge deleted", [&] { store_.database().exec("DELETE FROM charges WHERE digits = '0911'"); }},
        {"a cost changed by hand", [&] { store_.database().exec("UPDATE charges SET cost = 9.99 WHERE digits = '0912'"); }},
        {"a feed row deleted", [&] { store_.database().exec("DELETE FROM postings WHERE seq = 3"); }},
        {"a charge recorded late, on the kept day", [&] {
             at(23, 22);
             charge("0999", 4.00);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Reconciliation before = reconcileDay(store_, "2026-12-24");
        int64_t kept = 0;
        {
            Statement s = store_.database().prepare("SELECT count(*) FROM reconciliation_chain WHERE date = '2026-12-23'");
            ASSERT_TRUE(s.step());
            kept = s.integer(0);
        }
        EXPECT_GT(kept, 0) << "the day before is kept";
        c.change();
        Reconciliation kept24 = reconcileDay(store_, "2026-12-24");
        store_.database().exec("DELETE FROM reconciliation_chain");
        Reconciliation fresh = reconcileDay(store_, "2026-12-24");
        for (size_t i = 0; i < fresh.kinds.size(); ++i) {
            EXPECT_EQ(kept24.kinds[i].previousHash, fresh.kinds[i].previousHash) << fresh.kinds[i].kind;
            EXPECT_EQ(kept24.kinds[i].hash, fresh.kinds[i].hash) << fresh.kinds[i].kind;
        }
        bool changed = false;
        for (size_t i = 0; i < fresh.kinds.size(); ++i) changed = changed || before.kinds[i].hash != fresh.kinds[i].hash;
        EXPECT_TRUE(changed);
    }
}

// The routes on an in-process server over loopback.
class AuditApi : public ReconciliationTest {
protected:
    void SetUp() override {
        ReconciliationTest::SetUp();
        ApiOptions options{"127.0.0.1:0", "", db_, 60};
        server_ = std::make_unique<ApiServer>(options, [] {});
        std::string error;
        ASSERT_TRUE(server_->start(error)) << error;
        port_ = std::stoi(server_->address().substr(server_->address().rfind(':') + 1));
    }
    void TearDown() override { server_->stop(); }
    std::pair<int, Json> call(const std::string &method, const std::string &path, const std::string &body = "") {
        httplib::Client client("127.0.0.1", port_);
        httplib::Result r = method == "GET"    ? client.Get(path.c_str())
                            : method == "POST" ? client.Post(path.c_str(), body, "application/json")
                            : method == "PUT"  ? client.Put(path.c_str(), body, "application/json")
                                               : client.Delete(path.c_str());
        if (!r) return {0, Json()};
        return {r->status, Json::parse(r->body, nullptr, false)};
    }

    std::unique_ptr<ApiServer> server_;
    int port_ = 0;
};

TEST_F(AuditApi, TheReconciliationRoutesReadTheDayAndTakeThePmsFigures) {
    auto [status, day] = call("GET", "/v1/reconciliation?date=2026-12-24");
    ASSERT_EQ(status, 200);
    EXPECT_EQ(day["kinds"]["charge"]["count"], 3);
    EXPECT_EQ(day["kinds"]["charge"]["total"], 10.05);
    EXPECT_TRUE(day["kinds"]["charge"]["pms"].is_null());
    auto [put, answer] = call("PUT", "/v1/reconciliation/2026-12-24", R"({"charge":{"count":3,"total":10.10},"wakeup":{"count":1}})");
    ASSERT_EQ(put, 200) << answer.dump();
    EXPECT_EQ(answer["kinds"]["charge"]["matches"], false);
    EXPECT_EQ(answer["kinds"]["charge"]["difference"]["total"], -0.05);
    EXPECT_EQ(answer["kinds"]["wakeup"]["matches"], true);
    EXPECT_NE(answer["mismatch"].get<std::string>().find("10.10 in the PMS"), std::string::npos);
    auto open = openAlerts(store_);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].kind, "reconciliation");
    EXPECT_EQ(open[0].subject, "2026-12-24");
    EXPECT_NE(open[0].text.find("(-0.05)"), std::string::npos) << open[0].text;
    // The PMS's corrected figures agree: the alert is over.
    EXPECT_EQ(call("PUT", "/v1/reconciliation/2026-12-24", R"({"charge":{"count":3,"total":10.05}})").first, 200);
    EXPECT_TRUE(openAlerts(store_).empty());
    struct Refused {
        const char *path, *body, *field;
    } refused[] = {
        {"/v1/reconciliation/2026-13-01", R"({"charge":{"count":1}})", "date"},
        {"/v1/reconciliation/2026-12-24", R"({})", ""},
        {"/v1/reconciliation/2026-12-24", R"({"charges":{"count":1}})", "charges"},
        {"/v1/reconciliation/2026-12-24", R"({"charge":{"count":-1}})", "charge.count"},
        {"/v1/reconciliation/2026-12-24", R"({"charge":{"count":1,"total":1.005}})", "charge.total"},
        {"/v1/reconciliation/2026-12-24", R"({"wakeup":{"count":1,"total":3}})", "wakeup.total"},
    };
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.body);
        auto [code, problem] = call("PUT", r.path, r.body);
        EXPECT_EQ(code, 400);
        EXPECT_EQ(problem.value("field", ""), r.field);
    }
    EXPECT_EQ(call("GET", "/v1/reconciliation?date=yesterday").first, 400);
}

TEST_F(AuditApi, AWebhookIsSubscribedShownWithoutItsSecretAndEnded) {
    const std::string secret = "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw";
    auto [created, hook] = call("POST", "/v1/webhooks", R"({"url":"https://pms.example/hooks","kinds":["charge","alert"],"secret":")" + secret + "\"}");
    ASSERT_EQ(created, 201) << hook.dump();
    EXPECT_EQ(hook["cursor"], 0);
    EXPECT_EQ(hook["state"], "ok");
    EXPECT_FALSE(hook.contains("secret"));
    auto [listed, list] = call("GET", "/v1/webhooks");
    EXPECT_EQ(listed, 200);
    EXPECT_EQ(list["webhooks"].size(), 1u);
    EXPECT_EQ(list.dump().find(secret.substr(6)), std::string::npos);
    Result shown = runProgram({ROOMLINK_HOST_PROGRAM, "--db", db_, "webhooks", "--json"});
    EXPECT_EQ(shown.exitCode, 0);
    EXPECT_NE(shown.out.find("https://pms.example/hooks"), std::string::npos);
    EXPECT_EQ(shown.out.find(secret.substr(6)), std::string::npos);
    struct Refused {
        const char *body, *field;
    } refused[] = {
        {R"({"url":"ftp://pms.example/","kinds":["charge"],"secret":"whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw"})", "url"},
        {R"({"url":"https://user:pw@pms.example/","kinds":["charge"],"secret":"whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw"})", "url"},
        {R"({"url":"https://pms.example/","kinds":[],"secret":"whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw"})", "kinds"},
        {R"({"url":"https://pms.example/","kinds":["charges"],"secret":"whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw"})", "kinds"},
        {R"({"url":"https://pms.example/","kinds":["charge","charge"],"secret":"whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw"})", "kinds"},
        {R"({"url":"https://pms.example/","kinds":["charge"],"secret":"hunter2"})", "secret"},
        {R"({"url":"https://pms.example/","kinds":["charge"]})", "secret"},
        {R"({"url":"https://pms.example/","kinds":["charge"],"secret":"whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw","batch":2})", "batch"},
    };
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.body);
        auto [code, problem] = call("POST", "/v1/webhooks", r.body);
        EXPECT_EQ(code, 400);
        EXPECT_EQ(problem.value("field", ""), r.field);
    }
    std::string path = "/v1/webhooks/" + std::to_string(hook["id"].get<int64_t>());
    EXPECT_EQ(call("GET", path).first, 200);
    // The configuration's own subscription is ended in the configuration.
    int64_t configured = configureWebhook(store_, "https://pms.example/config", {"charge"}, secret);
    EXPECT_EQ(call("DELETE", "/v1/webhooks/" + std::to_string(configured)).first, 409);
    EXPECT_EQ(call("DELETE", path).first, 204);
    EXPECT_EQ(call("GET", path).first, 404);
    EXPECT_EQ(call("DELETE", path).first, 404);
}

}  // namespace
}  // namespace roomlink::host::testing
