// The night audit's numbers: per local day and kind of posting, the count and sum, the first and last cursor and a
// hash chain over the rows in cursor order; the cursors the store lost; and the count and sum that the PMS reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/store.h"

namespace roomlink::host {

inline constexpr const char *kReconciledKinds[] = {"charge", "wakeup", "room_status"};

struct ReconciledKind {
    std::string kind;
    int64_t count = 0;
    int64_t totalCents = 0;     // charges: the sum of the costs held as numbers
    int64_t withoutAmount = 0;  // charges whose cost was no number (counted, not summed)
    int64_t firstCursor = 0, lastCursor = 0;  // 0: none that day
    std::string hash, previousHash;  // SHA-256, hex; the previous one is the last earlier day's (64 zeros for none)
    // What the PMS reported for the day, when it did.
    std::optional<int64_t> pmsCount, pmsTotalCents;
    std::string reportedAt;
    bool mismatch() const;
};

// Cursors in the day's span that name no posting the store holds: from..to, both included.
struct CursorGap {
    int64_t from = 0, to = 0;
    std::string reason;  // "no posting" (the feed's row is gone) or "no record" (the posting's charge/report is gone)
};

struct Reconciliation {
    std::string date;
    std::vector<ReconciledKind> kinds;  // in the order of kReconciledKinds
    std::vector<CursorGap> gaps;
};

// The day's reconciliation; the chain runs over every earlier day, so a row deleted on any day shows.
Reconciliation reconcileDay(Store &store, const std::string &date);

// The PMS's figures for the day (a kind left out keeps what it reported before); the reconciliation afterwards.
struct PmsFigures {
    std::string kind;
    int64_t count = 0;
    std::optional<int64_t> totalCents;
};
Reconciliation reportPmsFigures(Store &store, const std::string &date, const std::vector<PmsFigures> &figures);

// The differences a person reads ("charge: 11 here, 10 in the PMS; 150.00 here, 148.20 there"); empty: none.
std::string mismatchText(const Reconciliation &r);
std::string centsText(int64_t cents);  // "148.20", "-0.05"

}  // namespace roomlink::host
