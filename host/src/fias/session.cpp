#include "fias/session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include <nlohmann/json.hpp>

#include "diagnostics.h"
#include "store/fias_rooms.h"
#include "hotel_events.h"
#include "validation.h"

namespace roomlink::host::fias {
namespace {

using Json = nlohmann::ordered_json;

// What each record that roomlink reads may carry; any other field is logged once a link and ignored.
const std::initializer_list<const char *> kGuestFields = {"RN", "G#", "GS", "GN", "GF", "GT", "GL", "GV", "GG", "RO", "SF", "DA", "TI"};

// The link records that roomlink sends after the PMS's link start: what it reads and what it writes.
const char *const kOffered[][2] = {
    {"GI", "RNG#GSGNGFGTGLGVGG"}, {"GO", "RNG#GS"},     {"GC", "RNG#GSGNGFGTGLGVGGRO"},
    {"WR", "RNDATI"},             {"WC", "RNDATI"},     {"WA", "RNDATIAS"},
    {"RE", "RNMLDNCSRS"},         {"DS", "DATI"},       {"DE", "DATI"},
    {"DR", "DATI"},               {"PS", "RNPTP#TADDDUDATI"}, {"PA", "RNP#ASCTDATI"},
};

std::string now() { return localTimeText(); }

std::string canonicalReservation(const std::string &text) {
    int64_t value = 0;
    if (!parseDriverInteger(text, 0, "G#", value).empty()) return {};
    return std::to_string(value);
}

bool yes(const std::string &flag) { return flag == "Y" || flag == "y" || flag == "1"; }

// DU is HHMMSS: a call longer than 99:59:59 (none is) is written as that, a negative one as none.
std::string durationText(int64_t seconds) {
    seconds = std::clamp<int64_t>(seconds, 0, 99 * 3600 + 59 * 60 + 59);
    char b[24];
    snprintf(b, sizeof b, "%02d%02d%02d", static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    return b;
}

// The guests of a reservation in an extension (all of the extension's when reservation is empty).
std::vector<Guest> guestsOf(Store &store, const std::string &extension, const std::string &reservation) {
    std::vector<Guest> out;
    for (Guest &g : store.guestsInRoom(extension))
        if (reservation.empty() || g.guestNumber == reservation) out.push_back(std::move(g));
    return out;
}

}  // namespace

Session::Session(Store &store, SessionOptions options, SteadyTime time, std::function<void()> wake)
    : store_(store), options_(options), time_(std::move(time)), wake_(std::move(wake)) {}

const char *Session::stateName(State s) {
    switch (s) {
        case kDown: return "down";
        case kStarting: return "starting";
        case kConfiguring: return "configuring";
        case kUp: return "up";
        case kEnded: return "ended";
    }
    return "?";
}

void Session::note(const std::string &text) {
    try {
        store_.writeLog(now(), "FIAS: " + text);
    } catch (const std::exception &e) {
        reportWarning("FIAS: " + text + " (not in the log: " + e.what() + ")");
    }
}

void Session::setState(State s) {
    if (s == state_) return;
    state_ = s;
    try {
        store_.setState("fias", stateName(s));
        store_.setState("fias_since", now());
    } catch (const std::exception &) {
    }
}

void Session::send(const Record &r) { out_ += formatRecord(r); }

void Session::syncFully(bool full) {
    if (full == fullSync_) return;
    store_.database().exec(full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
    fullSync_ = full;
}

void Session::connected() {
    reader_.reset();
    out_.clear();
    reset_ = false;
    aliveOutstanding_ = false;
    subscriptions_.clear();
    unknownNoted_.clear();
    sent_.clear();
    inResync_ = false;
    lastHeard_ = lastStartSent_ = time_.now();
    setState(kStarting);
    sendLinkStart();
}

void Session::disconnected() {
    if (!answered_.empty()) {
        try {
            writeAnswers();
        } catch (const std::exception &e) {
            note(std::string("postings' answers not marked (they go again): ") + e.what());
        }
        answered_.clear();
    }
    sent_.clear();
    inResync_ = false;
    setState(kDown);
}

void Session::requestResync() {
    if (state_ != kUp) return;
    std::string at = now();
    send(Record{"DR", {}}.add("DA", fiasDate(at)).add("TI", fiasTime(at)));
}

void Session::linkRecords() {
    std::string at = now();
    send(Record{"LD", {}}.add("DA", fiasDate(at)).add("TI", fiasTime(at)).add("V#", ROOMLINK_HOST_VERSION).add("IF", "PB"));
    for (const auto &o : kOffered) send(Record{"LR", {}}.add("RI", o[0]).add("FL", o[1]));
    send(Record{"LA", {}}.add("DA", fiasDate(at)).add("TI", fiasTime(at)));
    setState(kConfiguring);
}

void Session::linkUp() {
    setState(kUp);
    reportNote("the PMS's FIAS link is up");
    note("the link is up");
    lastAliveSent_ = time_.now();
    aliveOutstanding_ = false;
    cursor_ = 0;  // what was sent on an earlier link and not answered goes again, under its own number
    lookAgain_ = true;
    if (options_.resyncOnLink) requestResync();
}

void Session::received(const char *data, size_t size) {
    std::vector<RecordReader::Item> items;
    reader_.feed(data, size, items);
    // The records that came together are stored together: one commit (and one sync) for all, the driver woken after.
    std::optional<Transaction> together;
    try {
        // Only the PMS's own data needs the sync of an event; answers and link records are marks (see pumpPostings).
        bool data = false;
        for (const auto &item : items)
            if (item.kind == RecordReader::Item::kRecord && item.text.size() >= 2)
                data = data || !((item.text[0] == 'P' && item.text[1] == 'A') || item.text[0] == 'L');
        syncFully(data);
        if (items.size() > 1) together.emplace(store_.database());
    } catch (const std::exception &e) {
        note(std::string("the records are stored one by one: ") + e.what());
    }
    for (const auto &item : items) {
        if (item.kind == RecordReader::Item::kGarbage) {
            counters.garbageBytes += static_cast<int64_t>(item.bytes);
            note(std::to_string(item.bytes) + " byte(s) outside any record ignored");
            continue;
        }
        if (item.kind == RecordReader::Item::kOverlong) {
            ++counters.overlong;
            note("a record of " + std::to_string(item.bytes) + " bytes, longer than " + std::to_string(kMaxRecordBytes) + ", skipped");
            continue;
        }
        std::string text = textFromPms(item.text);
        Record r;
        std::string why, skipped;
        if (!parseRecord(text, r, why, &skipped)) {
            counters.garbageBytes += static_cast<int64_t>(item.text.size() + 2);
            note("unreadable record skipped (" + why + "): " + text.substr(0, 80));
            continue;
        }
        if (!skipped.empty()) note(r.type + ": unreadable field(s) ignored: " + skipped);
        lastHeard_ = time_.now();
        ++counters.records;
        try {
            handle(r, text);
        } catch (const std::exception &e) {
            // The store refused (a full disk, a lock held too long): said, and the link goes on.
            reportWarning("FIAS: record " + r.type + " not stored: " + e.what() + " (" + text.substr(0, 120) + ")");
        }
    }
    if (together) {
        try {
            together->commit();
        } catch (const std::exception &e) {
            reportWarning("FIAS: " + std::to_string(items.size()) + " records that came together not stored: " + e.what());
            wakeOwed_ = false;
        }
    }
    if (wakeOwed_ && wake_) wake_();
    wakeOwed_ = false;
    if (reader_.garbageSinceRecord() > kMaxGarbageBytes && !reset_) {
        note("more than " + std::to_string(kMaxGarbageBytes) + " bytes without a record: the link is reset");
        reset_ = true;
    }
}

void Session::handle(const Record &r, const std::string &text) {
    const std::string &t = r.type;
    if (t == "LS") {
        // The PMS starts (or starts again): it gets the link's description and records anew.
        unknownFields(r, {"DA", "TI"});
        subscriptions_.clear();
        inResync_ = false;
        linkRecords();
        return;
    }
    if (t == "LA") {
        if (state_ == kConfiguring || state_ == kEnded) linkUp();
        else if (state_ == kStarting) linkRecords();  // a PMS whose link was up before answers the start with LA
        else if (aliveOutstanding_) aliveOutstanding_ = false;
        else if (time_.now() - lastAliveAnswered_ >= std::chrono::seconds(options_.aliveSeconds)) {
            // A PMS that asks on its own is answered, once a period at most: two sides answering every LA would
            // send them to and fro for ever.
            lastAliveAnswered_ = time_.now();
            std::string at = now();
            send(Record{"LA", {}}.add("DA", fiasDate(at)).add("TI", fiasTime(at)));
        }
        return;
    }
    if (t == "LE") {
        setState(kEnded);
        note("the PMS ended the link; postings wait for its next record");
        return;
    }
    if (t == "LD") {
        note("the PMS describes itself: " + text);
        return;
    }
    if (t == "LR") {
        std::string type = r.get("RI"), fields = r.get("FL");
        std::vector<std::string> ids;
        for (size_t i = 0; i + 1 < fields.size(); i += 2) ids.push_back(fields.substr(i, 2));
        if (type.size() == 2) subscriptions_[type] = ids;
        return;
    }
    if (state_ == kEnded) {
        // After its link end the PMS speaks again: the link is active once more, start or not.
        linkUp();
    }
    if (state_ != kUp) {
        ++counters.refused;
        note("record " + t + " before the link is set up: refused");
        if (time_.now() - lastStartSent_ >= std::chrono::seconds(2)) {
            lastStartSent_ = time_.now();
            sendLinkStart();
        }
        return;
    }
    if (t == "PA") {
        answer(r);
        return;
    }
    if (t == "DS") {
        inResync_ = true;
        seen_.clear();
        note("the PMS's database resync begins");
        return;
    }
    if (t == "DE") {
        if (!inResync_) {
            note("DE without DS ignored");
            return;
        }
        inResync_ = false;
        // Guests that the PMS checked in and did not name again have left: checked out, in one transaction.
        int gone = 0;
        try {
            Transaction tx(store_.database());
            for (const Guest &g : store_.guestsInHouse()) {
                auto s = store_.database().cached("SELECT 1 FROM fias_guests WHERE guest_id = ?");
                s->bind(1, g.guestId);
                if (!s->step() || seen_.count(g.guestId) != 0) continue;
                queueHotelEvent(store_, Json{{"kind", "check-out"}, {"room", g.room}, {"guest_id", g.guestId}}, FieldNaming::kApi);
                ++gone;
            }
            tx.commit();
        } catch (const std::exception &e) {
            note(std::string("the resync's check-outs were not queued: ") + e.what());
            gone = 0;
        }
        counters.eventsQueued += gone;
        note("the PMS's database resync ends; " + std::to_string(gone) + " guest(s) not named again checked out");
        if (gone > 0) wakeOwed_ = true;
        return;
    }
    if (t == "GI" || t == "GO" || t == "GC" || t == "WR" || t == "WC" || t == "RE") {
        apply(r, text);
        return;
    }
    ++counters.unknown;
    note("record " + t + " is not one roomlink takes: ignored (" + text.substr(0, 80) + ")");
}

void Session::unknownFields(const Record &r, std::initializer_list<const char *> known) {
    std::string names;
    for (const Field &f : r.fields) {
        bool ok = false;
        for (const char *k : known) ok = ok || f.id == k;
        if (!ok && unknownNoted_.insert(r.type + f.id).second) names += (names.empty() ? "" : ", ") + f.id;
    }
    if (!names.empty()) note(r.type + ": field(s) " + names + " not used by roomlink, ignored");
}

void Session::apply(const Record &r, const std::string &text) {
    const std::string &t = r.type;
    if (t == "RE") unknownFields(r, {"RN", "G#", "ML", "DN", "CS", "RS", "SF", "DA", "TI"});
    else if (t == "WR" || t == "WC") unknownFields(r, {"RN", "DA", "TI", "G#"});
    else unknownFields(r, kGuestFields);
    std::string room = r.get("RN");
    if (room.empty()) {
        ++counters.eventsRefused;
        note(t + " without a room (RN) ignored: " + text.substr(0, 80));
        return;
    }
    std::string reservation;
    if (r.has("G#")) {
        reservation = canonicalReservation(r.get("G#"));
        if (reservation.empty()) {
            ++counters.eventsRefused;
            note(t + ": the reservation number " + r.get("G#") + " is no number roomlink carries; ignored");
            return;
        }
    }
    int queued = 0;
    auto queue = [&](Json request) {
        queueHotelEvent(store_, request, FieldNaming::kApi);
        ++queued;
    };
    try {
        Transaction tx(store_.database());
        std::vector<std::string> extensions = extensionsOf(store_, room);
        auto guestData = [&](const Guest &g) {
            Json change{{"kind", "guest-data"}, {"room", g.room}, {"guest_id", g.guestId}};
            bool changed = false;
            for (auto [id, field, current] : {std::tuple{"GF", "first", &g.firstName}, {"GN", "last", &g.lastName},
                                              {"GT", "title", &g.title}, {"GL", "language", &g.language}})
                if (r.has(id) && r.get(id) != *current) {
                    change[field] = r.get(id);
                    changed = true;
                }
            if (changed) queue(change);
        };
        auto checkIn = [&](const std::string &extension) {
            if (reservation.empty()) throw EventRefusal(400, t + " without a reservation number (G#)", "G#");
            int64_t guestId = store_.nextGuestId();
            bool occupied = !store_.guestsInRoom(extension).empty();
            // A second reservation in an occupied room shares it: the first guest stays checked in.
            queue(Json{{"kind", "check-in"}, {"room", extension}, {"guest_number", reservation}, {"guest_id", guestId},
                       {"first", r.get("GF")}, {"last", r.get("GN")}, {"title", r.get("GT")}, {"language", r.get("GL")},
                       {"share", occupied || yes(r.get("GS"))}});
            savePmsGuest(store_, {guestId, room, reservation, r.get("GG"), r.get("GV")});
            if (inResync_) seen_.insert(guestId);
        };
        if (t == "GI") {
            for (const std::string &e : extensions) {
                std::vector<Guest> here = guestsOf(store_, e, reservation);
                if (here.empty()) {
                    checkIn(e);
                    continue;
                }
                // Told again (a resync, or a repeat after a lost link): only what changed goes to the exchange.
                for (const Guest &g : here) {
                    guestData(g);
                    savePmsGuest(store_, {g.guestId, room, reservation, r.get("GG"), r.get("GV")});
                    if (inResync_) seen_.insert(g.guestId);
                }
            }
        } else if (t == "GO") {
            for (const std::string &e : extensions)
                for (const Guest &g : guestsOf(store_, e, reservation)) queue(Json{{"kind", "check-out"}, {"room", e}, {"guest_id", g.guestId}});
            if (queued == 0) throw EventRefusal(400, "nobody of that reservation is checked in to room " + room, "RN");
        } else if (t == "GC" && r.has("RO") && r.get("RO") != room) {
            std::string oldRoom = r.get("RO");
            std::vector<Guest> moving;
            for (const std::string &e : extensionsOf(store_, oldRoom))
                for (Guest &g : guestsOf(store_, e, reservation)) moving.push_back(std::move(g));
            if (moving.empty()) throw EventRefusal(400, "nobody of that reservation is checked in to room " + oldRoom, "RO");
            // The n-th extension of the old room moves to the n-th of the new; the rest are checked out or in.
            for (size_t i = 0; i < moving.size() || i < extensions.size(); ++i) {
                if (i >= extensions.size()) {
                    queue(Json{{"kind", "check-out"}, {"room", moving[i].room}, {"guest_id", moving[i].guestId}});
                } else if (i >= moving.size()) {
                    checkIn(extensions[i]);
                } else {
                    bool occupied = !store_.guestsInRoom(extensions[i]).empty();
                    queue(Json{{"kind", "move"}, {"room", moving[i].room}, {"to", extensions[i]}, {"guest_id", moving[i].guestId},
                               {"share", occupied}});
                    Guest moved = moving[i];
                    moved.room = extensions[i];
                    guestData(moved);
                    savePmsGuest(store_, {moved.guestId, room, reservation, r.get("GG"), r.get("GV")});
                }
            }
        } else if (t == "GC") {
            int found = 0;
            for (const std::string &e : extensions)
                for (const Guest &g : guestsOf(store_, e, reservation)) {
                    ++found;
                    guestData(g);
                    savePmsGuest(store_, {g.guestId, room, reservation, r.get("GG"), r.get("GV")});
                }
            if (found == 0) throw EventRefusal(400, "nobody of that reservation is checked in to room " + room, "RN");
        } else if (t == "WR") {
            std::string at = dateTimeFromFias(r.get("DA"), r.get("TI"));
            if (!r.has("DA") && r.has("TI")) {
                // A time alone is the next one to come: today's, or tomorrow's when today's has passed.
                std::string today = now();
                at = dateTimeFromFias(fiasDate(today), r.get("TI"));
                if (!at.empty() && at < today) at = dateTimeFromFias(fiasDate(localTimeText(86400)), r.get("TI"));
            }
            if (at.empty()) throw EventRefusal(400, "no wake-up date and time in DA and TI", "TI");
            queue(Json{{"kind", "wakeup-set"}, {"room", extensions.front()}, {"at", at}});
        } else if (t == "WC") {
            queue(Json{{"kind", "wakeup-cancel"}, {"room", extensions.front()}});
        } else if (t == "RE") {
            for (const std::string &e : extensions) {
                std::vector<Guest> here = guestsOf(store_, e, reservation);
                int64_t guestId = here.empty() ? 0 : here.front().guestId;
                if (r.has("CS")) queue(Json{{"kind", "class"}, {"room", e}, {"status", r.get("CS")}});
                for (auto [id, kind] : {std::pair{"ML", "lamp"}, {"DN", "dnd"}}) {
                    if (!r.has(id)) continue;
                    if (guestId == 0) throw EventRefusal(400, std::string(id) + " for room " + room + ", where nobody is checked in", id);
                    queue(Json{{"kind", kind}, {"room", e}, {"guest_id", guestId}, {"state", yes(r.get(id)) ? "on" : "off"}});
                }
            }
            if (r.has("RS")) note("RE: the room status " + r.get("RS") + " of room " + room + " is not carried: the exchange takes none from the hotel");
        }
        tx.commit();
    } catch (const EventRefusal &e) {
        ++counters.eventsRefused;
        note(t + " not taken: " + e.what() + " (" + text.substr(0, 120) + ")");
        return;
    } catch (const std::invalid_argument &e) {
        ++counters.eventsRefused;
        note(t + " not taken: " + e.what() + " (" + text.substr(0, 120) + ")");
        return;
    }
    counters.eventsQueued += queued;
    if (queued > 0) wakeOwed_ = true;
}

void Session::answer(const Record &r) {
    unknownFields(r, {"RN", "P#", "AS", "CT", "DA", "TI", "PT", "TA", "DD", "DU"});
    int64_t seq = 0;
    if (!parseDriverInteger(r.get("P#"), 1, "P#", seq).empty()) {
        note("PA without a posting number ignored");
        return;
    }
    std::string status = r.get("AS");
    if (sent_.count(seq) == 0) {
        // Not sent on this link: an answer to a repeat, or to what an earlier link sent, which is taken.
        std::string state;
        {
            auto s = store_.database().cached("SELECT state FROM fias_postings WHERE seq = ?");
            s->bind(1, seq);
            if (s->step()) state = s->text(0);
        }
        bool waiting = false;
        for (const Answered &a : answered_) waiting = waiting || a.seq == seq;
        if (state != "sent" || waiting) {
            ++counters.answersAgain;
            if (state != "delivered" && !waiting) note("PA for posting " + std::to_string(seq) + ", which awaits no answer, ignored");
            return;
        }
    }
    if (status.empty() || status == "RY") {
        // No answer status, or asked to try again: the posting goes again after its wait.
        return;
    }
    bool ok = status == "OK";
    sent_.erase(seq);
    // Marked with the next write of the postings: a mark lost meanwhile only sends the posting again.
    answered_.push_back({seq, ok, r.has("CT") ? status + " " + r.get("CT") : status, now()});
    if (ok) ++counters.postingsDelivered;
    else {
        ++counters.postingsRefused;
        note("the PMS refused posting " + std::to_string(seq) + ": " + status + (r.has("CT") ? " " + r.get("CT") : ""));
    }
}

void Session::markAnswered() {
    for (const Answered &a : answered_)
        store_.database()
            .cached("UPDATE fias_postings SET state = ?, answer = ?, answered_at = ? WHERE seq = ? AND state = 'sent'")
            ->bind(1, a.ok ? "delivered" : "refused")
            .bind(2, a.answer)
            .bind(3, a.at)
            .bind(4, a.seq)
            .run();
    answered_.clear();
}

void Session::writeAnswers() {
    syncFully(false);
    Transaction tx(store_.database());
    markAnswered();
    tx.commit();
}

void Session::sendLinkStart() {
    std::string at = now();
    send(Record{"LS", {}}.add("DA", fiasDate(at)).add("TI", fiasTime(at)));
}

bool Session::subscribed(const std::string &type) const { return subscriptions_.empty() || subscriptions_.count(type) != 0; }

Record Session::shaped(Record r) const {
    auto it = subscriptions_.find(r.type);
    if (it == subscriptions_.end()) return r;
    Record out{r.type, {}};
    for (Field &f : r.fields) {
        bool wanted = f.id == "RN" || f.id == "P#";  // what names the room and the posting always goes
        for (const std::string &id : it->second) wanted = wanted || id == f.id;
        if (wanted) out.fields.push_back(std::move(f));
    }
    return out;
}

void Session::tick() {
    auto t = time_.now();
    if (state_ == kStarting || state_ == kConfiguring) {
        // A PMS that does not answer the start hears it again now and then.
        if (t - lastStartSent_ >= std::chrono::seconds(options_.aliveSeconds)) {
            lastStartSent_ = t;
            sendLinkStart();
        }
        return;
    }
    if (state_ != kUp) {
        if (!answered_.empty()) {
            try {
                writeAnswers();
            } catch (const std::exception &e) {
                note(std::string("postings' answers not marked: ") + e.what());
            }
        }
        return;
    }
    auto alive = std::chrono::seconds(options_.aliveSeconds);
    if (aliveOutstanding_ && t - lastAliveSent_ >= alive && lastHeard_ < lastAliveSent_) {
        note("the PMS did not answer the link alive in " + std::to_string(options_.aliveSeconds) + " s: the link is reset");
        reset_ = true;
        return;
    }
    if (t - lastAliveSent_ >= alive) {
        lastAliveSent_ = t;
        aliveOutstanding_ = true;
        std::string at = now();
        send(Record{"LA", {}}.add("DA", fiasDate(at)).add("TI", fiasTime(at)));
    }
    try {
        pumpPostings();
    } catch (const std::exception &e) {
        note(std::string("postings not read or marked: ") + e.what());
    }
}

void Session::pumpPostings() {
    auto t = time_.now();
    for (auto &[seq, f] : sent_)
        if (t >= f.deadline) {
            // Silence: the same posting under the same number, which the PMS recognises as a repeat.
            send(shaped(f.record));
            f.deadline = t + std::chrono::seconds(options_.answerSeconds);
            ++counters.postingsRepeated;
            store_.database().cached("UPDATE fias_postings SET attempts = attempts + 1, sent_at = ? WHERE seq = ?")->bind(1, now()).bind(2, seq).run();
        }
    // Refilled by halves, so that a steady stream of answers costs a write every few postings, not one each.
    // What the PMS has not read yet stays the last taken: a posting is marked written only once it has left.
    if (!out_.empty()) return;
    if (static_cast<int>(sent_.size()) > options_.window / 2) {
        if (answered_.size() < 64) return;
        writeAnswers();
        return;
    }
    // An idle link costs one question a pass: whether another connection (the daemon's) has committed since.
    bool changed = store_.changedElsewhere();
    if (!changed && !lookAgain_ && answered_.empty()) return;
    lookAgain_ = false;
    struct Due {
        int64_t seq;
        std::string kind;
        int64_t row;
    };
    std::vector<Due> due;
    int64_t asked = options_.window - static_cast<int64_t>(sent_.size());
    {
        auto s = store_.database().cached(
            "SELECT f.seq, p.kind, p.row_id FROM fias_postings f JOIN postings p ON p.seq = f.seq "
            "WHERE f.state IN ('pending', 'sent') AND f.seq > ? ORDER BY f.seq LIMIT ?");
        s->bind(1, cursor_).bind(2, asked);
        while (s->step()) due.push_back({s->integer(0), s->text(1), s->integer(2)});
    }
    if (static_cast<int64_t>(due.size()) == asked) lookAgain_ = true;  // more may wait behind these
    if (due.empty() && answered_.empty()) return;
    // A posting's mark lost to a power cut only sends it again, which its number makes harmless: no sync of its own.
    syncFully(false);
    Transaction tx(store_.database());
    markAnswered();
    for (const Due &d : due) {
        cursor_ = d.seq;
        Record r;
        std::string held;
        bool answered = false;  // a record the PMS answers: it waits for that answer
        if (d.kind == "charge") {
            auto s = store_.database().cached("SELECT room, digits, posted_at, duration_s, cost FROM charges WHERE id = ?");
            s->bind(1, d.row);
            if (!s->step()) held = "the charge is gone";
            else if (s->isNull(3) || s->isNull(4) || !std::isfinite(s->real(4)) || s->text(2).empty())
                held = "its cost, duration or time is no value the PMS can post";
            else {
                std::string posted = s->text(2);
                r = Record{"PS", {}};
                r.add("RN", roomOfExtension(store_, s->text(0)))
                    .add("PT", "C")
                    .add("P#", std::to_string(d.seq))
                    .add("TA", std::to_string(std::llround(s->real(4) * 100)))
                    .add("DD", s->text(1))
                    .add("DU", durationText(s->integer(3)))
                    .add("DA", fiasDate(posted))
                    .add("TI", fiasTime(posted));
                answered = true;
            }
        } else if (d.kind == "wakeup") {
            auto s = store_.database().cached("SELECT code, room, wake_at, status FROM wakeups WHERE id = ?");
            s->bind(1, d.row);
            if (!s->step()) held = "the wake-up report is gone";
            else {
                std::string code = s->text(0), status = s->text(3), at = s->text(2);
                std::string type = code == "22" ? "WA" : code == "14" ? "WR" : code == "15" ? "WC" : "";
                std::string as = status == "ANSWERED" ? "OK" : status == "NOANSWER" ? "NR" : status == "BUSY" ? "BY" : "";
                if (type.empty()) held = "no FIAS record for wake-up code " + code;
                else if (type == "WA" && as.empty()) held = "no FIAS answer status for '" + status + "'";
                else {
                    r = Record{type, {}};
                    r.add("RN", roomOfExtension(store_, s->text(1)));
                    if (!at.empty()) r.add("DA", fiasDate(at)).add("TI", fiasTime(at));
                    if (type == "WA") r.add("AS", as);
                }
            }
        } else {
            auto s = store_.database().cached("SELECT room, status FROM room_status WHERE id = ?");
            s->bind(1, d.row);
            if (!s->step()) held = "the room status is gone";
            else r = Record{"RE", {}}.add("RN", roomOfExtension(store_, s->text(0))).add("RS", s->text(1));
        }
        if (held.empty() && !subscribed(r.type)) held = "the PMS did not subscribe to " + r.type;
        if (!held.empty()) {
            store_.database().cached("UPDATE fias_postings SET state = 'held', answer = ? WHERE seq = ?")->bind(1, held).bind(2, d.seq).run();
            note("posting " + std::to_string(d.seq) + " not sent: " + held);
            continue;
        }
        send(shaped(r));
        ++counters.postingsSent;
        store_.database()
            .cached("UPDATE fias_postings SET state = ?, attempts = attempts + 1, sent_at = ?, answer = ? WHERE seq = ?")
            ->bind(1, answered ? "sent" : "delivered")
            .bind(2, now())
            .bind(3, answered ? "" : "written")
            .bind(4, d.seq)
            .run();
        if (answered) sent_[d.seq] = {t + std::chrono::seconds(options_.answerSeconds), r};
    }
    tx.commit();
}

}  // namespace roomlink::host::fias
