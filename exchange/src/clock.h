// Time for the simulator: a monotonic clock that tests replace, and the simulated calendar that wake-up
// orders and postings run on (a start moment and a speed factor over the monotonic clock).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace roomlink::exchange {

class Clock {
public:
    virtual ~Clock() = default;
    virtual int64_t nowUs() const = 0;
    int64_t nowMs() const { return nowUs() / 1000; }
};

class SteadyClock final : public Clock {
public:
    int64_t nowUs() const override;
};

// Moves only when told to.
class ManualClock final : public Clock {
public:
    int64_t nowUs() const override { return us_; }
    void advanceMs(int64_t ms) { us_ += ms * 1000; }

private:
    int64_t us_ = 1'000'000;
};

// A calendar moment without time zone, as the exchange shows it.
struct CivilTime {
    int year = 2000, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// Seconds since 1970-01-01 00:00 of the same (zone-less) calendar, and back.
int64_t civilToSeconds(const CivilTime &t);
CivilTime secondsToCivil(int64_t seconds);
bool validCivil(const CivilTime &t);

// "YYYY-MM-DD HH:MM:SS".
std::optional<CivilTime> parseCivil(std::string_view text);
// The exchange's forms: "YYYYMMDD" and "HHMMSS".
std::optional<CivilTime> parseExchangeDateTime(std::string_view date, std::string_view time);
std::string exchangeDate(const CivilTime &t);
std::string exchangeTime(const CivilTime &t);
std::string formatCivil(const CivilTime &t);

// The local wall clock now, for the default start of the calendar.
CivilTime localCivilNow();

class SimulatedCalendar {
public:
    // summerTime: the calendar is the local time of the process's zone (TZ), which jumps at the changes of summer
    // time; without, it runs on evenly from its start.
    SimulatedCalendar(const Clock &clock, CivilTime start, double speed, bool summerTime = false);
    int64_t nowSeconds() const;
    CivilTime now() const { return secondsToCivil(nowSeconds()); }
    // Real milliseconds until the calendar reaches the moment (0 when it has).
    int64_t realMsUntil(int64_t calendarSeconds) const;
    double speed() const { return speed_; }

private:
    const Clock &clock_;
    bool summerTime_;
    int64_t startSeconds_;  // with summerTime: the start as a moment of the system clock
    int64_t originUs_;
    double speed_;
};

}  // namespace roomlink::exchange
