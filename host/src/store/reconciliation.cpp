#include "store/reconciliation.h"

#include <openssl/evp.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>

namespace roomlink::host {
namespace {

const std::string kNoHash(64, '0');

// SHA-256 fed piece by piece (libcrypto), hex at the end.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 is not available");
    }
    void add(const std::string &text) { EVP_DigestUpdate(ctx_.get(), text.data(), text.size()); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx_.get(), digest, &length);
        static const char kDigits[] = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < length; ++i) {
            out += kDigits[digest[i] >> 4];
            out += kDigits[digest[i] & 15];
        }
        return out;
    }

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx_;
};

// Each kind's rows by local day, then cursor: the day and the row's line, its fields joined by tabs (the canonical
// form the chain hashes, documented for a PMS that recomputes it). Column 2: the cost in cents, NULL for none.
const char *rowsQuery(const std::string &kind) {
    if (kind == "charge")
        return "SELECT p.seq, substr(c.recorded_at, 1, 10) AS day, CAST(round(c.cost * 100) AS INTEGER), "
               "p.seq || char(9) || c.room || char(9) || c.digits || char(9) || c.posted_at || char(9) || "
               "coalesce(c.duration_s, c.duration_text) || char(9) || coalesce(CAST(round(c.cost * 100) AS INTEGER), c.cost_text) || "
               "char(9) || c.recorded_at "
               "FROM charges AS c JOIN postings AS p ON p.kind = 'charge' AND p.row_id = c.id "
               "WHERE c.recorded_at >= ?1 AND c.recorded_at < ?2 ORDER BY day, p.seq";
    if (kind == "wakeup")
        return "SELECT p.seq, substr(w.reported_at, 1, 10) AS day, NULL, "
               "p.seq || char(9) || w.code || char(9) || w.room || char(9) || w.wake_at || char(9) || w.status || char(9) || w.reported_at "
               "FROM wakeups AS w JOIN postings AS p ON p.kind = 'wakeup' AND p.row_id = w.id "
               "WHERE w.reported_at >= ?1 AND w.reported_at < ?2 ORDER BY day, p.seq";
    return "SELECT p.seq, substr(r.reported_at, 1, 10) AS day, NULL, "
           "p.seq || char(9) || r.room || char(9) || r.status || char(9) || r.reported_at "
           "FROM room_status AS r JOIN postings AS p ON p.kind = 'room_status' AND p.row_id = r.id "
           "WHERE r.reported_at >= ?1 AND r.reported_at < ?2 ORDER BY day, p.seq";
}

// A day's hash worked out on the way, to be kept when nothing changed meanwhile.
struct DayHash {
    std::string kind, date, hash;
};

// The kind's day: from the last kept day before it (its hash starts the chain), the rows after that day up to the
// day asked for. The days between, and none from today on, are noted for keeping.
ReconciledKind reconcileKind(Store &store, const std::string &kind, const std::string &date, const std::string &today,
                             std::vector<DayHash> &keep) {
    ReconciledKind out;
    out.kind = kind;
    std::string chain = kNoHash;  // the hash of the last day before the current one
    std::string kept;             // that last kept day; empty: none
    {
        Statement s = store.database().prepare("SELECT date, hash FROM reconciliation_chain WHERE kind = ? AND date < ? ORDER BY date DESC LIMIT 1");
        s.bind(1, kind).bind(2, date);
        if (s.step()) {
            kept = s.text(0);
            chain = s.text(1);
        }
    }
    std::string day;
    std::unique_ptr<Sha256> hashing;
    // Within a day the times sort after "YYYY-MM-DD " and before "YYYY-MM-DD~": the bounds take whole days.
    Statement s = store.database().prepare(rowsQuery(kind));
    s.bind(1, kept.empty() ? std::string() : kept + "~").bind(2, date + "~");
    auto closeDay = [&] {
        if (hashing) {
            chain = hashing->hex();
            if (day < date && day < today && !day.empty()) keep.push_back({kind, day, chain});
        }
        hashing.reset();
    };
    while (s.step()) {
        std::string rowDay = s.text(1);
        if (!hashing || rowDay != day) {
            closeDay();
            day = rowDay;
            hashing = std::make_unique<Sha256>();
            hashing->add(chain + "\n");
            if (day == date) out.previousHash = chain;
        }
        hashing->add(s.text(3) + "\n");
        if (day != date) continue;
        int64_t seq = s.integer(0);
        if (out.count == 0) out.firstCursor = seq;
        out.lastCursor = seq;
        ++out.count;
        if (kind == "charge") {
            if (s.isNull(2)) ++out.withoutAmount;
            else out.totalCents += s.integer(2);
        }
    }
    closeDay();
    if (out.count == 0) out.previousHash = chain;
    out.hash = chain;
    return out;
}

std::map<std::string, int64_t> epochs(Store &store) {
    std::map<std::string, int64_t> out;
    Statement s = store.database().prepare("SELECT kind, epoch FROM reconciliation_epoch");
    while (s.step()) out[s.text(0)] = s.integer(1);
    return out;
}

// The cursors in (the posting before the day's first, the day's last] that the store no longer holds whole.
std::vector<CursorGap> gapsOf(Store &store, int64_t first, int64_t last) {
    std::vector<CursorGap> gaps;
    if (first == 0) return gaps;
    int64_t previous = 0;
    {
        Statement s = store.database().prepare("SELECT coalesce(max(seq), 0) FROM postings WHERE seq < ?");
        s.bind(1, first);
        if (s.step()) previous = s.integer(0);
    }
    auto add = [&](int64_t from, int64_t to, const char *reason) {
        if (!gaps.empty() && gaps.back().reason == reason && gaps.back().to + 1 == from) gaps.back().to = to;
        else gaps.push_back({from, to, reason});
    };
    Statement s = store.database().prepare(
        "SELECT p.seq, CASE p.kind WHEN 'charge' THEN EXISTS (SELECT 1 FROM charges WHERE id = p.row_id) "
        "WHEN 'wakeup' THEN EXISTS (SELECT 1 FROM wakeups WHERE id = p.row_id) "
        "ELSE EXISTS (SELECT 1 FROM room_status WHERE id = p.row_id) END "
        "FROM postings AS p WHERE p.seq > ? AND p.seq <= ? ORDER BY p.seq");
    s.bind(1, previous).bind(2, last);
    int64_t expected = previous + 1;
    while (s.step()) {
        int64_t seq = s.integer(0);
        if (seq > expected) add(expected, seq - 1, "no posting");
        if (s.integer(1) == 0) add(seq, seq, "no record");
        expected = seq + 1;
    }
    return gaps;
}

}  // namespace

bool ReconciledKind::mismatch() const {
    if (!pmsCount) return false;
    if (*pmsCount != count) return true;
    return pmsTotalCents && *pmsTotalCents != totalCents;
}

std::string centsText(int64_t cents) {
    char buffer[32];
    int64_t whole = cents / 100, part = cents % 100;
    snprintf(buffer, sizeof buffer, "%s%lld.%02lld", cents < 0 ? "-" : "", std::llabs(static_cast<long long>(whole)), std::llabs(static_cast<long long>(part)));
    return buffer;
}

Reconciliation reconcileDay(Store &store, const std::string &date) {
    Reconciliation r;
    r.date = date;
    const std::string today = localTimeTextAt(store.wallNow()).substr(0, 10);
    std::vector<DayHash> keep;
    std::map<std::string, int64_t> seen;
    // One read snapshot for every kind and the gaps: postings that come in meanwhile change none of them.
    store.database().exec("BEGIN DEFERRED");
    try {
        seen = epochs(store);
        int64_t first = 0, last = 0;
        for (const char *kind : kReconciledKinds) {
            ReconciledKind k = reconcileKind(store, kind, date, today, keep);
            Statement s = store.database().prepare("SELECT count, total_cents, reported_at FROM reconciliation_reports WHERE date = ? AND kind = ?");
            s.bind(1, date).bind(2, kind);
            if (s.step()) {
                k.pmsCount = s.integer(0);
                if (!s.isNull(1)) k.pmsTotalCents = s.integer(1);
                k.reportedAt = s.text(2);
            }
            if (k.firstCursor != 0 && (first == 0 || k.firstCursor < first)) first = k.firstCursor;
            if (k.lastCursor > last) last = k.lastCursor;
            r.kinds.push_back(std::move(k));
        }
        r.gaps = gapsOf(store, first, last);
    } catch (...) {
        sqlite3_exec(store.database().handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    sqlite3_exec(store.database().handle(), "COMMIT", nullptr, nullptr, nullptr);
    if (keep.empty()) return r;
    // The days worked out are kept for the next question, unless a row of their kind changed since the snapshot
    // (its epoch moved). Keeping them is no part of the answer: a database that takes no write now only costs time.
    try {
        Transaction t(store.database());
        std::map<std::string, int64_t> now = epochs(store);
        for (const DayHash &d : keep) {
            if (now[d.kind] != seen[d.kind]) continue;
            store.database()
                .prepare("INSERT OR REPLACE INTO reconciliation_chain(kind, date, hash) VALUES (?, ?, ?)")
                .bind(1, d.kind)
                .bind(2, d.date)
                .bind(3, d.hash)
                .run();
        }
        t.commit();
    } catch (const DatabaseError &) {
    }
    return r;
}

Reconciliation reportPmsFigures(Store &store, const std::string &date, const std::vector<PmsFigures> &figures) {
    {
        Transaction t(store.database());
        for (const PmsFigures &f : figures) {
            Statement s = store.database().prepare(
                "INSERT INTO reconciliation_reports(date, kind, count, total_cents, reported_at) VALUES (?1, ?2, ?3, ?4, ?5) "
                "ON CONFLICT(date, kind) DO UPDATE SET count = ?3, total_cents = ?4, reported_at = ?5");
            s.bind(1, date).bind(2, f.kind).bind(3, f.count);
            if (f.totalCents) s.bind(4, *f.totalCents);
            else s.bindNull(4);
            s.bind(5, localTimeTextAt(store.wallNow())).run();
        }
        t.commit();
    }
    return reconcileDay(store, date);
}

std::string mismatchText(const Reconciliation &r) {
    std::string out;
    for (const ReconciledKind &k : r.kinds) {
        if (!k.mismatch()) continue;
        std::string line = k.kind + ": " + std::to_string(k.count) + " here, " + std::to_string(*k.pmsCount) + " in the PMS";
        if (k.count != *k.pmsCount) line += " (" + std::string(k.count > *k.pmsCount ? "+" : "") + std::to_string(k.count - *k.pmsCount) + ")";
        if (k.pmsTotalCents && *k.pmsTotalCents != k.totalCents)
            line += "; " + centsText(k.totalCents) + " here, " + centsText(*k.pmsTotalCents) + " in the PMS (" +
                    (k.totalCents > *k.pmsTotalCents ? "+" : "") + centsText(k.totalCents - *k.pmsTotalCents) + ")";
        out += (out.empty() ? "" : "; ") + line;
    }
    return out;
}

}  // namespace roomlink::host
