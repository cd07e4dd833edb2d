// The hotel's time zone, an IANA name read from the system's tzdata (through CCTZ), never the process's TZ: the
// local date-times of the store, of wake-up calls and of the exchange's clock are the hotel's, and a local time
// that the change of summer time skips or repeats is told apart rather than guessed.
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>

namespace roomlink::host {

class TimeZone {
public:
    // The zone of that IANA name (empty: the machine's own); none, with why, when tzdata has no such zone.
    static std::optional<TimeZone> named(const std::string &name, std::string &why);
    const std::string &name() const { return name_; }

    std::string localText(time_t at) const;  // "YYYY-MM-DD HH:MM:SS"

    // A local date-time ("YYYY-MM-DD HH:MM[:SS]") as the zone has it that day.
    struct Local {
        enum Kind { kUnique, kSkipped, kRepeated } kind = kUnique;
        time_t at = 0;     // unique: its moment; repeated: the first of the two; skipped: the first valid moment after
        time_t later = 0;  // repeated: the second of the two; else as at
        std::string firstValid;  // skipped: the local text of the first valid minute after the gap (the change's moment)
    };
    std::optional<Local> resolve(const std::string &localText) const;  // none: no date-time of that form

    // Why a skipped local time does not exist, for a refusal: "2027-03-28 02:30 does not exist in Europe/Zagreb ...".
    std::string skippedReason(const std::string &localText, const Local &local) const;

private:
    struct Impl;
    std::shared_ptr<const Impl> impl_;
    std::string name_;
};

// The hotel's zone for every local text of the host: set once at start, before any other thread runs (the
// setting time_zone); until then the machine's.
bool setHotelZone(const std::string &name, std::string &why);
const TimeZone &hotelZone();

}  // namespace roomlink::host
