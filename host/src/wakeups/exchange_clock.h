// The exchange rings wake-up calls by its own clock: the date and time that its messages carry are held against
// the host's clock, and a difference beyond the tolerance, steady over several messages in a row, is an alert
// ("clock") until as many messages in a row show the clock right again.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <optional>
#include <string>

namespace roomlink::host {

struct ClockPolicy {
    int toleranceSeconds = 120;
    int messages = 3;  // in a row, both to raise and to clear
};

class ExchangeClock {
public:
    explicit ExchangeClock(ClockPolicy policy = {}) : policy_(policy) {}

    struct Verdict {
        enum Change { kNone, kRaise, kClear } change = kNone;  // kRaise also when the alert's text changes
        std::string text;
    };
    // offsetSeconds: the exchange's reading minus the host's at the message's arrival.
    Verdict observe(int64_t offsetSeconds);
    bool off() const { return off_; }
    std::optional<int64_t> lastOffset() const;

private:
    ClockPolicy policy_;
    std::deque<int64_t> recent_;
    bool off_ = false;
    std::string shown_;
};

// "the exchange's clock is 10 minutes slow" (behind the host's), "... 3 minutes fast".
std::string clockAlertText(int64_t offsetSeconds);

// The exchange's Date ("YYYYMMDD") and Time ("HHMMSS") as the hotel's local time "YYYY-MM-DD HH:MM:SS"; empty when
// they are no date and time.
std::string exchangeStamp(const std::string &date, const std::string &time);

}  // namespace roomlink::host
