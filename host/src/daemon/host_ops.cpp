#include "daemon/host_ops.h"

#include "store/alerts.h"
#include "wakeups/series.h"
#include "zone.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <strings.h>

#include "clock.h"
#include "codepage.h"
#include "diagnostics.h"
#include "validation.h"

namespace roomlink::host {

namespace {

HostSession &session(void *context) { return *static_cast<HostSession *>(context); }

// How long postings are refused without a try after the storage failed one: well below the exchange's pause
// before it sends a refused posting again, so that the end of a fault costs no extra round.
constexpr std::chrono::milliseconds kStorageRetry{200};

// The bounds of one group commit: the first posting's acknowledgement waits no longer than this for the sync, and
// no more postings than this share one.
constexpr std::chrono::microseconds kGroupWait{2000};
constexpr int kGroupPostings = 64;

// Nothing may be thrown across the boundary: a failing operation reports on stderr and leaves its outputs usable.
template <typename F>
int32_t guarded(const char *operation, F body) {
    try {
        return body();
    } catch (const std::exception &e) {
        reportError(std::string(operation) + ": " + e.what());
    } catch (...) {
        reportError(std::string(operation) + " failed");
    }
    return -1;
}

void copyCredential(const std::string &value, char *buffer, int32_t capacity) {
    if (buffer == nullptr || capacity < 0) return;
    size_t n = std::min(value.size(), static_cast<size_t>(capacity));
    memcpy(buffer, value.data(), n);
    buffer[n] = 0;
}

// A number as the exchange writes it, read whole: blanks around it, one sign, a full stop or a comma before the
// decimals. The value, or the reason why the host cannot hold it (no number, or none a double or an int64 holds).
template <typename T>
std::string readWhole(std::string text, T &value) {
    std::replace(text.begin(), text.end(), ',', '.');
    size_t first = text.find_first_not_of(" \t\r\n\v\f"), last = text.find_last_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return "is not a number";
    const char *p = text.data() + first, *end = text.data() + last + 1;
    bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    if (p == end || *p == '+' || *p == '-') return "is not a number";
    std::from_chars_result r;
    if constexpr (std::is_floating_point_v<T>) r = std::from_chars(p, end, value, std::chars_format::general);
    else r = std::from_chars(p, end, value);
    if (r.ec == std::errc::result_out_of_range) return "is out of range";
    if (r.ec != std::errc() || r.ptr != end) return "is not a number";
    if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(value)) return "is not a number";
    }
    if (negative) value = -value;
    return {};
}

void addFlag(std::string &flags, const std::string &flag) { flags += (flags.empty() ? "" : "; ") + flag; }

}  // namespace

struct Ops {
    static int32_t getGuestEntry(void *c, int32_t index, HostEvent *entry) {
        return guarded("hostGetGuestEntry", [&] {
            HostSession &s = session(c);
            if (index < 0 || index >= s.guestCount_ || !s.guestPageFrom(index)) return 1;
            const Guest &g = s.guestPage_[static_cast<size_t>(index - s.guestPageStart_)];
            s.assign(entry->commandCode, "76");
            s.assign(entry->roomNumber, g.room);
            s.assign(entry->oldRoomNumber, "");
            entry->guestId = static_cast<int32_t>(g.guestId);
            entry->shareFlag = g.share ? 1 : 0;
            return 0;
        });
    }

    static int32_t getGuestCount(void *c, int32_t *count) {
        return guarded("hostGetGuestCount", [&] {
            HostSession &s = session(c);
            for (const Guest &g : s.store_.guestsInHouseBeyondDriver())
                reportWarning("guest id " + std::to_string(g.guestId) + " in room " + g.room + " does not fit the driver; left out of the guest list");
            s.guestCount_ = std::min<int64_t>(s.store_.guestsInHouseForDriver(), INT32_MAX);
            s.guestPage_.clear();
            s.guestPageStart_ = 0;
            s.guestPageEnd_ = {};
            *count = static_cast<int32_t>(s.guestCount_);
            return 0;
        });
    }

    static int32_t getUserName(void *c, char *buffer, int32_t capacity) {
        HostSession &s = session(c);
        // Asked before every log-in attempt: after a refusal the attempt waits here.
        s.paceLogIn();
        copyCredential(s.toDriver(s.credentials_.user), buffer, capacity);
        return 0;
    }

    static int32_t getPassword(void *c, char *buffer, int32_t capacity) {
        HostSession &s = session(c);
        // Converted without the warning that would show the text.
        Converted converted = utf8ToWindows1250(s.credentials_.password);
        copyCredential(converted.text, buffer, capacity);
        std::fill(converted.text.begin(), converted.text.end(), '\0');
        return 0;
    }

    static int32_t getGuestRecord(void *c, HostText roomNumber, GuestRecord *guest) {
        HostSession &s = session(c);
        std::string room = s.fromDriver(rlTextChars(roomNumber));
        rlTextRelease(&roomNumber);
        return guarded("hostGetGuestRecord", [&] {
            auto g = s.store_.guestInRoom(room, guest->guestId);
            Guest none;
            const Guest &found = g ? *g : none;
            s.assign(guest->guestNumber, found.guestNumber);
            s.assign(guest->firstName, found.firstName);
            s.assign(guest->lastName, found.lastName);
            s.assign(guest->title, found.title);
            s.assign(guest->language, found.language);
            s.assign(guest->originate, found.origin);
            return g ? 0 : 1;
        });
    }

    static int32_t getGuestAccount(void *c, HostText guestNumber, int32_t *account) {
        HostSession &s = session(c);
        std::string number = s.fromDriver(rlTextChars(guestNumber));
        rlTextRelease(&guestNumber);
        *account = 0;
        return guarded("hostGetGuestAccount", [&] {
            auto g = s.store_.guestByNumber(number);
            if (g && !fitsDriverInteger(g->account)) {
                // Cut to 32 bits it would be another guest's account, and the exchange would get that bill.
                reportError("account " + std::to_string(g->account) + " of guest number " + number + " does not fit the driver");
                return 1;
            }
            if (g) *account = static_cast<int32_t>(g->account);
            return g ? 0 : 1;
        });
    }

    static int32_t getGuestLocator(void *c, HostText guestNumber, HostText *room) {
        HostSession &s = session(c);
        std::string number = s.fromDriver(rlTextChars(guestNumber));
        rlTextRelease(&guestNumber);
        rlTextAssign(room, "", 0);
        return guarded("hostGetGuestLocator", [&] {
            auto g = s.store_.guestByNumber(number);
            if (g && g->inHouse) s.assign(*room, g->room);
            return g && g->inHouse ? 0 : 1;
        });
    }

    static int32_t getBillItems(void *c, int32_t account, BillItem *items, int32_t *count) {
        HostSession &s = session(c);
        int32_t capacity = std::clamp(*count, 0, ROOMLINK_BILL_ITEM_CAPACITY);
        *count = 0;
        return guarded("hostGetBillItems", [&] {
            std::vector<BillItemRow> rows = s.store_.billItems(account);
            int32_t n = std::min(static_cast<int32_t>(rows.size()), capacity);
            for (int32_t i = 0; i < n; ++i) {
                const BillItemRow &row = rows[static_cast<size_t>(i)];
                s.assign(items[i].description, row.description);
                items[i].amount = row.amount;
                if (auto when = parseDateTime(row.postedAt)) items[i].when = *when;
            }
            *count = n;
            return 0;
        });
    }

    static int32_t getTextMessage(void *c, TextMessageRecord *message) {
        HostSession &s = session(c);
        return guarded("hostGetTextMessage", [&] {
            auto text = s.store_.textMessage(atoll(rlTextChars(message->messageId)));
            s.assign(message->messageText, text ? *text : std::string());
            return text ? 0 : 1;
        });
    }

    static int32_t fetchEvent(void *c, HostEvent *event) {
        HostSession &s = session(c);
        return guarded("hostFetchEvent", [&] {
            std::optional<Event> e;
            if (s.requeueOwed_) s.requeueDropped();
            // Asked in every pass: a database that takes no write (a full disk) is said once, not fifty times a second.
            s.bookkeeping([&] { e = s.store_.fetchEvent(); });
            s.eventsWaiting_ = e.has_value();
            if (!e) return 1;
            // A row written past the host's checks (by hand, by an older version) is refused, not sent cut.
            std::string why = e->guestId != 0 && !fitsDriverInteger(e->guestId)
                                  ? "guest id " + std::to_string(e->guestId) + " does not fit the driver"
                                  : checkRoom(e->room, "the room");
            if (why.empty() && !e->oldRoom.empty()) why = checkRoom(e->oldRoom, "the old room");
            if (!why.empty()) {
                reportError("event " + std::to_string(e->id) + " is not sent: " + why);
                s.store_.failEvent(e->id, "range");
                s.store_.completeEvent(e->id, Delivery{});
                if (s.metrics_ != nullptr) s.metrics_->eventFinished("failed");
                return 1;
            }
            s.assign(event->commandCode, e->code);
            s.assign(event->roomNumber, e->room);
            s.assign(event->oldRoomNumber, e->oldRoom);
            event->guestId = static_cast<int32_t>(e->guestId);
            event->shareFlag = e->share ? 1 : 0;
            event->oldShareFlag = e->oldShare ? 1 : 0;
            event->switchFlag = e->switchOn ? 1 : 0;
            s.assign(event->lineStatus, e->lineStatus);
            s.assign(event->messageId, e->messageId);
            if (auto wake = parseDateTime(e->wakeAt)) event->eventDate = event->eventTime = *wake;
            // The host's mark on the record: which queued event it carries.
            event->reserved0 = e->id <= kMaxDriverInteger ? static_cast<int32_t>(e->id) : 0;
            s.inFlight_ = e->id;
            s.watch_.begin(e->id);
            s.fetchedAt_ = std::chrono::steady_clock::now();
            s.queuedWait_ = secondsSince(e->queuedAt);
            return 0;
        });
    }

    static int64_t eventIdOf(HostSession &s, const HostEvent *event) {
        return event != nullptr && event->reserved0 > 0 ? event->reserved0 : s.inFlight_;
    }

    static int32_t completeEvent(void *c, HostEvent *event) {
        HostSession &s = session(c);
        return guarded("hostCompleteEvent", [&] {
            int64_t id = eventIdOf(s, event);
            Delivery d = s.watch_.eventId() == id ? s.watch_.finish() : Delivery{};
            if (id > 0) {
                std::string state;
                try {
                    state = s.store_.completeEvent(id, d);
                } catch (...) {
                    // Left in flight by a database that took no write: queued again before the next fetch, so that
                    // its room is not held until Run returns.
                    s.inFlight_ = 0;
                    s.requeueOwed_ = true;
                    throw;
                }
                if (s.metrics_ != nullptr) s.eventCompleted(d, state);
            }
            s.inFlight_ = 0;
            return 0;
        });
    }

    static int32_t failEvent(void *c, const char *code, HostEvent *event) {
        HostSession &s = session(c);
        return guarded("hostFailEvent", [&] {
            int64_t id = eventIdOf(s, event);
            if (id > 0) s.store_.failEvent(id, code != nullptr ? code : "");
            return 0;
        });
    }

    static int32_t readByte(void *c, uint8_t *byte) {
        HostSession &s = session(c);
        // Between frames the sync waits only for a posting already here; inside one, only for the rest of it.
        if (s.durableOwed_ && (s.watch_.inFrame() ? !s.link_->anyBuffered() : !s.groupMayGrow())) s.makeDurable();
        // A stop is answered with "no byte" at once, however fast bytes come, so the driver's wait ends and it logs out.
        if (s.stop_.load()) return s.watch_.noByte(1);
        if (s.link_ == nullptr) {
            std::this_thread::sleep_for(std::chrono::milliseconds(Link::kReadWaitMs));
            return 1;
        }
        // Most bytes of a frame are in the link's buffer already: no clock, no wait.
        if (s.link_->takeBuffered(*byte)) return s.tookByte(*byte);
        using namespace std::chrono;
        bool inFrame = s.watch_.inFrame();
        // The main loop's read between passes (no frame begun, no answer awaited) need not wait for the exchange
        // while events wait, or once one has been queued: the next pass fetches it.
        bool betweenPasses = !inFrame && s.awaited_.empty() && !s.bindAwaited_;
        if (betweenPasses && (s.eventsWaiting_ || s.changedElsewhere())) {
            int r = s.link_->readByte(*byte, 0);  // a byte already here is still taken
            if (r == 0) return s.tookByte(*byte);
            ++s.readsNotWaited_;
            return s.watch_.noByte(r == Link::kLost ? r : 1);
        }
        if (s.store_.logPending()) {
            // The log lines written meanwhile go in before a wait, unless a byte is there already.
            int r = s.link_->readByte(*byte, 0);
            if (r == 0) return s.tookByte(*byte);
            if (r != 1) return s.watch_.noByte(r);
            s.bookkeeping([&] { s.store_.flushLog(); });
        }
        int wakeFd = betweenPasses && s.wakeup_ != nullptr ? s.wakeup_->fd() : -1;
        // Without a watch on the database's log, another process's commit is looked for between short waits.
        bool askStore = betweenPasses && s.wakeup_ != nullptr && !s.wakeup_->watchesWrites();
        // The driver loses a frame that "no byte" interrupts: inside one, the next byte is awaited much longer.
        milliseconds wait = inFrame ? s.frameWait_ : milliseconds(Link::kReadWaitMs);
        auto deadline = steady_clock::now() + wait;
        for (;;) {
            // In slices, so that a stop request ends a long wait too, and the checks of every second go on.
            s.everySecond();
            int slice = static_cast<int>(std::min<int64_t>(wait.count(), askStore ? 2 : 50));
            int r = s.link_->readByte(*byte, slice, wakeFd);
            if (r == 0) return s.tookByte(*byte);
            if (r == Link::kWoken) {
                DaemonWakeup::Woken w = s.wakeup_->consume();
                if (w.woken) return s.wokenRead();
                // Written, by this daemon or by another process, whose commit shows once its log has been synced.
                if (w.written) askStore = true;
            } else if (r != 1 || s.stop_.load()) {
                return s.watch_.noByte(r);
            }
            if (askStore && s.changedElsewhere()) return s.wokenRead();
            wait = ceil<milliseconds>(deadline - steady_clock::now());
            if (wait.count() <= 0) return s.watch_.noByte(1);
        }
    }

    static int32_t sendMessage(void *c, const char *text, int32_t length) {
        HostSession &s = session(c);
        if (text == nullptr || length < 0) return 1;
        // Read once, for the watch, the metrics and the answers awaited.
        MessageSummary summary = summarize(std::string_view(text, static_cast<size_t>(length)));
        s.watch_.sent(summary);
        if (s.metrics_ != nullptr) {
            s.metrics_->messageOut(summary.command);
            if (strcasecmp(summary.command.c_str(), "VIPLinkStatus") == 0) s.pollSequence_ = summary.sequence;
        }
        // The driver now waits for the answer, and the reads of that wait must wait for the exchange.
        if (summary.valid && !summary.isAcknowledgement) s.awaited_.push_back(summary.sequence);
        if (strcasecmp(summary.command.c_str(), "VIPBind") == 0) {
            // The log-in after "log in again" asks for no credentials: its pace is kept here.
            s.paceLogIn();
            s.bindAwaited_ = true;
        }
        return s.link_ != nullptr ? s.link_->sendFramed(text, length) : Link::kLost;
    }

    static int32_t isStopRequested(void *c) {
        HostSession &s = session(c);
        if (s.durableOwed_ && !s.groupMayGrow()) s.makeDurable();  // asked between messages too: the same bounds
        s.everySecond();
        if (s.onStopQuestion) s.onStopQuestion();
        return s.stop_.load() ? 1 : 0;
    }

    // 0 only once the posting is committed (or was, as the same posting before) into the file at the database's
    // path; negative otherwise, so that the driver refuses it and the exchange sends it again.
    template <typename F>
    static int32_t posting(HostSession &s, const char *operation, const char *kind, F store) {
        std::string why;
        // A file deleted or replaced under the daemon would take the posting and lose it at the stop. While the
        // storage fails, one posting in each kStorageRetry tries it and the rest are refused at once, so that the
        // refusals keep pace with the exchange however many it sends.
        if (!s.fileLost() && (s.health_.fault().since.empty() || s.time_.now() >= s.storageRetryAt_)) {
            try {
                store();
                if (s.store_.groupCommit()) {
                    if (s.link_ == nullptr) {
                        s.store_.syncLog();
                    } else {
                        if (!s.durableOwed_) s.owedSince_ = s.time_.now();
                        s.durableOwed_ = true;
                        ++s.owedPostings_;
                        s.link_->hold();
                    }
                }
            } catch (const DatabaseError &e) {
                why = std::string(operation) + ": " + e.what();
                if (e.storageFault()) s.storageRetryAt_ = s.time_.now() + kStorageRetry;
            } catch (const std::exception &e) {
                why = std::string(operation) + ": " + e.what();
            } catch (...) {
                why = std::string(operation) + " failed";
            }
            // Looked at again once committed: the file may have gone meanwhile.
            if (why.empty() && !s.fileLost()) {
                if (s.metrics_ != nullptr) s.metrics_->postingStored(kind);
                if (int64_t refused = s.health_.postingStored(); refused > 0)
                    s.bookkeeping([&] { s.store_.addToState("postings_refused", refused); });
                return 0;
            }
        }
        s.health_.postingRefused(why.empty() ? s.health_.fault().reason : why);
        s.store_.holdLog();  // tried again once a second, not with every refusal
        if (s.metrics_ != nullptr) s.metrics_->postingRefused(kind);
        return -1;
    }

    static int32_t postCharge(void *c, int32_t, const HostDateTime *posted, const HostDateTime *, const HostTimeSpan *duration,
                              const char *room, int32_t, double cost, const char *digits) {
        HostSession &s = session(c);
        bool repeated = false;
        int32_t result = posting(s, "hostPostCharge", "charge", [&] {
            ChargeRow row{s.fromDriver(room), s.fromDriver(digits), posted ? dateTimeText(*posted) : "",
                          duration ? rlTimeSpanSeconds(*duration) : 0, cost, "", "", ""};
            s.checkCharge(row, posted != nullptr);
            repeated = !s.store_.postCharge(row);
        });
        if (result == 0 && repeated) {
            ++s.duplicateCharges_;
            s.bookkeeping([&] { s.store_.addToState("duplicate_charges", 1); });
        }
        return result;
    }

    static int32_t postRoomStatus(void *c, const char *, const HostDateTime *now, const HostDateTime *, const char *room,
                                  const char *, const char *status) {
        HostSession &s = session(c);
        return posting(s, "hostPostRoomStatus", "room_status", [&] {
            s.store_.postRoomStatus({s.fromDriver(room), s.fromDriver(status), now ? dateTimeText(*now) : localTimeText()});
        });
    }

    static int32_t postWakeUp(void *c, const char *code, const HostDateTime *now, const HostDateTime *wakeUp, const char *room,
                              const HostDateTime *, const char *status) {
        HostSession &s = session(c);
        return posting(s, "hostPostWakeUp", "wakeup", [&] {
            WakeUpRow row{s.fromDriver(code), s.fromDriver(room), wakeUp ? dateTimeText(*wakeUp) : "", s.fromDriver(status),
                          now ? dateTimeText(*now) : localTimeText()};
            FollowUp followed;
            s.store_.postWakeUp(row, [&] { followed = followUpReport(s.store_, row, s.followUp_); });
            // The next try goes out in this process's own queue: its wait between passes ends for it.
            if (followed.queued != 0 && s.wakeup_ != nullptr) s.wakeup_->wake();
        });
    }

    static int32_t writeLog(void *c, const HostDateTime *when, const char *text) {
        HostSession &s = session(c);
        return guarded("hostWriteLog", [&] {
            std::string at = when != nullptr ? dateTimeText(*when) : "";
            if (at.empty()) at = localTimeText();
            std::string line = s.fromDriver(text);
            // Before the new line, so that a line dated by the exchange's clock is kept until the next hour's pass.
            s.pruneLog();
            // A database that takes no line still leaves it on the daemon's output.
            int32_t result = -1;
            s.bookkeeping([&] {
                s.store_.writeLog(at, line);
                result = 0;
            });
            if (s.onLog) s.onLog(at, line);
            return result;
        });
    }

    static int32_t setLinkStatus(void *c, int32_t status) {
        HostSession &s = session(c);
        return guarded("hostSetLinkStatus", [&] {
            s.linkStatus(status);
            return 0;
        });
    }

    static int32_t pollLinkState(void *c) {
        HostSession &s = session(c);
        if (s.onPassStart) s.onPassStart();
        s.everySecond();
        if (s.durableOwed_ && !s.groupMayGrow()) s.makeDurable();  // asked between messages too: the same bounds
        s.awaited_.clear();  // a pass starts with no wait of the last one open
        if (s.link_ == nullptr) return 0;
        return s.link_->pollState();
    }

    static int32_t reportTimeout(void *c) {
        HostSession &s = session(c);
        return guarded("hostReportTimeout", [&] {
            ++s.timeouts_;
            if (s.metrics_ != nullptr) s.metrics_->timeout();
            s.bookkeeping([&] { s.store_.addToState("timeouts", 1); });
            return 0;
        });
    }
};

HostSession::HostSession(Store &store, Link *link, const Credentials &credentials, const std::atomic<bool> &stop)
    : store_(store), link_(link), credentials_(credentials), stop_(stop) {
    HostCallbacks &cb = callbacks_;
    cb.hostContext = this;
    cb.hostGetGuestEntry = &Ops::getGuestEntry;
    cb.hostGetGuestCount = &Ops::getGuestCount;
    cb.hostGetUserName = &Ops::getUserName;
    cb.hostGetPassword = &Ops::getPassword;
    cb.hostGetGuestRecord = &Ops::getGuestRecord;
    cb.hostGetGuestAccount = &Ops::getGuestAccount;
    cb.hostGetGuestLocator = &Ops::getGuestLocator;
    cb.hostGetBillItems = &Ops::getBillItems;
    cb.hostGetTextMessage = &Ops::getTextMessage;
    cb.hostFetchEvent = &Ops::fetchEvent;
    cb.hostCompleteEvent = &Ops::completeEvent;
    cb.hostFailEvent = &Ops::failEvent;
    cb.hostReadByte = &Ops::readByte;
    cb.hostSendMessage = &Ops::sendMessage;
    cb.hostIsStopRequested = &Ops::isStopRequested;
    cb.hostPostCharge = &Ops::postCharge;
    cb.hostPostRoomStatus = &Ops::postRoomStatus;
    cb.hostPostWakeUp = &Ops::postWakeUp;
    cb.hostWriteLog = &Ops::writeLog;
    cb.hostSetLinkStatus = &Ops::setLinkStatus;
    cb.hostPollLinkState = &Ops::pollLinkState;
    cb.hostReportTimeout = &Ops::reportTimeout;
}

bool HostSession::fileLost() {
    if (health_.fileIsLost()) return true;
    std::string why = file_.check();
    if (why.empty()) return false;
    health_.fileLost(why);
    return true;
}

bool HostSession::guestPageFrom(int64_t index) {
    // The driver asks in order: the next page follows the last one. A step back starts again from the first.
    constexpr int kGuestPage = 256;
    if (index < guestPageStart_) {
        guestPage_.clear();
        guestPageStart_ = 0;
        guestPageEnd_ = {};
    }
    while (index >= guestPageStart_ + static_cast<int64_t>(guestPage_.size())) {
        std::vector<Guest> rows = store_.guestsInHouseAfter(guestPageEnd_.first, guestPageEnd_.second, kGuestPage);
        if (rows.empty()) return false;  // guests left the house since the count
        guestPageEnd_ = {rows.back().room, rows.back().guestId};
        std::erase_if(rows, [](const Guest &g) { return !fitsDriverInteger(g.guestId); });
        guestPageStart_ += static_cast<int64_t>(guestPage_.size());
        guestPage_ = std::move(rows);
    }
    return true;
}

bool HostSession::groupMayGrow() {
    return !stop_.load() && owedPostings_ < kGroupPostings && link_->frameBuffered() && time_.now() - owedSince_ < kGroupWait;
}

void HostSession::makeDurable() {
    if (!durableOwed_) return;
    durableOwed_ = false;
    owedPostings_ = 0;
    ++groupSyncs_;
    std::string why;
    try {
        store_.syncLog();
    } catch (const DatabaseError &e) {
        why = e.what();
        if (e.storageFault()) storageRetryAt_ = time_.now() + kStorageRetry;
        health_.writeFailed(why);
    }
    // Acknowledged only into the file at the database's path (its loss is said by the storage fault, once).
    if (why.empty() && fileLost()) {
        link_->discardHeld("the database file is gone: " + health_.fault().reason);
        return;
    }
    if (why.empty()) {
        link_->release();
        return;
    }
    reportError("postings committed since the last sync are not on disk (" + why + "); the exchange sends them again");
    link_->discardHeld("postings not on disk: " + why);
}

void HostSession::everySecond() {
    auto now = time_.now();
    if (now - checkedAt_ < std::chrono::seconds(1)) return;
    checkedAt_ = now;
    fileLost();
    health_.tick();
    if (store_.logHeld()) bookkeeping([&] { store_.retryLog(); });
    if (runtime_ != nullptr) runtime_->pass();
    checkLinkDown();
    // Once a minute: a recurring wake-up call whose day is over gets the next day's order.
    if (now - seriesCheckedAt_ >= std::chrono::minutes(1)) {
        seriesCheckedAt_ = now;
        bookkeeping([&] {
            if (advanceSeries(store_) > 0 && wakeup_ != nullptr) wakeup_->wake();
        });
    }
}

void HostSession::checkLinkDown() {
    if (linkStatus_ == 0) return;
    auto now = time_.now();
    if (!linkDownSince_) {
        // Down from the start (never up in this run) counts from the session's first second.
        linkDownSince_ = now;
        linkDownSinceText_ = localTimeTextAt(time_.wall());
    }
    if (linkAlerted_ || now - *linkDownSince_ < linkAlertAfter_) return;
    auto minutes = std::chrono::duration_cast<std::chrono::minutes>(now - *linkDownSince_).count();
    bookkeeping([&] {
        raiseAlert(store_, "link", "exchange",
                   "the link to the exchange is down since " + linkDownSinceText_.substr(0, 16) + " (" + std::to_string(minutes) + " minutes)");
        linkAlerted_ = true;
    });
}

void HostSession::afterRun() {
    makeDurable();
    // Run ends with the link gone: the outage counts from now for its alert, whatever the driver said last.
    linkStatus_ = -1;
    if (!linkDownSince_) {
        linkDownSince_ = time_.now();
        linkDownSinceText_ = localTimeTextAt(time_.wall());
    }
    if (inFlight_ != 0) {
        watch_.finish();
        inFlight_ = 0;
    }
    awaited_.clear();
    eventsWaiting_ = false;
    bookkeeping([&] { store_.flushLog(); });
    requeueOwed_ = true;
    requeueDropped();
}

void HostSession::requeueDropped() {
    // A database that takes no write now (a full disk) leaves the event in flight: it is tried again before each
    // fetch, and at the latest the next start queues it again. Nothing of it ends the daemon.
    bookkeeping([&] {
        store_.requeueInFlight();
        requeueOwed_ = false;
    });
}

void HostSession::checkCharge(ChargeRow &row, bool posted) {
    // The driver reads what it can of the exchange's texts (a cost out of range as 0, a duration beyond 32 bits cut
    // to the largest); the host holds no value that differs from what the exchange wrote, and keeps the text instead.
    std::string frame = watch_.lastFrame();
    auto field = [&](const char *name) { return fromDriver(fieldValue(frame, name).value_or("").c_str()); };
    std::string costText = field("TotalCost"), durationText = field("Duration");
    double written = 0;
    std::string why = std::isfinite(row.cost) ? std::string() : "is not a number";
    if (why.empty() && !costText.empty()) {
        why = readWhole(costText, written);
        if (why.empty() && written != row.cost) why = "is not the number the driver read";
    }
    if (!why.empty()) {
        row.cost = std::nan("");
        row.costText = costText;
        addFlag(row.flag, "cost " + why);
    }
    int64_t seconds = 0;
    why.clear();
    if (!durationText.empty()) {
        why = readWhole(durationText, seconds);
        if (why.empty() && seconds != row.durationSeconds) why = "is beyond what the driver carries";
    }
    if (!why.empty()) {
        row.durationSeconds = std::nullopt;
        row.durationText = durationText;
        addFlag(row.flag, "duration " + why);
    }
    if (posted && row.postedAt.empty()) {
        std::string date = field("PostingDate"), time = field("PostingTime");
        row.postedText = date.empty() || time.empty() ? date + time : date + " " + time;
        addFlag(row.flag, "posting time is no real moment");
    }
    if (!row.flag.empty())
        reportWarning("a call charge of room " + row.room + " is kept as the exchange wrote it and flagged: " + row.flag + " (cost '" +
                      costText + "', duration '" + durationText + "')");
}

int32_t HostSession::tookByte(uint8_t byte) {
    if (!watch_.take(byte)) return 0;
    checkExchangeClock(watch_.lastFrame());
    // A complete frame is read once, for the watch and for the answers awaited.
    if (watch_.awaitsAnswer() || bindAwaited_ || metrics_ != nullptr || !awaited_.empty()) {
        MessageSummary summary = summarize(watch_.lastFrame());
        watch_.answered(summary);
        frameReceived(summary);
    }
    return 0;
}

void HostSession::checkExchangeClock(const std::string &frame) {
    // Only the messages that the exchange sends of its own accord about something that just happened.
    static constexpr std::string_view kPrefix = "<VipMsg Command=\"";
    if (frame.compare(0, kPrefix.size(), kPrefix) != 0) return;
    std::string_view command = std::string_view(frame).substr(kPrefix.size());
    command = command.substr(0, command.find('"'));
    if (command != "VIPPhoneChargePosting" && command != "VIPWakeUpReport" && command != "VIPRoomStatus") return;
    std::string stamp = exchangeStamp(fieldValue(frame, "Date").value_or(""), fieldValue(frame, "Time").value_or(""));
    auto local = stamp.empty() ? std::nullopt : hotelZone().resolve(stamp);
    if (!local) return;
    int64_t wall = time_.wall();
    int64_t offset = static_cast<int64_t>(local->at) - wall;
    // In the hour that the end of summer time repeats, the exchange's reading is the one nearer the host's.
    if (std::llabs(static_cast<int64_t>(local->later) - wall) < std::llabs(offset)) offset = static_cast<int64_t>(local->later) - wall;
    ExchangeClock::Verdict v = clock_.observe(offset);
    bookkeeping([&] {
        // Written when it moved by more than the seconds that a message's way takes, not for every message.
        if (!offsetWritten_ || std::llabs(offset - *offsetWritten_) > 5 || v.change != ExchangeClock::Verdict::kNone) {
            store_.setState("exchange_clock_offset_s", std::to_string(offset));
            offsetWritten_ = offset;
        }
        if (v.change == ExchangeClock::Verdict::kRaise) {
            raiseAlert(store_, "clock", "exchange", v.text);
            store_.setState("exchange_clock", v.text);
        } else if (v.change == ExchangeClock::Verdict::kClear) {
            clearAlert(store_, "clock", "exchange");
            store_.setState("exchange_clock", "right");
        }
    });
}

bool HostSession::changedElsewhere() {
    // Asked inside the byte read, which throws nothing: a database that cannot answer has changed nothing.
    try {
        return store_.changedElsewhere();
    } catch (const std::exception &) {
        return false;
    }
}

int32_t HostSession::wokenRead() {
    ++readsWoken_;
    return watch_.noByte(1);
}

std::string HostSession::toDriver(const std::string &utf8) {
    Converted c = utf8ToWindows1250(utf8);
    if (c.replaced > 0) {
        replaced_ += c.replaced;
        reportWarning(std::to_string(c.replaced) + " character(s) of '" + utf8 + "' have no Windows-1250 form; the exchange gets '" +
                      kReplacementCharacter + "'");
        bookkeeping([&] { store_.addToState("replaced_characters", c.replaced); });
    }
    return c.text;
}

std::string HostSession::fromDriver(const char *text) {
    if (text == nullptr) return {};
    Converted c = windows1250ToUtf8(text);
    replaced_ += c.replaced;
    return c.text;
}

void HostSession::assign(HostText &text, const std::string &utf8) {
    std::string converted = toDriver(utf8);
    rlTextAssign(&text, converted.data(), static_cast<int32_t>(converted.size()));
}

void HostSession::linkStatus(int status) {
    if (status == linkStatus_) return;
    linkStatus_ = status;
    if (metrics_ != nullptr) metrics_->linkState(status == 0);
    if (status != 0 && !linkDownSince_) {
        linkDownSince_ = time_.now();
        linkDownSinceText_ = localTimeTextAt(time_.wall());
    }
    if (status == 0 && linkDownSince_) {
        // The outage is over; its alert stays for the desk to acknowledge, telling how long it lasted.
        if (linkAlerted_) {
            auto minutes = std::chrono::duration_cast<std::chrono::minutes>(time_.now() - *linkDownSince_).count();
            // Acknowledged during the outage already: the end of it is no new alert.
            bookkeeping([&] {
                if (openAlertCount(store_, "link") == 0) return;
                raiseAlert(store_, "link", "exchange",
                           "the link to the exchange was down from " + linkDownSinceText_.substr(0, 16) + " to " +
                               localTimeTextAt(time_.wall()).substr(11, 5) + " (" + std::to_string(minutes) + " minutes)");
            });
        }
        linkDownSince_.reset();
        linkAlerted_ = false;
    }
    bookkeeping([&] {
        store_.setState("link", status == 0 ? "up" : "down");
        store_.setState("link_since", localTimeText());
        // What the link says of itself, for the events that wait on it.
        store_.setState("link_reason", status == 0 || link_ == nullptr ? "" : link_->lastError());
    });
}

void HostSession::frameReceived(const MessageSummary &summary) {
    // The log-in's own answer (sequence 0) is judged in logInAnswered.
    if (summary.isAcknowledgement && std::erase(awaited_, summary.sequence) > 0 && summary.sequence != 0) requestAnswered(summary);
    if (metrics_ != nullptr && summary.valid) {
        metrics_->messageIn(summary.command);
        if (summary.isAcknowledgement) metrics_->acknowledgement(summary.success, summary.errorCode.empty() ? "0" : summary.errorCode);
        if (summary.isAcknowledgement && summary.success && pollSequence_ >= 0 && summary.sequence == pollSequence_) {
            metrics_->pollAnswered(localTimeText());
            pollSequence_ = -1;
        }
    }
    if (bindAwaited_) logInAnswered(summary);
}

void HostSession::eventCompleted(const Delivery &delivery, const std::string &state) {
    if (delivery.verdict == Delivery::kConfirmed || delivery.verdict == Delivery::kRejected) {
        double sent = std::chrono::duration<double>(std::chrono::steady_clock::now() - fetchedAt_).count();
        metrics_->acknowledgementLatency(queuedWait_ + sent);
    }
    // pending again is a new attempt, not an end.
    if (!state.empty() && state != "pending") metrics_->eventFinished(state);
}

void HostSession::requestAnswered(const MessageSummary &answer) {
    if (answer.success || answer.errorCode != "1") {
        pacer_.requestAnswered();
        return;
    }
    // "Log in again" after a log-in the exchange accepted: the driver logs in at once, and an exchange that says it
    // to every request would have it do so as fast as the link carries; the next log-in is paced as if refused.
    std::string reason = "1 " + answer.errorMessage;
    if (pacer_.logInAgain(time_.now()))
        reportWarning("the exchange asks for a new log-in after a request (" + reason + "); the next log-ins wait 1 s, doubling up to 60 s");
}

void HostSession::paceLogIn() {
    for (auto wait = pacer_.waitBefore(time_.now()); wait.count() > 0 && !stop_.load(); wait = pacer_.waitBefore(time_.now()))
        time_.sleep(std::min(wait, std::chrono::milliseconds(50)));
}

void HostSession::logInAnswered(const MessageSummary &answer) {
    if (!answer.isAcknowledgement || answer.sequence != 0) return;
    bindAwaited_ = false;
    if (answer.success || answer.errorCode == "2") {
        if (metrics_ != nullptr) metrics_->logIn(true, localTimeText());
        if (pacer_.accepted()) reportNote("the exchange accepts the log-in again");
        bookkeeping([&] {
            store_.setState("login", "accepted");
            store_.setState("login_refused_since", "");
            store_.addToState("logins", 1);
        });
        return;
    }
    bool wasRefusing = pacer_.refusing();
    if (metrics_ != nullptr) metrics_->logIn(false);
    std::string reason = (answer.errorCode.empty() ? "?" : answer.errorCode) + " " + answer.errorMessage;
    // Said once per change: the driver logs every refusal itself.
    if (pacer_.refused(time_.now(), reason))
        reportWarning("the exchange refuses the log-in (" + reason + "); the next attempts wait 1 s, doubling up to 60 s");
    bookkeeping([&] {
        if (!wasRefusing) store_.setState("login_refused_since", localTimeText());
        store_.setState("login", "refused: " + reason);
        store_.addToState("login_refusals", 1);
    });
}

void HostSession::pruneLog() {
    if (logKeepDays_ <= 0 || time_.now() < nextPrune_) return;
    // At the first line and then hourly: link polls alone write some 34,000 lines a day.
    nextPrune_ = time_.now() + std::chrono::hours(1);
    bookkeeping([&] { store_.pruneLog(localTimeText(-logKeepDays_ * 86400)); });
}

}  // namespace roomlink::host
