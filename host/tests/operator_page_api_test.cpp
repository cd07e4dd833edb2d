// What the operator's page asks of the API, on an in-process server over loopback: the queue as a person reads it,
// retrying and dismissing an event, the day's postings summed by the database, and ending the page's session.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/server.h"
#include "store/store.h"
#include "support/processes.h"

namespace roomlink::host::testing {
namespace {

using Json = nlohmann::json;

// The same token goes into the server's options, the bearer header and the body that opens a page
// session.
constexpr const char *kToken = "pms-token-7f3a9c";

// Status stays 0 when no HTTP answer came, so an expectation of any real status fails. A body that
// is not JSON, such as the empty one of a 204, is kept as a discarded value.
struct Reply {
    int status = 0;
    Json body;
    std::string setCookie;
};

// Runs the server on the same database file that the test's own store has open. The tests set up
// rows through the store, ask over HTTP and read the effect back from the store.
class OperatorPageApi : public ::testing::Test {
protected:
    void SetUp() override {
        // Opened before the server starts, so the database file exists by then.
        store_ = std::make_unique<Store>(dir_ / "hotel.db");
        // Port 0 lets the system choose a free port, which is read back from the server's address
        // once it runs.
        ApiOptions options{"127.0.0.1:0", kToken, dir_ / "hotel.db", 60};
        server_ = std::make_unique<ApiServer>(options, [this] { ++wakeUps_; });
        std::string error;
        ASSERT_TRUE(server_->start(error)) << error;
        port_ = std::stoi(server_->address().substr(server_->address().rfind(':') + 1));
    }
    void TearDown() override { server_->stop(); }

    // authorization: "token" sends the bearer token, "" nothing, anything else is sent as the Cookie header.
    Reply call(const std::string &method, const std::string &path, const std::string &authorization = "token",
               const std::string &body = "{}", const std::string &type = "application/json") {
        // A new client for each call carries nothing over from the one before; a cookie is sent
        // only if the caller passes it.
        httplib::Client client("127.0.0.1", port_);
        httplib::Headers headers;
        if (authorization == "token") headers.emplace("Authorization", std::string("Bearer ") + kToken);
        else if (!authorization.empty()) headers.emplace("Cookie", authorization);
        // Any method but GET and POST goes out as DELETE, and body and type are used by POST
        // alone.
        httplib::Result r = method == "GET"    ? client.Get(path.c_str(), headers)
                            : method == "POST" ? client.Post(path.c_str(), headers, body, type.c_str())
                                               : client.Delete(path.c_str(), headers);
        Reply reply;
        if (!r) return reply;
        reply.status = r->status;
        // The false turns exceptions off, so an answer that is no JSON does not end the test here.
        reply.body = Json::parse(r->body, nullptr, false);
        reply.setCookie = r->get_header_value("Set-Cookie");
        return reply;
    }

    // Queues an event and then writes the wanted state straight into its row, without a daemon or
    // an exchange. Attempts is set to 3 so that a reset to 0 can be seen; rejected and done get a
    // confirmation text, the other states an empty one.
    int64_t eventIn(const std::string &state, const std::string &room = "101", int64_t guestId = 0) {
        Event e;
        e.code = "53";
        e.room = room;
        e.guestId = guestId;
        int64_t id = store_->queueEvent(e);
        store_->database()
            .prepare("UPDATE events SET state = ?, attempts = 3, confirmation = ? WHERE id = ?")
            .bind(1, state)
            .bind(2, state == "rejected" ? "rejected: 12 room unknown" : state == "done" ? "confirmed" : "")
            .bind(3, id)
            .run();
        return id;
    }

    // Declared first and so destroyed last: the directory outlasts the store and the server that
    // use the file in it.
    TempDir dir_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<ApiServer> server_;
    int port_ = 0;
    int wakeUps_ = 0;
};

TEST_F(OperatorPageApi, RetryAndDismissAnswerByTheEventsState) {
    struct Case {
        const char *state;
        int retry, dismiss;  // the answers when tried on fresh events of that state
    } cases[] = {
        {"pending", 409, 409}, {"in-flight", 409, 409}, {"done", 202, 409},
        {"rejected", 202, 200}, {"failed", 202, 200},   {"unconfirmed", 202, 200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        // Two events for each state, because a successful retry makes its event pending, and a
        // dismissal of that one would then be refused.
        int64_t retried = eventIn(c.state), dismissed = eventIn(c.state);
        int wakeUpsBefore = wakeUps_;
        Reply r = call("POST", "/v1/events/" + std::to_string(retried) + ":retry");
        EXPECT_EQ(r.status, c.retry) << r.body;
        auto after = store_->event(retried);
        ASSERT_TRUE(after);
        if (c.retry == 202) {
            EXPECT_EQ(r.body["state"], "pending");
            EXPECT_EQ(after->state, "pending");
            EXPECT_EQ(after->attempts, 0);
            EXPECT_EQ(wakeUps_, wakeUpsBefore + 1);  // the daemon's loop hears of it at once
        } else {
            EXPECT_EQ(after->state, c.state);
            EXPECT_EQ(r.body["type"], "urn:roomlink:problem:conflict");
            EXPECT_EQ(wakeUps_, wakeUpsBefore);
        }

        // Read before the dismissal, which must keep this text within the new confirmation. Only
        // the rejected event has a text here; for the failed and unconfirmed ones it is empty and
        // found in anything.
        std::string verdict = store_->event(dismissed)->confirmation;
        // An empty body is accepted as long as its type is JSON.
        r = call("POST", "/v1/events/" + std::to_string(dismissed) + ":dismiss", "token", "");
        EXPECT_EQ(r.status, c.dismiss) << r.body;
        after = store_->event(dismissed);
        EXPECT_EQ(after->state, c.state);  // a dismissal never makes an event look delivered
        if (c.dismiss == 200) {
            EXPECT_EQ(r.body["dismissed"], true);
            EXPECT_NE(after->confirmation.find(verdict), std::string::npos) << after->confirmation;
            // Twice is the same as once.
            EXPECT_EQ(call("POST", "/v1/events/" + std::to_string(dismissed) + ":dismiss").status, 200);
            EXPECT_EQ(store_->event(dismissed)->confirmation, after->confirmation);
        } else {
            EXPECT_EQ(after->confirmation, verdict);
        }
    }
    // The loop above made twelve events, so no event has this number.
    EXPECT_EQ(call("POST", "/v1/events/999:retry").status, 404);
    EXPECT_EQ(call("POST", "/v1/events/999:dismiss").status, 404);

    // A retried event that was dismissed is no longer dismissed.
    int64_t id = eventIn("rejected");
    ASSERT_EQ(call("POST", "/v1/events/" + std::to_string(id) + ":dismiss").status, 200);
    Reply r = call("POST", "/v1/events/" + std::to_string(id) + ":retry");
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.body["dismissed"], false);
}

TEST_F(OperatorPageApi, ChangesNeedTheTokenAndJson) {
    int64_t id = eventIn("rejected");
    std::string path = "/v1/events/" + std::to_string(id) + ":dismiss";
    EXPECT_EQ(call("POST", path, "").status, 401);
    // Refused for its content type, before the body matters: the next call has no body at all and
    // gets the same answer.
    EXPECT_EQ(call("POST", path, "token", "kind=x", "application/x-www-form-urlencoded").status, 415);
    EXPECT_EQ(call("POST", path, "token", "", "text/plain").status, 415);
    // Valid JSON of the right type, but a list and not an object, hence 400 and not 415.
    EXPECT_EQ(call("POST", path, "token", "[1]").status, 400);
    // The page's session reads only: its cookie changes nothing.
    Reply session = call("POST", "/web/session", "", std::string(R"({"token":")") + kToken + "\"}");
    ASSERT_EQ(session.status, 204);
    // Keeps the name=value part up to the first semicolon; the attributes behind it are for the
    // browser and are not sent back.
    std::string cookie = session.setCookie.substr(0, session.setCookie.find(';'));
    EXPECT_EQ(call("POST", path, cookie).status, 401);
    EXPECT_EQ(call("POST", "/v1/events/" + std::to_string(id) + ":retry", cookie).status, 401);
    // A dismissal shows as a confirmation that begins with "dismissed", so its absence proves that
    // none of the refused calls took effect.
    EXPECT_FALSE(store_->event(id)->confirmation.rfind("dismissed", 0) == 0);
    EXPECT_EQ(store_->event(id)->state, "rejected");
}

TEST_F(OperatorPageApi, TheQueueShowsWhatWaitsWhatFailedAndTheLatestConfirmed) {
    Guest g;
    g.guestId = 7;
    g.room = "204";
    g.guestNumber = "1733";
    g.firstName = "Đurđa";
    g.lastName = "Žagar";
    g.account = 1733;
    store_->saveGuest(g);
    int64_t waiting = eventIn("pending"), flying = eventIn("in-flight", "102");
    std::vector<int64_t> done;
    for (int i = 0; i < 30; ++i) done.push_back(eventIn("done"));
    // The order of creation matters to the expectations: unconfirmed is newer than rejected and so
    // comes first in the failed list, and gone, newer still, must be missing from it.
    int64_t rejected = eventIn("rejected", "204", 7), unconfirmed = eventIn("unconfirmed"), gone = eventIn("rejected");
    ASSERT_EQ(call("POST", "/v1/events/" + std::to_string(gone) + ":dismiss").status, 200);
    // Made after the failed ones, so that it has to lead the confirmed list, ahead of the thirty
    // before it.
    int64_t laterDone = eventIn("done");

    Reply r = call("GET", "/v1/queue?confirmed=5");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body["waiting_count"], 2);  // failed ones wait for nobody
    EXPECT_EQ(r.body["failed_count"], 2);   // and a dismissed one is not among them
    ASSERT_EQ(r.body["waiting"].size(), 2u);
    EXPECT_EQ(r.body["waiting"][0]["id"], waiting);
    EXPECT_EQ(r.body["waiting"][1]["id"], flying);
    ASSERT_EQ(r.body["failed"].size(), 2u);
    EXPECT_EQ(r.body["failed"][0]["id"], unconfirmed);  // newest first
    EXPECT_EQ(r.body["failed"][1]["id"], rejected);
    EXPECT_EQ(r.body["failed"][1]["guest_name"], "Đurđa Žagar");
    EXPECT_EQ(r.body["failed"][1]["confirmation"], "rejected: 12 room unknown");
    // The confirmed ones are the latest, however many came before.
    ASSERT_EQ(r.body["confirmed"].size(), 5u);
    EXPECT_EQ(r.body["confirmed"][0]["id"], laterDone);
    EXPECT_EQ(r.body["confirmed"][1]["id"], done.back());
    // The five are laterDone and then done[29] down to done[26], and 30 - 4 is 26.
    EXPECT_EQ(r.body["confirmed"][4]["id"], done[done.size() - 4]);

    // The lists are capped; the counts are not.
    r = call("GET", "/v1/queue?limit=1&confirmed=0");
    EXPECT_EQ(r.body["waiting"].size(), 1u);
    EXPECT_EQ(r.body["waiting_count"], 2);
    EXPECT_EQ(r.body["failed"].size(), 1u);
    EXPECT_EQ(r.body["failed_count"], 2);
    EXPECT_TRUE(r.body["confirmed"].empty());
    for (const char *bad : {"limit=0", "limit=1001", "limit=x", "confirmed=101", "confirmed=-1"})
        EXPECT_EQ(call("GET", std::string("/v1/queue?") + bad).status, 400) << bad;
}

TEST_F(OperatorPageApi, TheDaysSummaryIsTheDatabasesOwnSumWithTheFeedsCursor) {
    // Amounts that a sum of binary fractions gets wrong by a cent, one cost that is no number, one of yesterday.
    const double costs[] = {0.10, 0.20, 0.70, 14.70, 3.35};
    int n = 0;
    // The counter gives each charge its own digits, "012340" to "012344", so no two are alike.
    for (double cost : costs) ASSERT_TRUE(store_->postCharge({"101", "01234" + std::to_string(n++), "2026-12-24 10:00:00", 61, cost, ""}));
    // A charge without a usable amount is still stored: it counts among the charges and under
    // without_amount, but adds nothing to the total.
    ASSERT_TRUE(store_->postCharge({"101", "0999", "2026-12-24 10:00:00", 61, std::nan(""), "", "1e400", "no finite number"}));
    ASSERT_TRUE(store_->postCharge({"102", "0888", "2026-12-23 10:00:00", 61, 100.0, ""}));
    // The summary goes by the time of recording and not by that of the call, so this row is moved
    // to the last second of the other day by hand.
    store_->database().exec("UPDATE charges SET recorded_at = '2026-12-23 23:59:59' WHERE digits = '0888'");
    // The last field is the recording time; the far date keeps this and the room status below out
    // of the other days asked for.
    store_->postWakeUp({"22", "204", "2026-12-24 06:30:00", "NOANSWER", "2099-01-01 06:31:00"});
    store_->postRoomStatus({"101", "2", "2099-01-01 08:00:00"});
    // Takes today's date from a time stamp the store has just written, so the test need not know
    // how the store forms its dates.
    std::string today = store_->event(eventIn("done"))->queuedAt.substr(0, 10);

    Reply r = call("GET", "/v1/postings/summary");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body["date"], today);
    // Five amounts and the one that is no number; the charge moved to the 23rd is left out.
    EXPECT_EQ(r.body["charges"]["count"], 6);
    EXPECT_EQ(r.body["charges"]["without_amount"], 1);
    // Compared as text, so a rounding tail of binary addition would show. 0.10 + 0.20 + 0.70 +
    // 14.70 + 3.35 is 19.05.
    EXPECT_EQ(r.body["charges"]["total"].dump(), "19.05");
    EXPECT_EQ(r.body["cursor"], call("GET", "/v1/postings?limit=1000").body["cursor"]);
    // Seven charges, one wake-up and one room status. The cursor covers postings of all days, not
    // just those summed here.
    EXPECT_EQ(r.body["cursor"], 9);

    r = call("GET", "/v1/postings/summary?date=2026-12-23");
    EXPECT_EQ(r.body["charges"]["count"], 1);
    EXPECT_EQ(r.body["charges"]["total"].dump(), "100.0");
    r = call("GET", "/v1/postings/summary?date=2099-01-01");
    EXPECT_EQ(r.body["charges"]["count"], 0);
    // A day without charges has a total of zero, not null.
    EXPECT_EQ(r.body["charges"]["total"].dump(), "0.0");
    EXPECT_EQ(r.body["wakeups"]["count"], 1);
    EXPECT_EQ(r.body["room_status"]["count"], 1);
    // One digit short, one character too many, no date at all, and a date given but empty; the
    // last is not taken for today.
    for (const char *bad : {"2026-12-2", "2026-12-24x", "yesterday", ""})
        EXPECT_EQ(call("GET", std::string("/v1/postings/summary?date=") + bad).status, 400) << bad;
}

TEST_F(OperatorPageApi, ThePageEndsItsSessionWithItsOwnCookie) {
    Reply opened = call("POST", "/web/session", "", std::string(R"({"token":")") + kToken + "\"}");
    ASSERT_EQ(opened.status, 204);
    std::string cookie = opened.setCookie.substr(0, opened.setCookie.find(';'));
    ASSERT_EQ(cookie.rfind("roomlink_session=", 0), 0u) << opened.setCookie;
    EXPECT_EQ(call("GET", "/v1/queue", cookie).status, 200);

    Reply ended = call("DELETE", "/web/session", cookie);
    EXPECT_EQ(ended.status, 204);
    // An empty value together with Max-Age=0 makes the browser drop its cookie.
    EXPECT_NE(ended.setCookie.find("roomlink_session=;"), std::string::npos) << ended.setCookie;
    EXPECT_NE(ended.setCookie.find("Max-Age=0"), std::string::npos) << ended.setCookie;
    // Ended on the server, not only in the browser: the same cookie reads nothing more and ends nothing more.
    EXPECT_EQ(call("GET", "/v1/queue", cookie).status, 401);
    EXPECT_EQ(call("DELETE", "/web/session", cookie).status, 401);
    // Another session stays open; the token ends a session too; nothing at all ends none.
    Reply other = call("POST", "/web/session", "", std::string(R"({"token":")") + kToken + "\"}");
    std::string otherCookie = other.setCookie.substr(0, other.setCookie.find(';'));
    // Shows that the session is open before the refused attempts, so that the same check after
    // them means something.
    EXPECT_EQ(call("GET", "/v1/queue", otherCookie).status, 200);
    EXPECT_EQ(call("DELETE", "/web/session", "").status, 401);
    // A made-up session value is refused like a missing one.
    EXPECT_EQ(call("DELETE", "/web/session", "roomlink_session=" + std::string(64, 'a')).status, 401);
    EXPECT_EQ(call("GET", "/v1/queue", otherCookie).status, 200);
    // Sent with the bearer token and without any cookie.
    EXPECT_EQ(call("DELETE", "/web/session").status, 204);
}

}  // namespace
}  // namespace roomlink::host::testing
