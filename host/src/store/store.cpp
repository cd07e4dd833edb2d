#include "store/store.h"

#include <cmath>
#include <stdexcept>

#include "clock.h"
#include "store/schema.h"
#include "validation.h"

namespace roomlink::host {
namespace {

constexpr const char *kEventColumns =
    "id, code, room, old_room, guest_id, share, old_share, switch_on, line_status, message_id, wake_at, state, "
    "attempts, fail_code, request, confirmation, queued_at, completed_at, retry_wait_ms, "
    "first_id, try_no, coalesce(follow_ups, -1), coalesce(follow_up_minutes, -1), series_id";

Event eventFrom(const Statement &s) {
    Event e;
    e.id = s.integer(0);
    e.code = s.text(1);
    e.room = s.text(2);
    e.oldRoom = s.text(3);
    e.guestId = s.integer(4);
    e.share = s.integer(5) != 0;
    e.oldShare = s.integer(6) != 0;
    e.switchOn = s.integer(7) != 0;
    e.lineStatus = s.text(8);
    e.messageId = s.text(9);
    e.wakeAt = s.text(10);
    e.state = s.text(11);
    e.attempts = static_cast<int>(s.integer(12));
    e.failCode = s.text(13);
    e.request = s.text(14);
    e.confirmation = s.text(15);
    e.queuedAt = s.text(16);
    e.completedAt = s.text(17);
    e.retryWaitMs = s.integer(18);
    e.firstId = s.integer(19);
    e.tryNo = static_cast<int>(s.integer(20));
    e.followUps = static_cast<int>(s.integer(21));
    e.followUpMinutes = static_cast<int>(s.integer(22));
    e.seriesId = s.integer(23);
    return e;
}

// The order is tied to the column numbers in guestFrom().
constexpr const char *kGuestColumns =
    "guest_id, room, guest_number, first_name, last_name, title, language, origin, account, share, in_house";

Guest guestFrom(const Statement &s) {
    Guest g;
    g.guestId = s.integer(0);
    g.room = s.text(1);
    g.guestNumber = s.text(2);
    g.firstName = s.text(3);
    g.lastName = s.text(4);
    g.title = s.text(5);
    g.language = s.text(6);
    g.origin = s.text(7);
    g.account = s.integer(8);
    g.share = s.integer(9) != 0;
    g.inHouse = s.integer(10) != 0;
    return g;
}

}  // namespace

// The result points to static text, so the caller neither frees it nor has to copy it; a code
// outside the table gives "unknown".
const char *eventName(const std::string &code) {
    static const struct {
        const char *code, *name;
    } names[] = {{"76", "check-in"},        {"77", "check-out"},      {"51", "room move"},
                 {"52", "guest data"},      {"64", "wake-up set"},    {"65", "wake-up cancel"},
                 {"63", "class of service"}, {"53", "do-not-disturb"}, {"54", "message lamp"},
                 {"57", "voice mail"},      {"55", "text message"},   {"56", "text message delete"}};
    for (const auto &n : names)
        if (code == n.code) return n.name;
    return "unknown";
}

Store::Store(const std::string &path, bool create) : db_(path, create) {
    db_.exec("PRAGMA journal_mode=WAL");
    // A posting is on disk before the host operation that received it returns.
    db_.exec("PRAGMA synchronous=FULL");
    db_.exec("PRAGMA foreign_keys=ON");
    migrateSchema(db_);
    // Called for its side effect: it records the current data version, so that the next call
    // reports only commits made after this point.
    changedElsewhere();
}

Store::~Store() {
    try {
        retryLog();
    } catch (const std::exception &) {
        // A database that took no write before takes none now; the daemon's output has the lines.
    }
}

// In WAL mode a commit under synchronous=NORMAL appends its pages to the log file and syncs nothing; the next
// commit under FULL (a posting, an event) syncs the log file whole, and with it every commit before it. So a
// crash may lose the log lines and state rows written since the last posting or event, and never one of those.
// The setting cannot change inside a transaction: a write that joins one is as durable as the transaction.
template <typename F>
void Store::relaxed(F write) {
    if (groupCommit_ || sqlite3_get_autocommit(db_.handle()) == 0) return write();
    db_.cached("PRAGMA synchronous=NORMAL")->run();
    try {
        write();
    } catch (...) {
        db_.cached("PRAGMA synchronous=FULL")->run();
        throw;
    }
    db_.cached("PRAGMA synchronous=FULL")->run();
}

void Store::setGroupCommit(bool on) {
    db_.exec(on ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL");
    groupCommit_ = on;
}

// The log file's sync covers every commit appended to it so far: in WAL mode a commit is durable once its frames are.
void Store::syncLog() {
    sqlite3_file *log = nullptr;
    if (sqlite3_file_control(db_.handle(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK || log == nullptr ||
        log->pMethods == nullptr)
        return;  // no log open: nothing was committed through it
    if (int rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL); rc != SQLITE_OK)
        throw DatabaseError("cannot sync the database's log", rc);
}

// SQLite's data_version moves when another connection commits, not on this connection's own
// commits. The new value is remembered, so each change is reported once.
bool Store::changedElsewhere() {
    auto s = db_.cached("PRAGMA data_version");
    int64_t version = s->step() ? s->integer(0) : 0;
    bool changed = version != dataVersion_;
    dataVersion_ = version;
    return changed;
}

int Store::schemaVersion() { return schemaVersionOf(db_); }

// An empty table gives 1, and a highest id of 41 gives 42. The id is not reserved: a second call
// returns the same number until saveGuest() has stored a row with it.
int64_t Store::nextGuestId() {
    auto s = db_.cached("SELECT COALESCE(MAX(guest_id), 0) + 1 FROM guests");
    s->step();
    return s->integer(0);
}

// Inserts the guest or overwrites the row with the same guest_id, and creates the account when it
// is new. The range check comes before the transaction, so a refused guest writes nothing.
void Store::saveGuest(const Guest &g) {
    // The driver carries both as 32-bit integers: a wider one would reach the exchange cut, as another guest's.
    if (!fitsDriverInteger(g.guestId) || !fitsDriverInteger(g.account))
        throw std::invalid_argument("guest id " + std::to_string(g.guestId) + " or account " + std::to_string(g.account) +
                                    " is outside 1 to " + std::to_string(kMaxDriverInteger));
    Transaction t(db_);
    // The account row must exist before the guest refers to it; OR IGNORE keeps the opening time
    // of an account already there. The temporary CachedStatement lives to the end of this line, so
    // the statement is reset before the next one runs.
    db_.cached("INSERT OR IGNORE INTO accounts(account, opened_at) VALUES (?, ?)")->bind(1, g.account).bind(2, localTimeText()).run();
    db_.cached(
           "INSERT INTO guests(guest_id, room, guest_number, first_name, last_name, title, language, origin, account, share, "
           "in_house, updated_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(guest_id) DO UPDATE SET room=excluded.room, "
           "guest_number=excluded.guest_number, first_name=excluded.first_name, last_name=excluded.last_name, "
           "title=excluded.title, language=excluded.language, origin=excluded.origin, account=excluded.account, "
           "share=excluded.share, in_house=excluded.in_house, updated_at=excluded.updated_at")
        ->bind(1, g.guestId)
        .bind(2, g.room)
        .bind(3, g.guestNumber)
        .bind(4, g.firstName)
        .bind(5, g.lastName)
        .bind(6, g.title)
        .bind(7, g.language)
        .bind(8, g.origin)
        .bind(9, g.account)
        .bind(10, g.share ? 1 : 0)
        .bind(11, g.inHouse ? 1 : 0)
        .bind(12, localTimeText())
        .run();
    t.commit();
}

// Finds departed guests too, since nothing here filters on in_house.
std::optional<Guest> Store::guestById(int64_t guestId) {
    auto s = db_.cached(std::string("SELECT ") + kGuestColumns + " FROM guests WHERE guest_id = ?");
    s->bind(1, guestId);
    if (!s->step()) return std::nullopt;
    return guestFrom(*s);
}

std::optional<Guest> Store::guestInRoom(const std::string &room, int64_t guestId) {
    // The guest asked for first, then whoever is in the room, in house before departed.
    auto s = db_.cached(std::string("SELECT ") + kGuestColumns +
                              " FROM guests WHERE room = ? ORDER BY guest_id = ? DESC, in_house DESC, guest_id DESC LIMIT 1");
    // The comparison in ORDER BY yields 1 or 0, so a matching guest sorts first. With guest 12 in
    // house and 30 departed, asking for 30 gives 30, and asking for 0, which matches nobody, gives
    // 12.
    s->bind(1, room).bind(2, guestId);
    if (!s->step()) return std::nullopt;
    Guest g = guestFrom(*s);
    if (guestId != 0 && g.guestId != guestId) {
        // The guest asked for may be recorded under another room by now, and that row wins over a
        // stranger in this room. If the id is unknown altogether, the room's guest is returned.
        if (auto byId = guestById(guestId)) return byId;
    }
    return g;
}

// When several rows carry the number, a guest in house comes before a departed one, and then the
// highest guest_id wins.
std::optional<Guest> Store::guestByNumber(const std::string &guestNumber) {
    auto s = db_.cached(std::string("SELECT ") + kGuestColumns +
                              " FROM guests WHERE guest_number = ? ORDER BY in_house DESC, guest_id DESC LIMIT 1");
    s->bind(1, guestNumber);
    if (!s->step()) return std::nullopt;
    return guestFrom(*s);
}

std::vector<Guest> Store::guestsInHouse() {
    auto s = db_.cached(std::string("SELECT ") + kGuestColumns + " FROM guests WHERE in_house = 1 ORDER BY room, guest_id");
    std::vector<Guest> out;
    while (s->step()) out.push_back(guestFrom(*s));
    return out;
}

int64_t Store::guestsInHouseForDriver() {
    auto s = db_.cached("SELECT COUNT(*) FROM guests WHERE in_house = 1 AND guest_id BETWEEN 1 AND ?");
    s->bind(1, kMaxDriverInteger);
    return s->step() ? s->integer(0) : 0;
}

std::vector<Guest> Store::guestsInHouseAfter(const std::string &room, int64_t guestId, int limit) {
    // By the room index from the last key on: each page costs its own rows, not a walk from the start.
    // (The ids beyond the driver are left out here, not in the query, which would then walk the ids instead.)
    auto s = db_.cached(std::string("SELECT ") + kGuestColumns +
                        " FROM guests WHERE in_house = 1 AND (room, guest_id) > (?, ?) ORDER BY room, guest_id LIMIT ?");
    s->bind(1, room).bind(2, guestId).bind(3, limit);
    std::vector<Guest> out;
    while (s->step()) out.push_back(guestFrom(*s));
    return out;
}

std::vector<Guest> Store::guestsInHouseBeyondDriver() {
    auto s = db_.cached(std::string("SELECT ") + kGuestColumns + " FROM guests WHERE in_house = 1 AND guest_id NOT BETWEEN 1 AND ?");
    s->bind(1, kMaxDriverInteger);
    std::vector<Guest> out;
    while (s->step()) out.push_back(guestFrom(*s));
    return out;
}

std::vector<Guest> Store::guestsInRoom(const std::string &room) {
    auto s = db_.cached(std::string("SELECT ") + kGuestColumns + " FROM guests WHERE room = ? AND in_house = 1 ORDER BY guest_id");
    s->bind(1, room);
    std::vector<Guest> out;
    while (s->step()) out.push_back(guestFrom(*s));
    return out;
}

void Store::addBillItem(int64_t account, const std::string &description, double amount) {
    // SQLite stores NaN as NULL, which the amount column does not accept; the check refuses it,
    // and infinity with it, before anything is written.
    if (!fitsDriverInteger(account) || !std::isfinite(amount))
        throw std::invalid_argument("a bill item needs an account from 1 to " + std::to_string(kMaxDriverInteger) + " and a finite amount");
    Transaction t(db_);
    db_.cached("INSERT OR IGNORE INTO accounts(account, opened_at) VALUES (?, ?)")->bind(1, account).bind(2, localTimeText()).run();
    // The source column keeps its default, which is what protects this item from
    // replaceApiBillItems().
    db_.cached("INSERT INTO bill_items(account, description, amount, posted_at) VALUES (?, ?, ?, ?)")
        ->bind(1, account)
        .bind(2, description)
        .bind(3, amount)
        .bind(4, localTimeText())
        .run();
    t.commit();
}

std::vector<BillItemRow> Store::billItems(int64_t account) {
    auto s = db_.cached("SELECT description, amount, posted_at FROM bill_items WHERE account = ? ORDER BY id");
    s->bind(1, account);
    std::vector<BillItemRow> out;
    while (s->step()) out.push_back({s->text(0), s->real(1), s->text(2)});
    return out;
}

// Swaps the account's 'api' items for the given list in one transaction, so a reader sees either
// the old set or the new one. An empty list just removes the old ones.
bool Store::replaceApiBillItems(int64_t account, const std::vector<std::pair<std::string, double>> &items) {
    Transaction t(db_);
    {
        auto known = db_.cached("SELECT 1 FROM accounts WHERE account = ?");
        known->bind(1, account);
        // An unknown account is not created here, unlike in addBillItem(); leaving without a
        // commit rolls the transaction back.
        if (!known->step()) return false;
    }
    // Items of calls and those from addBillItem() have another source and stay on the bill.
    db_.cached("DELETE FROM bill_items WHERE account = ? AND source = 'api'")->bind(1, account).run();
    for (const auto &[description, amount] : items)
        db_.cached("INSERT INTO bill_items(account, description, amount, posted_at, source) VALUES (?, ?, ?, ?, 'api')")
            ->bind(1, account)
            .bind(2, description)
            .bind(3, amount)
            .bind(4, localTimeText())
            .run();
    t.commit();
    return true;
}

int64_t Store::addTextMessage(const std::string &room, int64_t guestId, const std::string &text) {
    db_.cached("INSERT INTO text_messages(room, guest_id, text, created_at) VALUES (?, ?, ?, ?)")
        ->bind(1, room)
        .bind(2, guestId)
        .bind(3, text)
        .bind(4, localTimeText())
        .run();
    return db_.lastInsertId();
}

// The text stays readable after markTextMessageDeleted(), which sets a time but removes no row.
std::optional<std::string> Store::textMessage(int64_t id) {
    auto s = db_.cached("SELECT text FROM text_messages WHERE id = ?");
    s->bind(1, id);
    if (!s->step()) return std::nullopt;
    return s->text(0);
}

void Store::markTextMessageDeleted(int64_t id) {
    // The condition on deleted_at keeps the time of the first deletion when the call is repeated;
    // an unknown id changes nothing.
    db_.cached("UPDATE text_messages SET deleted_at = ? WHERE id = ? AND deleted_at IS NULL")->bind(1, localTimeText()).bind(2, id).run();
}

int64_t Store::queueEvent(const Event &e) {
    auto insert = db_.cached(
           "INSERT INTO events(code, room, old_room, guest_id, share, old_share, switch_on, line_status, message_id, wake_at, "
           "queued_at, command_id, first_id, try_no, follow_ups, follow_up_minutes, series_id) "
           "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    insert->bind(1, e.code)
        .bind(2, e.room)
        .bind(3, e.oldRoom)
        .bind(4, e.guestId)
        .bind(5, e.share ? 1 : 0)
        .bind(6, e.oldShare ? 1 : 0)
        .bind(7, e.switchOn ? 1 : 0)
        .bind(8, e.lineStatus)
        .bind(9, e.messageId)
        .bind(10, e.wakeAt)
        .bind(11, localTimeTextAt(time_.wall()))
        .bind(12, e.commandId)
        .bind(13, e.firstId)
        .bind(14, e.tryNo)
        .bind(15, e.followUps)
        .bind(16, e.followUpMinutes)
        .bind(17, e.seriesId);
    // A call's own follow-up policy, when it has one; NULL leaves it to its room's class and the settings.
    if (e.followUps < 0) insert->bindNull(15);
    if (e.followUpMinutes < 0) insert->bindNull(16);
    insert->run();
    return db_.lastInsertId();
}

std::optional<Event> Store::fetchEvent() {
    // Events of one room reach the exchange in the order queued: a later one waits while an earlier one is open.
    constexpr const char *kFirstOfItsRoom =
        "state = 'pending' AND NOT EXISTS (SELECT 1 FROM events AS o WHERE o.room = e.room AND o.id < e.id AND "
        "o.state IN ('pending', 'in-flight'))";
    auto now = time_.now();
    int64_t id = 0;
    {
        // Asked in every pass of the driver's loop: an idle queue, or one whose events all wait out a retry delay,
        // costs one read, not a write lock. A wait is counted from its attempt's end in this process, or else from
        // when this process first sees it (after a restart), so no setting of the wall clock moves it.
        auto s = db_.cached(std::string("SELECT id, retry_wait_ms FROM events AS e WHERE ") + kFirstOfItsRoom + " ORDER BY id");
        while (s->step()) {
            int64_t waitMs = s->integer(1);
            if (waitMs > 0) {
                auto due = held_.try_emplace(s->integer(0), now + std::chrono::milliseconds(waitMs)).first->second;
                if (now < due) continue;
            }
            id = s->integer(0);
            break;
        }
    }
    if (id == 0) return std::nullopt;
    // The mark "in flight" takes no sync of its own: an event in flight when the daemon ended is queued again at
    // the next start, so a mark that a power failure takes leaves the event as it would have become (only the
    // attempt goes uncounted), and the event's completion, synced, takes the mark to disk with it.
    std::optional<Event> fetched;
    relaxed([&] {
        Transaction t(db_);
        auto s = db_.cached(std::string("SELECT ") + kEventColumns + " FROM events AS e WHERE id = ? AND " + kFirstOfItsRoom);
        s->bind(1, id);
        if (!s->step()) return;
        Event e = eventFrom(*s);
        db_.cached("UPDATE events SET state = 'in-flight', attempts = attempts + 1, retry_wait_ms = 0, fetched_at = ? WHERE id = ?")
            ->bind(1, localTimeTextAt(time_.wall()))
            .bind(2, e.id)
            .run();
        t.commit();
        e.state = "in-flight";
        e.attempts += 1;
        e.retryWaitMs = 0;
        fetched = std::move(e);
    });
    if (fetched) held_.erase(id);
    return fetched;
}

std::string Store::completeEvent(int64_t id, const Delivery &d) {
    Transaction t(db_);
    writePendingLog();
    auto s = db_.cached("SELECT state, attempts FROM events WHERE id = ?");
    s->bind(1, id);
    if (!s->step()) return {};
    std::string state = s->text(0);
    int attempts = static_cast<int>(s->integer(1));
    std::string now = localTimeTextAt(time_.wall());
    std::string confirmation, next = "done";
    int64_t waitMs = 0;
    if (state == "failed") {
        next = "failed";  // an unknown code: the driver sent nothing
        confirmation = "not sent";
    } else if (d.verdict == Delivery::kConfirmed) {
        confirmation = "confirmed";
    } else if (d.verdict == Delivery::kRejected) {
        next = "rejected";  // the exchange said no; the same request would get the same answer
        confirmation = "rejected: " + d.detail;
    } else {
        confirmation = d.verdict == Delivery::kNoRequest   ? "no request sent"
                       : d.verdict == Delivery::kLogInAgain ? "refused: log in again (" + d.detail + ")"
                                                            : "no acknowledgement";
        if (attempts < kMaxAttempts) {
            next = "pending";
            waitMs = int64_t{kRetryDelaySeconds} * 1000 * attempts;
            confirmation += ", attempt " + std::to_string(attempts) + " of " + std::to_string(kMaxAttempts);
        } else {
            next = "unconfirmed";
            confirmation += " after " + std::to_string(attempts) + " attempts";
        }
    }
    db_.cached("UPDATE events SET state = ?, confirmation = ?, request = ?, retry_wait_ms = ?, completed_at = ? WHERE id = ?")
        ->bind(1, next)
        .bind(2, confirmation)
        .bind(3, d.request)
        .bind(4, waitMs)
        .bind(5, now)
        .bind(6, id)
        .run();
    t.commit();
    logCommitted();
    if (waitMs > 0) held_.insert_or_assign(id, time_.now() + std::chrono::milliseconds(waitMs));
    return next;
}

// Stores the code in any state but moves only an in-flight event to 'failed'. An event that
// completeEvent() has already settled as 'unconfirmed' therefore keeps that state and just gains
// the code.
void Store::failEvent(int64_t id, const std::string &code) {
    // "0003" comes before the completion (nothing was sent); "0001" after it, for a wake-up the exchange did not confirm.
    db_.cached("UPDATE events SET fail_code = ?, state = CASE WHEN state = 'in-flight' THEN 'failed' ELSE state END WHERE id = ?")
        ->bind(1, code)
        .bind(2, id)
        .run();
}

// Takes back every in-flight event and returns how many there were, so it belongs before the first
// fetch: during a delivery it would queue that event a second time. The attempts counted so far
// stay.
int Store::requeueInFlight() {
    db_.cached("UPDATE events SET state = 'pending', confirmation = 'fetched again after an interruption' WHERE state = 'in-flight'")->run();
    return db_.changes();
}

bool Store::requeue(int64_t id) {
    db_.cached(
           "UPDATE events SET state = 'pending', attempts = 0, retry_wait_ms = 0, confirmation = 'queued again by the operator' "
           "WHERE id = ? AND state IN ('done', 'failed', 'rejected', 'unconfirmed')")
        ->bind(1, id)
        .run();
    return db_.changes() == 1;
}

std::optional<Event> Store::event(int64_t id) {
    auto s = db_.cached(std::string("SELECT ") + kEventColumns + " FROM events WHERE id = ?");
    s->bind(1, id);
    if (!s->step()) return std::nullopt;
    return eventFrom(*s);
}

// The inner query takes the newest rows and the outer one puts them back in ascending order: of
// ids 1 to 10, a limit of 3 gives 8, 9, 10.
std::vector<Event> Store::events(int limit) {
    auto s = db_.cached(std::string("SELECT * FROM (SELECT ") + kEventColumns + " FROM events ORDER BY id DESC LIMIT ?) ORDER BY id");
    s->bind(1, limit);
    std::vector<Event> out;
    while (s->step()) out.push_back(eventFrom(*s));
    return out;
}

// Pages forward through the events: the last id of one page is the next call's after. An empty
// state or room switches that filter off, which is why each is bound twice.
std::vector<Event> Store::eventsAfter(int64_t after, const std::string &state, const std::string &room, int64_t limit) {
    auto s = db_.cached(std::string("SELECT ") + kEventColumns +
                        " FROM events WHERE id > ? AND (? = '' OR state = ?) AND (? = '' OR room = ?) ORDER BY id LIMIT ?");
    s->bind(1, after).bind(2, state).bind(3, state).bind(4, room).bind(5, room).bind(6, limit);
    std::vector<Event> out;
    while (s->step()) out.push_back(eventFrom(*s));
    return out;
}

std::vector<Event> Store::openEventsQueuedBefore(const std::string &before, int limit) {
    auto s = db_.cached(std::string("SELECT ") + kEventColumns +
                              " FROM events WHERE state IN ('pending', 'in-flight') AND queued_at < ? ORDER BY id LIMIT ?");
    s->bind(1, before).bind(2, limit);
    std::vector<Event> out;
    while (s->step()) out.push_back(eventFrom(*s));
    return out;
}

// A state that no event has is absent from the result rather than listed with 0.
std::vector<std::pair<std::string, int64_t>> Store::eventCounts() {
    auto s = db_.cached("SELECT state, COUNT(*) FROM events GROUP BY state ORDER BY state");
    std::vector<std::pair<std::string, int64_t>> out;
    while (s->step()) out.emplace_back(s->text(0), s->integer(1));
    return out;
}

bool Store::postCharge(const ChargeRow &c) {
    Transaction t(db_);
    writePendingLog();
    // A cost the host holds goes on the bill, whatever else of the charge is flagged.
    bool billable = std::isfinite(c.cost);
    auto insert = db_.cached(
        "INSERT OR IGNORE INTO charges(room, digits, posted_at, duration_s, cost, cost_text, duration_text, posted_text, flag, "
        "recorded_at) VALUES (?,?,?,?,?,?,?,?,?,?)");
    insert->bind(1, c.room).bind(2, c.digits).bind(3, c.postedAt);
    // No value stands in for one the host cannot hold: NULL (never equal to another, so never taken for a repeat),
    // with the text as the exchange wrote it beside it. SQLite would store NaN as NULL and infinity as a number.
    if (c.durationSeconds) insert->bind(4, *c.durationSeconds);
    else insert->bindNull(4);
    if (std::isfinite(c.cost)) insert->bind(5, c.cost);
    else insert->bindNull(5);
    insert->bind(6, c.costText).bind(7, c.durationText).bind(8, c.postedText).bind(9, c.flag).bind(10, localTimeTextAt(time_.wall())).run();
    bool fresh = db_.changes() == 1;
    if (fresh && billable) {
        // The call goes on the bill of the guest staying in the room.
        auto g = db_.cached("SELECT account FROM guests WHERE room = ? AND in_house = 1 ORDER BY guest_id LIMIT 1");
        g->bind(1, c.room);
        if (g->step())
            db_.cached("INSERT INTO bill_items(account, description, amount, posted_at) VALUES (?, ?, ?, ?)")
                ->bind(1, g->integer(0))
                .bind(2, "Telefon " + c.digits)
                .bind(3, c.cost)
                .bind(4, localTimeTextAt(time_.wall()))
                .run();
    }
    t.commit();
    logCommitted();
    return fresh;
}

void Store::postWakeUp(const WakeUpRow &r, const std::function<void()> &within) {
    Transaction t(db_);
    writePendingLog();
    db_.cached("INSERT INTO wakeups(code, room, wake_at, status, reported_at) VALUES (?,?,?,?,?)")
        ->bind(1, r.code)
        .bind(2, r.room)
        .bind(3, r.wakeAt)
        .bind(4, r.status)
        .bind(5, r.reportedAt)
        .run();
    if (within) within();
    t.commit();
    logCommitted();
}

void Store::postRoomStatus(const RoomStatusRow &r) {
    Transaction t(db_);
    writePendingLog();
    db_.cached("INSERT INTO room_status(room, status, reported_at) VALUES (?,?,?)")->bind(1, r.room).bind(2, r.status).bind(3, r.reportedAt).run();
    t.commit();
    logCommitted();
}

void Store::writeLog(const std::string &at, const std::string &text) {
    if (!logDeferred_) {
        relaxed([&] { db_.cached("INSERT INTO log(at, text) VALUES (?, ?)")->bind(1, at).bind(2, text).run(); });
        return;
    }
    // Beyond this many a database that takes no write (a full disk) gives the oldest up; the output keeps them.
    constexpr size_t kMaxPending = 5000;
    if (pendingLog_.size() >= kMaxPending) pendingLog_.erase(pendingLog_.begin());
    pendingLog_.emplace_back(at, text);
    if (pendingLog_.size() >= 500 && !logHeld_) flushLog();
}

void Store::writePendingLog() {
    if (logHeld_) return;
    for (const auto &[at, text] : pendingLog_) db_.cached("INSERT INTO log(at, text) VALUES (?, ?)")->bind(1, at).bind(2, text).run();
}

void Store::logCommitted() {
    if (!logHeld_) pendingLog_.clear();
    logHeld_ = false;  // the database takes writes again: the held lines go with the next commit
}

void Store::flushLog() {
    if (pendingLog_.empty() || logHeld_) return;
    try {
        relaxed([&] {
            Transaction t(db_);
            writePendingLog();
            t.commit();
        });
    } catch (...) {
        logHeld_ = true;
        throw;
    }
    pendingLog_.clear();
}

void Store::retryLog() {
    logHeld_ = false;
    flushLog();
}

int64_t Store::pruneLog(const std::string &before) {
    // Batches keep each write transaction short, so the event commands are not held up behind a long delete.
    int64_t removed = 0;
    // Starting n at the batch size lets the loop in, and a batch that is not full ends it: 12000
    // old lines go as 5000, 5000 and 2000. Exactly 5000 take a second round that deletes nothing.
    for (int n = 5000; n == 5000;) {
        relaxed([&] {
            db_.cached("DELETE FROM log WHERE id IN (SELECT id FROM log WHERE at < ? ORDER BY id LIMIT 5000)")->bind(1, before).run();
            n = db_.changes();
        });
        removed += n;
    }
    return removed;
}

std::vector<ChargeRow> Store::charges() {
    auto s = db_.cached(
        "SELECT room, digits, posted_at, duration_s, cost, recorded_at, cost_text, flag, duration_text, posted_text FROM charges ORDER BY id");
    std::vector<ChargeRow> out;
    while (s->step())
        out.push_back({s->text(0), s->text(1), s->text(2), s->isNull(3) ? std::nullopt : std::optional<int64_t>(s->integer(3)),
                       s->isNull(4) ? std::nan("") : s->real(4), s->text(5), s->text(6), s->text(7), s->text(8), s->text(9)});
    return out;
}

std::vector<WakeUpRow> Store::wakeUps() {
    auto s = db_.cached("SELECT code, room, wake_at, status, reported_at FROM wakeups ORDER BY id");
    std::vector<WakeUpRow> out;
    while (s->step()) out.push_back({s->text(0), s->text(1), s->text(2), s->text(3), s->text(4)});
    return out;
}

std::vector<RoomStatusRow> Store::roomStatuses() {
    auto s = db_.cached("SELECT room, status, reported_at FROM room_status ORDER BY id");
    std::vector<RoomStatusRow> out;
    while (s->step()) out.push_back({s->text(0), s->text(1), s->text(2)});
    return out;
}

// Returns the newest lines above afterId, oldest first. With ids 11 to 30, afterId 10 and a limit
// of 5 it gives 26 to 30 and skips the rest.
std::vector<LogRow> Store::log(int limit, int64_t afterId) {
    // Deferred lines are not in the table yet, so this read writes them first, and can fail as a
    // write does.
    flushLog();
    auto s = db_.cached("SELECT * FROM (SELECT id, at, text FROM log WHERE id > ? ORDER BY id DESC LIMIT ?) ORDER BY id");
    s->bind(1, afterId).bind(2, limit);
    std::vector<LogRow> out;
    while (s->step()) out.push_back({s->integer(0), s->text(1), s->text(2)});
    return out;
}

// Inserts the key or overwrites its value; like other relaxed writes, it may be lost in a power
// failure until a later synced commit.
void Store::setState(const std::string &key, const std::string &value) {
    relaxed([&] {
        db_.cached("INSERT INTO daemon(key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value")
            ->bind(1, key)
            .bind(2, value)
            .run();
    });
}

// Adds to a counter kept as text: "5" plus 3 becomes "8", and a missing key starts at the amount.
// Doing the sum inside one statement keeps two connections from overwriting each other's addition.
void Store::addToState(const std::string &key, int64_t amount) {
    relaxed([&] {
        db_.cached(
               "INSERT INTO daemon(key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = CAST(CAST(value AS INTEGER) + "
               "excluded.value AS TEXT)")
            ->bind(1, key)
            .bind(2, std::to_string(amount))
            .run();
    });
}

// A key that was not set gives nothing, which the caller can tell from a stored empty value.
std::optional<std::string> Store::state(const std::string &key) {
    auto s = db_.cached("SELECT value FROM daemon WHERE key = ?");
    s->bind(1, key);
    if (!s->step()) return std::nullopt;
    return s->text(0);
}

std::vector<std::pair<std::string, std::string>> Store::states() {
    auto s = db_.cached("SELECT key, value FROM daemon ORDER BY key");
    std::vector<std::pair<std::string, std::string>> out;
    while (s->step()) out.emplace_back(s->text(0), s->text(1));
    return out;
}

}  // namespace roomlink::host
