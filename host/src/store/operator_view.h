// What the operator's page reads and changes of the queue, and a day's postings summed by the database: the
// functions the API's queue and summary routes are built on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/store.h"

namespace roomlink::host {

// A finished event that a person has seen to keeps its state and verdict; its confirmation starts with this mark.
inline constexpr const char *kDismissedMark = "dismissed by the operator";

bool isDismissed(const Event &e);

struct QueueView {
    std::vector<Event> waiting;    // pending or in flight, oldest first
    std::vector<Event> failed;     // rejected, failed or unconfirmed and not dismissed, newest first
    std::vector<Event> confirmed;  // done, newest first
    int64_t waitingCount = 0, failedCount = 0;  // all of them, beyond the lists' limits too
};
QueueView readQueueView(Store &store, int64_t limit, int64_t confirmedLimit);

enum class EventChange { kChanged, kUnknown, kNotAllowed };
// Queues a finished event again (its attempts start over); pending and in-flight ones are not finished.
EventChange retryEvent(Store &store, int64_t id);
// Marks a rejected, failed or unconfirmed event as seen to; one dismissed before stays as it is (kChanged).
EventChange dismissEvent(Store &store, int64_t id);

// The postings recorded on one day ("YYYY-MM-DD"), read in one snapshot together with the feed's last cursor, so
// that a reader adds only what it gets past that cursor.
struct DayTotals {
    int64_t cursor = 0;
    int64_t charges = 0, chargesWithoutAmount = 0, totalCents = 0;
    int64_t wakeUps = 0, roomStatuses = 0;
};
DayTotals readDayTotals(Store &store, const std::string &date);

}  // namespace roomlink::host
