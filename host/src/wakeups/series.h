// Recurring wake-up calls: one series of orders, every day of a stay (until a date, or until check-out) or on a
// list of dates, at one local time that it keeps across the change of summer time. The exchange holds one call per
// room, so the series orders one day at a time: the next once the day's call (with its follow-ups) is over. It is
// changed or cancelled as one; check-out ends it; a room move carries it to the new room.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "store/store.h"

namespace roomlink::host {

struct WakeUpSeries {
    int64_t id = 0;
    std::string room;
    int64_t guestId = 0;
    std::string localTime;  // "HH:MM:SS"
    // "daily:FROM" or "daily:FROM:UNTIL" (dates "YYYY-MM-DD"), else the dates comma-separated, in order
    std::string dates;
    std::string state;  // active, cancelled, ended
};

std::optional<WakeUpSeries> wakeUpSeries(Store &store, int64_t id);

// The series' first date on or after the given one ("" when none is left).
std::string seriesDateFrom(const WakeUpSeries &series, const std::string &date);

// Stores the series and queues the order of its first call still to come (order: the call's other fields, such as
// its follow-up policy and the fabric's command); the order's event id, 0 when no date is left. A time that the start of summer time skips
// on one of its days rings that day at the first valid minute after the gap.
int64_t createSeries(Store &store, WakeUpSeries series, const Event &order);

// The daemon's pass (each minute): a series whose day's call is over gets the next day's order. How many queued.
int advanceSeries(Store &store);

// The series at a new local time ("HH:MM:SS"): its call still to come is ordered again at once. The event queued, or 0.
// commandId: the fabric's command that changes it, kept with the order (a repeat of the command is then no change).
int64_t changeSeries(Store &store, int64_t id, const std::string &localTime, const std::string &commandId = {});
// Cancelled as one: the call the exchange holds for it is cleared. The "65" queued, or 0 when it held none.
int64_t cancelSeries(Store &store, int64_t id, const std::string &why = "cancelled");
// Check-out: the guest's series end, each with its call cleared.
void endSeriesOfGuest(Store &store, const std::string &room, int64_t guestId);
// A room move: the guest's series follow to the new room; a call still to come is cleared for the old room and
// ordered for the new. The move's own event is queued first, so the exchange learns of the move before the call.
void moveSeries(Store &store, int64_t guestId, const std::string &oldRoom, const std::string &newRoom);

}  // namespace roomlink::host
