// One PMS link's records, apart from the socket that carries them: the link's set-up and supervision, the PMS's
// records turned into the hotel events the host queues, and the postings written to the PMS, each marked delivered
// only on the PMS's positive answer. Driven by the front's thread; its clock is the host's clock seam.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "clock.h"
#include "fias/record.h"
#include "store/store.h"

namespace roomlink::host::fias {

struct SessionOptions {
    int aliveSeconds = 30;   // a link alive goes out this often; no record from the PMS within as long again resets
    int answerSeconds = 20;  // a posting that the PMS has not answered in this time is sent again
    int window = 8;          // postings sent and not yet answered, at most
    bool resyncOnLink = false;  // a database resync request once the link is up
};

class Session {
public:
    enum State { kDown, kStarting, kConfiguring, kUp, kEnded };
    Session(Store &store, SessionOptions options, SteadyTime time, std::function<void()> wake);

    void connected();     // a new connection: the link start goes out
    void disconnected();  // what was sent and not answered is sent again on the next link
    void received(const char *data, size_t size);
    void tick();          // the timers, and the postings due
    std::string &output() { return out_; }  // what is to be written; the front erases what it wrote
    bool resetWanted() const { return reset_; }  // the link is to be closed (silence, or no FIAS peer)
    State state() const { return state_; }
    static const char *stateName(State s);
    void requestResync();

    struct Counters {
        int64_t records = 0, refused = 0, garbageBytes = 0, overlong = 0, unknown = 0;
        int64_t postingsSent = 0, postingsDelivered = 0, postingsRefused = 0, postingsRepeated = 0, answersAgain = 0;
        int64_t eventsQueued = 0, eventsRefused = 0;
    } counters;

private:
    using Clock = std::chrono::steady_clock;
    void handle(const Record &r, const std::string &text);
    void linkRecords();
    void linkUp();
    void setState(State s);
    void note(const std::string &text);
    void send(const Record &r);
    void unknownFields(const Record &r, std::initializer_list<const char *> known);
    void apply(const Record &r, const std::string &text);  // a record of the PMS's guests and rooms
    void answer(const Record &r);                          // a posting answer
    void pumpPostings();
    void markAnswered();  // the answers taken since the last write, in the caller's transaction
    void writeAnswers();  // markAnswered in a transaction of its own
    void sendLinkStart();  // LS with this moment's date and time
    bool subscribed(const std::string &type) const;
    Record shaped(Record r) const;  // with only the fields that the PMS subscribed to, when it named them

    Store &store_;
    SessionOptions options_;
    SteadyTime time_;
    std::function<void()> wake_;
    State state_ = kDown;
    RecordReader reader_;
    std::string out_;
    bool reset_ = false;
    Clock::time_point lastHeard_{}, lastAliveSent_{}, lastStartSent_{}, lastAliveAnswered_{};
    bool aliveOutstanding_ = false;
    std::map<std::string, std::vector<std::string>> subscriptions_;  // the PMS's link records: type -> its fields
    std::set<std::string> unknownNoted_;
    struct InFlight {
        Clock::time_point deadline;
        Record record;
    };
    std::map<int64_t, InFlight> sent_;  // postings by sequence number
    int64_t cursor_ = 0;                // the highest sequence number taken on this link
    struct Answered {
        int64_t seq;
        bool ok;
        std::string answer, at;
    };
    std::vector<Answered> answered_;
    bool inResync_ = false;
    bool wakeOwed_ = false;
    bool lookAgain_ = true;  // the postings are to be read even when nobody else has committed since
    // The PMS's records are synced as the API's events are; the postings' delivery marks are not (see syncFully).
    void syncFully(bool full);
    bool fullSync_ = true;  // an event was queued: the driver is woken once it is committed
    std::set<int64_t> seen_;  // guests that the resync named
};

}  // namespace roomlink::host::fias
