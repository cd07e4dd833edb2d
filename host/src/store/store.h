// The host's database: guests, accounts and bills, the event queue, text messages, the driver's postings and
// its log. Every text in it is UTF-8. One Store per connection; the daemon and each command open their own.
#pragma once

#include <cmath>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "clock.h"
#include "store/schema.h"
#include "store/database.h"

namespace roomlink::host {

// Delivery policy: an event that the exchange did not confirm is offered again, this many attempts in all.
inline constexpr int kMaxAttempts = 3;
inline constexpr int kRetryDelaySeconds = 5;  // times the attempt number

struct Guest {
    int64_t guestId = 0;
    std::string room;
    std::string guestNumber;
    std::string firstName, lastName, title, language, origin;
    int64_t account = 0;
    bool share = false;
    bool inHouse = true;
};

struct Event {
    int64_t id = 0;
    std::string code;  // "76" check-in, "77" check-out, ...
    std::string room, oldRoom;
    int64_t guestId = 0;
    bool share = false, oldShare = false, switchOn = false;
    std::string lineStatus, messageId;
    std::string wakeAt;  // "YYYY-MM-DD HH:MM:SS" for "64"
    std::string commandId;  // the fabric's command that queued it; empty for the hotel's own
    // A wake-up order's chain of tries: the first order's id (0 for the first itself) and this try's number; the
    // call's own follow-up policy (-1: its room class's, else the settings'); the recurring call it belongs to.
    int64_t firstId = 0;
    int tryNo = 1;
    int followUps = -1, followUpMinutes = -1;
    int64_t seriesId = 0;
    // Bookkeeping, read by the views.
    std::string state;   // pending, in-flight, done, failed, rejected, unconfirmed
    int attempts = 0;
    std::string failCode, request, confirmation, queuedAt, completedAt;
    int64_t retryWaitMs = 0;  // a pending event's wait before its next attempt, counted from the last one's end
};

// What the exchange made of the request that the driver sent for an event.
struct Delivery {
    // kLogInAgain: refused with error code 1; the driver logs in again and the request is worth repeating.
    enum Verdict { kNoRequest, kConfirmed, kRejected, kNoAnswer, kLogInAgain } verdict = kNoRequest;
    std::string request;  // command name of the request
    int64_t sequence = -1;
    std::string detail;   // error code and text of a negative acknowledgement
};

struct BillItemRow {
    std::string description;
    double amount = 0;
    std::string postedAt;
};

struct ChargeRow {
    std::string room, digits, postedAt;
    std::optional<int64_t> durationSeconds = 0;  // none when the exchange's duration was no number the host holds
    double cost = 0;  // NaN when the exchange's cost was no number the host holds
    std::string recordedAt;
    std::string costText = {}, flag = {};  // for such a cost: the text as the exchange wrote it, and why it is flagged
    // For such a duration, and for a posting time that names no real moment (postedAt empty), the texts as written.
    std::string durationText = {}, postedText = {};
};

struct WakeUpRow {
    std::string code, room, wakeAt, status, reportedAt;
};

struct RoomStatusRow {
    std::string room, status, reportedAt;
};

struct LogRow {
    int64_t id = 0;
    std::string at, text;
};

class Store {
public:
    // Opens (creating the file only when create is true), sets WAL and FULL sync, migrates. The log and the
    // daemon's state rows are written without a sync of their own (see relaxed in store.cpp).
    explicit Store(const std::string &path, bool create = true);
    ~Store();  // writes the lines still waiting, when the database takes them
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    int schemaVersion();

    // Guests and accounts.
    int64_t nextGuestId();
    void saveGuest(const Guest &guest);  // insert or replace by guest id; opens the account
    std::optional<Guest> guestById(int64_t guestId);
    std::optional<Guest> guestInRoom(const std::string &room, int64_t guestId);  // guestId 0: any in the room
    std::optional<Guest> guestByNumber(const std::string &guestNumber);  // in house first
    std::vector<Guest> guestsInHouse();
    // The guest list in pages, in the order of guestsInHouse: the in-house guests whose ids the driver carries, after
    // (room, guestId) (an empty room: from the start), at most limit of them.
    int64_t guestsInHouseForDriver();  // how many there are
    std::vector<Guest> guestsInHouseAfter(const std::string &room, int64_t guestId, int limit);
    std::vector<Guest> guestsInHouseBeyondDriver();  // those whose ids it cannot carry
    std::vector<Guest> guestsInRoom(const std::string &room);  // in house, by the room's index
    void addBillItem(int64_t account, const std::string &description, double amount);
    std::vector<BillItemRow> billItems(int64_t account);
    // The HTTP API's own items of the account, replaced whole (the calls the exchange posted and the command line's
    // items stay); false when there is no such account.
    bool replaceApiBillItems(int64_t account, const std::vector<std::pair<std::string, double>> &items);

    // Text messages.
    int64_t addTextMessage(const std::string &room, int64_t guestId, const std::string &text);
    std::optional<std::string> textMessage(int64_t id);
    void markTextMessageDeleted(int64_t id);

    // The queue.
    int64_t queueEvent(const Event &event);
    std::optional<Event> fetchEvent();  // the next pending one, marked in flight
    // The state the event goes to (pending again for a new attempt); empty when there is no such event.
    std::string completeEvent(int64_t id, const Delivery &delivery);
    void failEvent(int64_t id, const std::string &code);
    int requeueInFlight();  // back to pending: dropped by the driver or in flight when the process ended
    bool requeue(int64_t id);  // an operator's new attempt at a finished event
    std::optional<Event> event(int64_t id);
    std::vector<Event> events(int limit);
    // Oldest first from after on, in the state and room given (empty: any).
    std::vector<Event> eventsAfter(int64_t after, const std::string &state, const std::string &room, int64_t limit);
    std::vector<Event> openEventsQueuedBefore(const std::string &before, int limit);  // pending or in flight, oldest first
    std::vector<std::pair<std::string, int64_t>> eventCounts();

    // Group commit (the daemon's connection): every commit goes without a sync of its own, and syncLog makes all
    // of them durable at once. The caller must not let anything out that depends on them before syncLog returns.
    void setGroupCommit(bool on);
    bool groupCommit() const { return groupCommit_; }
    void syncLog();  // throws DatabaseError when the sync fails

    // The driver's postings; each is committed before it returns (and durable then unless in group commit).
    bool postCharge(const ChargeRow &charge);  // false: the same charge was recorded before
    // within: what else the report leads to (a follow-up call), written in the report's own transaction.
    void postWakeUp(const WakeUpRow &row, const std::function<void()> &within = {});
    void postRoomStatus(const RoomStatusRow &row);
    void writeLog(const std::string &at, const std::string &text);
    // The daemon's lines wait in memory and go in with the next posting or event (one commit, one sync for all),
    // or when flushLog is called (the daemon does before it waits): a line costs no commit of its own.
    void setLogDeferred(bool deferred) { logDeferred_ = deferred; }
    void flushLog();
    bool logPending() const { return !pendingLog_.empty() && !logHeld_; }
    // While the database refuses writes (a flush failed, or holdLog) the waiting lines stay out of every write, which
    // then tries only its own rows, until retryLog or a commit without them: thousands of lines in each attempt would
    // slow every refusal.
    void holdLog() { logHeld_ = true; }
    bool logHeld() const { return logHeld_; }
    void retryLog();
    // Deletes the log lines older than the date-time given ("YYYY-MM-DD HH:MM:SS"), in small batches; how many.
    int64_t pruneLog(const std::string &before);
    std::vector<ChargeRow> charges();
    std::vector<WakeUpRow> wakeUps();
    std::vector<RoomStatusRow> roomStatuses();
    std::vector<LogRow> log(int limit, int64_t afterId = 0);

    // The daemon's own state for the status view (link, pid, counters).
    void setState(const std::string &key, const std::string &value);
    void addToState(const std::string &key, int64_t amount);  // a counter that lasts across daemon starts
    std::optional<std::string> state(const std::string &key);
    std::vector<std::pair<std::string, std::string>> states();

    // Whether another connection (an event command, the API) has committed since the last question.
    bool changedElsewhere();

    Database &database() { return db_; }
    // The clocks of the queue: a retry's wait runs on the monotonic one, the texts a person reads on the wall clock.
    void setTime(SteadyTime time) { time_ = std::move(time); }
    time_t wallNow() const { return time_.wall(); }

private:
    template <typename F>
    void relaxed(F write);
    void writePendingLog();  // inside the caller's transaction; the lines are let go once it has committed
    void logCommitted();

    Database db_;
    int64_t dataVersion_ = 0;
    bool logDeferred_ = false;
    bool groupCommit_ = false;
    std::deque<std::pair<std::string, std::string>> pendingLog_;  // the oldest given up first when it is full
    bool logHeld_ = false;
    SteadyTime time_;
    // Pending events waiting out their retry delay, and when on the monotonic clock each becomes due.
    std::unordered_map<int64_t, std::chrono::steady_clock::time_point> held_;
};

const char *eventName(const std::string &code);

}  // namespace roomlink::host
