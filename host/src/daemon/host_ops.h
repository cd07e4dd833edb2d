// The host's side of the driver boundary: every operation of HostCallbacks, served from the store and the link.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/metrics.h"
#include "clock.h"
#include "config.h"
#include "daemon/delivery.h"
#include "store/health.h"
#include "link/link.h"
#include "daemon/log_in_pacing.h"
#include "daemon/wakeup.h"
#include "roomlink/host_abi.h"
#include "store/store.h"
#include "wakeups/exchange_clock.h"
#include "wakeups/follow_up.h"

namespace roomlink::host {

class HostSession {
public:
    // link may be null for tests that serve only the data operations.
    HostSession(Store &store, Link *link, const Credentials &credentials, const std::atomic<bool> &stop);

    const HostCallbacks &callbacks() const { return callbacks_; }

    // Each driver log line, already UTF-8, for the daemon's own output.
    std::function<void(const std::string &at, const std::string &text)> onLog;
    // Each stop question (every pass and every step of a wait) and each pass start: the service watchdog and readiness.
    std::function<void()> onStopQuestion, onPassStart;

    int replacedCharacters() const { return replaced_; }
    int duplicateCharges() const { return duplicateCharges_; }
    int timeouts() const { return timeouts_; }
    int64_t inFlight() const { return inFlight_; }
    // Reads between passes that did not wait: because events were waiting, or because one was queued meanwhile.
    int64_t readsNotWaited() const { return readsNotWaited_; }
    int64_t readsWoken() const { return readsWoken_; }

    // Called after Run returns: an event that the driver fetched and dropped goes back to the queue.
    void afterRun();

    // How long hostReadByte waits for the next byte of a frame that has begun (outside one: Link::kReadWaitMs).
    void setFrameWait(std::chrono::milliseconds wait) { frameWait_ = wait; }
    // Log lines older than this many days are deleted while the daemon writes new ones; 0 keeps them all.
    void setLogRetention(int days) { logKeepDays_ = days; }
    // How a wake-up call nobody answered is followed up when neither the call nor its room's class says otherwise.
    void setFollowUpPolicy(FollowUpPolicy policy) { followUp_ = policy; }
    // The link down this long raises an alert ("link"), which stays open, its text telling the outage, until acknowledged.
    void setLinkAlertAfter(std::chrono::seconds after) { linkAlertAfter_ = after; }
    // The date and time of the exchange's charges, wake-up reports and room status held against the host's clock.
    void setClockPolicy(ClockPolicy policy) { clock_ = ExchangeClock(policy); }
    // The clocks of the session, of its store's queue and of its storage checks.
    void setTime(SteadyTime time) {
        store_.setTime(time);
        health_.setTime(time);
        time_ = std::move(time);
    }
    // The database file that postings must reach: each one is acknowledged only while the path still names it,
    // which is also looked at once a second. False with the reason when the file cannot be opened.
    bool watchFile(const std::string &dbPath, std::string &error) { return file_.watch(dbPath, error); }
    // Where the daemon's passes and storage fault are published for status; null: nowhere.
    void setRuntimeRecord(RuntimeRecord *record) {
        runtime_ = record;
        health_.publishTo(record);
    }
    // The checks of every second: the database file, a refusal count to write, the daemon's last pass. Cheap
    // enough for every step of the driver.
    void everySecond();
    // What ends the wait between passes when an event is queued; without it that wait lasts its whole time.
    void setWakeup(DaemonWakeup *wakeup) { wakeup_ = wakeup; }
    StorageHealth &health() { return health_; }
    // One sync for many postings: a posting is committed without a sync, and every message the driver sends after
    // it (its acknowledgement first) waits in the link's send buffer until one sync covers all postings so far.
    // Needs the link; without one each posting is synced before its operation returns.
    void setGroupCommit(bool on) { store_.setGroupCommit(on); }
    int64_t groupSyncs() const { return groupSyncs_; }
    // The counters that /metrics shows; none (the default) records nothing.
    void setMetrics(Metrics *metrics) { metrics_ = metrics; }
    const LogInPacer &logInPacing() const { return pacer_; }

    // The operations, public so that tests can drive them through the record or directly.
    Store &store() { return store_; }

private:
    friend struct Ops;
    std::string toDriver(const std::string &utf8);
    std::string fromDriver(const char *text);
    void assign(HostText &text, const std::string &utf8);
    void linkStatus(int status);
    void paceLogIn();
    void logInAnswered(const MessageSummary &answer);
    void pruneLog();
    void requeueDropped();  // the events in flight back to pending; owed again when the database takes no write
    void checkCharge(ChargeRow &row, bool posted);  // flags what the host cannot hold of the exchange's values
    void requestAnswered(const MessageSummary &answer);  // an acknowledgement of a request sent in this pass
    int32_t tookByte(uint8_t byte);  // the driver takes a byte: the watch and the answers awaited see it
    int32_t wokenRead();             // "no byte" at once: an event has been queued
    bool changedElsewhere();         // another connection committed since the last question
    void frameReceived(const MessageSummary &summary);
    void eventCompleted(const Delivery &delivery, const std::string &state);  // for the metrics
    bool fileLost();  // the database file is gone from its path: noted as a storage fault once
    // The sync owed to the postings committed since the last one, then the held messages out; when the sync fails
    // they are dropped with the connection, and the exchange sends the postings again on the next.
    void makeDurable();
    bool groupMayGrow();  // another posting may join before the sync: its frame is here, and the bounds allow
    // A write of the daemon's own bookkeeping: a failure is noted once as a storage fault and goes no further.
    template <typename F>
    void bookkeeping(F write) {
        try {
            write();
        } catch (const std::exception &e) {
            health_.writeFailed(e.what());
        }
    }

    Store &store_;
    Link *link_;
    const Credentials &credentials_;
    const std::atomic<bool> &stop_;
    HostCallbacks callbacks_{};
    DeliveryWatch watch_;
    int64_t inFlight_ = 0;
    // The guest list of a resynchronisation, a page at a time: its length when counted, the page held and where it starts.
    int64_t guestCount_ = 0;
    std::vector<Guest> guestPage_;
    int64_t guestPageStart_ = 0;
    std::pair<std::string, int64_t> guestPageEnd_;  // the (room, guest id) that the page held last ends on
    bool guestPageFrom(int64_t index);  // the page that holds index; false when the list ends before it
    int linkStatus_ = -1;
    int replaced_ = 0, duplicateCharges_ = 0, timeouts_ = 0;
    SteadyTime time_;
    std::chrono::milliseconds frameWait_{3000};
    int logKeepDays_ = 90;
    std::chrono::steady_clock::time_point nextPrune_{};
    LogInPacer pacer_;
    bool bindAwaited_ = false;  // a VIPBind went out and its answer has not come
    std::vector<int64_t> awaited_;  // sequence numbers of the requests sent in this pass and not yet answered
    bool eventsWaiting_ = false;    // the last fetch found an event, so the next may find one too
    DaemonWakeup *wakeup_ = nullptr;
    int64_t readsNotWaited_ = 0, readsWoken_ = 0;
    StorageHealth health_;
    DatabaseFile file_;
    RuntimeRecord *runtime_ = nullptr;
    std::chrono::steady_clock::time_point checkedAt_{};
    std::chrono::steady_clock::time_point storageRetryAt_{};  // until then a storage fault refuses postings untried
    Metrics *metrics_ = nullptr;
    // For the latency of the event in flight: when it was fetched, and how long it had waited in the queue before.
    std::chrono::steady_clock::time_point fetchedAt_{};
    double queuedWait_ = 0;
    int64_t pollSequence_ = -1;  // the sequence number of the link-status poll awaiting its answer
    bool requeueOwed_ = false;   // an event dropped by the driver is still marked in flight
    bool durableOwed_ = false;   // postings committed and not yet synced; the link holds what the driver sent since
    int owedPostings_ = 0;
    std::chrono::steady_clock::time_point owedSince_{};
    int64_t groupSyncs_ = 0;
    FollowUpPolicy followUp_;
    std::chrono::seconds linkAlertAfter_{600};
    std::optional<std::chrono::steady_clock::time_point> linkDownSince_;  // none while the link is up
    std::string linkDownSinceText_;  // the wall clock's reading then, for the alert
    bool linkAlerted_ = false;       // this outage has raised its alert
    void checkLinkDown();
    ExchangeClock clock_;
    std::optional<int64_t> offsetWritten_;  // the offset last written for status and /metrics
    void checkExchangeClock(const std::string &frame);
    std::chrono::steady_clock::time_point seriesCheckedAt_{};
};

}  // namespace roomlink::host
