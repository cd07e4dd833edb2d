// /metrics: the registry's text parsed as a Prometheus scraper parses it, and the session's operations feeding it.
#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>

#include "api/metrics.h"
#include "daemon/host_ops.h"
#include "support/processes.h"

namespace roomlink::host {
namespace {

// A small parser of the Prometheus text exposition format (version 0.0.4): every line is a HELP, a TYPE or a
// sample of a family typed before it; names and label names as the format allows; label values unescaped.
struct Exposition {
    std::map<std::string, std::string> types;                 // family -> counter, gauge, histogram
    std::map<std::string, double> samples;                    // name{labels as written, unescaped} -> value
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> order;  // each sample's name and labels
    std::string error;
};

Exposition parse(const std::string &text) {
    Exposition e;
    static const std::regex name("[a-zA-Z_:][a-zA-Z0-9_:]*");
    static const std::regex labelName("[a-zA-Z_][a-zA-Z0-9_]*");
    std::istringstream in(text);
    std::string line;
    int number = 0;
    auto fail = [&](const std::string &why) {
        if (e.error.empty()) e.error = "line " + std::to_string(number) + ": " + why + ": " + line;
    };
    if (text.empty() || text.back() != '\n') e.error = "the text does not end with a line feed";
    while (std::getline(in, line)) {
        ++number;
        if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
            std::istringstream words(line.substr(7));
            std::string family, rest;
            words >> family >> rest;
            if (!std::regex_match(family, name)) fail("bad family name");
            if (line[2] == 'T') {
                if (rest != "counter" && rest != "gauge" && rest != "histogram" && rest != "summary" && rest != "untyped") fail("bad type");
                if (e.types.count(family)) fail("family typed twice");
                e.types[family] = rest;
            }
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        size_t i = 0;
        while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
        std::string sample = line.substr(0, i);
        if (!std::regex_match(sample, name)) fail("bad sample name");
        std::map<std::string, std::string> labels;
        std::string key = sample;
        if (i < line.size() && line[i] == '{') {
            ++i;
            key += "{";
            while (i < line.size() && line[i] != '}') {
                size_t eq = line.find('=', i);
                if (eq == std::string::npos || eq + 1 >= line.size() || line[eq + 1] != '"') {
                    fail("bad label");
                    break;
                }
                std::string label = line.substr(i, eq - i);
                if (!std::regex_match(label, labelName)) fail("bad label name");
                std::string value;
                size_t j = eq + 2;
                for (; j < line.size() && line[j] != '"'; ++j) {
                    if (line[j] == '\\') {
                        char next = j + 1 < line.size() ? line[++j] : 0;
                        if (next == 'n') value += '\n';
                        else if (next == '\\' || next == '"') value += next;
                        else fail("bad escape");
                    } else {
                        value += line[j];
                    }
                }
                if (j >= line.size()) {
                    fail("unterminated label value");
                    break;
                }
                if (labels.count(label)) fail("label given twice");
                labels[label] = value;
                key += label + "=" + value + ",";
                i = j + 1;
                if (i < line.size() && line[i] == ',') ++i;
            }
            if (i >= line.size()) {
                fail("unterminated label set");
                continue;
            }
            ++i;
            key += "}";
        }
        if (i >= line.size() || line[i] != ' ') {
            fail("no value");
            continue;
        }
        std::string value = line.substr(i + 1);
        char *end = nullptr;
        double v = value == "+Inf" ? INFINITY : value == "-Inf" ? -INFINITY : value == "NaN" ? NAN : std::strtod(value.c_str(), &end);
        if (end != nullptr && (*end != 0 || value.empty())) fail("bad value");
        std::string family = sample;
        for (const char *suffix : {"_bucket", "_sum", "_count"})
            if (!e.types.count(family) && family.size() > strlen(suffix) && family.compare(family.size() - strlen(suffix), std::string::npos, suffix) == 0)
                family = family.substr(0, family.size() - strlen(suffix));
        if (!e.types.count(family)) fail("sample of no typed family");
        if (e.samples.count(key)) fail("sample given twice");
        e.samples[key] = v;
        e.order.emplace_back(sample, labels);
    }
    // Each histogram: buckets rising in le, counts never falling, +Inf equal to _count, a _sum.
    for (const auto &[family, type] : e.types) {
        if (type != "histogram") continue;
        double lastBound = -INFINITY, lastCount = 0;
        bool infinite = false;
        for (const auto &[sample, labels] : e.order) {
            if (sample != family + "_bucket") continue;
            auto le = labels.find("le");
            if (le == labels.end()) {
                e.error = family + ": a bucket without le";
                break;
            }
            double bound = le->second == "+Inf" ? INFINITY : std::strtod(le->second.c_str(), nullptr);
            std::string key = sample + "{le=" + le->second + ",}";
            double count = e.samples[key];
            if (bound <= lastBound || count < lastCount) e.error = family + ": buckets out of order";
            lastBound = bound;
            lastCount = count;
            infinite = std::isinf(bound);
        }
        if (!infinite) e.error = family + ": no +Inf bucket";
        else if (!e.samples.count(family + "_count") || e.samples[family + "_count"] != lastCount) e.error = family + ": _count is not the +Inf bucket";
        if (!e.samples.count(family + "_sum")) e.error = family + ": no _sum";
    }
    return e;
}

TEST(MetricsText, ParsesWithEveryFamilyTypedAndCountsWhereTheyBelong) {
    Metrics m;
    m.messageOut("VIPGuestCheckIn");
    m.messageOut("VIPGuestCheckIn");
    m.messageOut("VIPBind");
    m.messageIn("VIPPhoneChargePosting");
    m.acknowledgement(true, "0");
    m.acknowledgement(false, "4");
    m.timeout();
    m.logIn(false);
    m.logIn(true);
    m.linkState(true);
    m.linkState(false);
    m.linkState(false);  // no second drop while it stays down
    m.linkState(true);
    m.postingStored("charge");
    m.postingRefused("wakeup");
    m.eventFinished("done");
    m.eventFinished("rejected");
    for (double s : {0.01, 0.3, 0.3, 4.0, 1000.0}) m.acknowledgementLatency(s);
    Exposition e = parse(m.render({3, 42.5}));
    ASSERT_EQ(e.error, "");
    struct Case {
        const char *sample;
        double value;
    } cases[] = {
        {"roomlink_messages_out_total{command=VIPGuestCheckIn,}", 2},
        {"roomlink_messages_out_total{command=VIPBind,}", 1},
        {"roomlink_messages_in_total{command=VIPPhoneChargePosting,}", 1},
        {"roomlink_acknowledgements_total{result=positive,code=0,}", 1},
        {"roomlink_acknowledgements_total{result=negative,code=4,}", 1},
        {"roomlink_timeouts_total", 1},
        {"roomlink_logins_total{result=accepted,}", 1},
        {"roomlink_logins_total{result=refused,}", 1},
        {"roomlink_link_drops_total", 1},
        {"roomlink_postings_stored_total{kind=charge,}", 1},
        {"roomlink_postings_refused_total{kind=wakeup,}", 1},
        {"roomlink_postings_stored_total{kind=room_status,}", 0},  // every kind of the API is shown before its first
        {"roomlink_postings_refused_total{kind=charge,}", 0},
        {"roomlink_events_finished_total{state=done,}", 1},
        {"roomlink_events_finished_total{state=rejected,}", 1},
        {"roomlink_events_finished_total{state=unconfirmed,}", 0},  // shown before its first count
        {"roomlink_link_up", 1},
        {"roomlink_queue_depth", 3},
        {"roomlink_oldest_pending_event_age_seconds", 42.5},
        {"roomlink_event_acknowledgement_latency_seconds_bucket{le=0.05,}", 1},
        {"roomlink_event_acknowledgement_latency_seconds_bucket{le=0.5,}", 3},
        {"roomlink_event_acknowledgement_latency_seconds_bucket{le=5,}", 4},
        {"roomlink_event_acknowledgement_latency_seconds_bucket{le=300,}", 4},
        {"roomlink_event_acknowledgement_latency_seconds_bucket{le=+Inf,}", 5},
        {"roomlink_event_acknowledgement_latency_seconds_count", 5},
        {"roomlink_event_acknowledgement_latency_seconds_sum", 1004.61},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(e.samples.count(c.sample)) << c.sample;
        EXPECT_NEAR(e.samples[c.sample], c.value, 1e-9) << c.sample;
    }
    EXPECT_EQ(e.types["roomlink_messages_out_total"], "counter");
    EXPECT_EQ(e.types["roomlink_queue_depth"], "gauge");
    EXPECT_EQ(e.types["roomlink_event_acknowledgement_latency_seconds"], "histogram");
}

TEST(MetricsText, TheExchangesBytesStayInsideTheirLabelAndTheirNumberIsBounded) {
    Metrics m;
    const std::string hostile = "VIP\"x\\y\nz} 1\nroomlink_link_up 7";
    m.messageIn(hostile);
    for (int i = 0; i < 200; ++i) m.messageIn("Cmd" + std::to_string(i));
    Exposition e = parse(m.render({}));
    ASSERT_EQ(e.error, "");
    EXPECT_EQ(e.samples["roomlink_link_up"], 0);  // not the injected line
    size_t commands = 0;
    bool hostileKept = false;
    for (const auto &[sample, labels] : e.order)
        if (sample == "roomlink_messages_in_total") {
            ++commands;
            hostileKept = hostileKept || labels.at("command") == hostile;
        }
    EXPECT_TRUE(hostileKept);
    EXPECT_LE(commands, Metrics::kMaxLabelValues + 1);
    EXPECT_EQ(e.samples["roomlink_messages_in_total{command=other,}"], 201 - Metrics::kMaxLabelValues);
}

TEST(MetricsText, ADecimalCommaLocaleLeavesTheNumbersAsPrometheusReadsThem) {
    if (std::setlocale(LC_ALL, "hr_HR.UTF-8") == nullptr) GTEST_SKIP() << "locale hr_HR.UTF-8 is not installed";
    Metrics m;
    m.acknowledgementLatency(0.25);
    std::string text = m.render({0, 1.5});
    std::setlocale(LC_ALL, "C");
    Exposition e = parse(text);
    ASSERT_EQ(e.error, "");
    EXPECT_EQ(e.samples["roomlink_oldest_pending_event_age_seconds"], 1.5);
    EXPECT_EQ(e.samples["roomlink_event_acknowledgement_latency_seconds_sum"], 0.25);
}

class MetricsSessionTest : public ::testing::Test {
protected:
    void SetUp() override { session_.setMetrics(&metrics_); }
    const HostCallbacks &cb() { return session_.callbacks(); }
    void *ctx() { return cb().hostContext; }
    double sample(const std::string &key) {
        Exposition e = parse(metrics_.render(readQueueGauges(store_)));
        EXPECT_EQ(e.error, "");
        return e.samples.count(key) ? e.samples[key] : -1;
    }

    testing::TempDir dir_;
    Store store_{dir_ / "hotel.db"};
    Credentials credentials_;
    std::atomic<bool> stop_{false};
    HostSession session_{store_, nullptr, credentials_, stop_};
    Metrics metrics_;
};

TEST_F(MetricsSessionTest, PostingsTimeOutsLinkDropsAndFinishedEventsAreCountedAsTheDriverReportsThem) {
    HostDateTime now = localNow();
    HostTimeSpan minute{1.0 / 1440, ROOMLINK_DT_VALID};
    cb().hostPostCharge(ctx(), 1, &now, &now, &minute, "101", 0, 14.70, "0123456789");
    cb().hostPostWakeUp(ctx(), "22", &now, &now, "101", &now, "NOANSWER");
    cb().hostReportTimeout(ctx());
    cb().hostSetLinkStatus(ctx(), 0);
    EXPECT_EQ(sample("roomlink_link_up"), 1);
    cb().hostSetLinkStatus(ctx(), 1);
    EXPECT_EQ(sample("roomlink_postings_stored_total{kind=charge,}"), 1);
    EXPECT_EQ(sample("roomlink_postings_stored_total{kind=wakeup,}"), 1);
    EXPECT_EQ(sample("roomlink_timeouts_total"), 1);
    EXPECT_EQ(sample("roomlink_link_drops_total"), 1);
    EXPECT_EQ(sample("roomlink_link_up"), 0);

    Event e;
    e.code = "76";
    e.room = "101";
    e.guestId = 7;
    int64_t id = store_.queueEvent(e);
    EXPECT_EQ(sample("roomlink_queue_depth"), 1);
    // Nothing is sent for it, three times: a new attempt is no end, the third leaves it unconfirmed.
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
        store_.database().prepare("UPDATE events SET retry_wait_ms = 0 WHERE id = ?").bind(1, id).run();
        HostEvent record{};
        record.commandCode = record.roomNumber = record.oldRoomNumber = record.lineStatus = record.messageId = record.reserved84 = rlTextEmpty();
        ASSERT_EQ(cb().hostFetchEvent(ctx(), &record), 0);
        cb().hostCompleteEvent(ctx(), &record);
        for (HostText *t : {&record.commandCode, &record.roomNumber, &record.oldRoomNumber, &record.lineStatus, &record.messageId})
            rlTextRelease(t);
        EXPECT_EQ(sample("roomlink_events_finished_total{state=unconfirmed,}"), attempt == kMaxAttempts ? 1 : 0);
    }
    EXPECT_EQ(sample("roomlink_queue_depth"), 0);
    EXPECT_EQ(sample("roomlink_event_acknowledgement_latency_seconds_count"), 0);  // no answer, no latency
}

}  // namespace
}  // namespace roomlink::host
