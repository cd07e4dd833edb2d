#include "wakeups/exchange_clock.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace roomlink::host {

std::string clockAlertText(int64_t offsetSeconds) {
    int64_t minutes = (std::llabs(offsetSeconds) + 30) / 60;
    return "the exchange's clock is " + std::to_string(minutes) + (minutes == 1 ? " minute " : " minutes ") +
           (offsetSeconds < 0 ? "slow" : "fast");
}

ExchangeClock::Verdict ExchangeClock::observe(int64_t offset) {
    recent_.push_back(offset);
    while (recent_.size() > static_cast<size_t>(policy_.messages)) recent_.pop_front();
    Verdict v;
    if (recent_.size() < static_cast<size_t>(policy_.messages)) return v;
    auto beyond = [&](int64_t o) { return std::llabs(o) > policy_.toleranceSeconds; };
    auto [low, high] = std::minmax_element(recent_.begin(), recent_.end());
    // Steady: all beyond on one side, and apart by no more than the tolerance (a late burst after an outage is not).
    bool steadyOff = std::all_of(recent_.begin(), recent_.end(), beyond) && ((*low > 0) == (*high > 0)) &&
                     *high - *low <= policy_.toleranceSeconds;
    bool right = std::none_of(recent_.begin(), recent_.end(), beyond);
    if (steadyOff) {
        std::string text = clockAlertText(recent_.back());
        if (!off_ || text != shown_) {
            off_ = true;
            shown_ = text;
            v = {Verdict::kRaise, text};
        }
    } else if (right && off_) {
        off_ = false;
        shown_.clear();
        v.change = Verdict::kClear;
    }
    return v;
}

std::optional<int64_t> ExchangeClock::lastOffset() const {
    if (recent_.empty()) return std::nullopt;
    return recent_.back();
}

std::string exchangeStamp(const std::string &date, const std::string &time) {
    auto digits = [](const std::string &s, size_t n) {
        return s.size() == n && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
    };
    if (!digits(date, 8) || !digits(time, 6)) return {};
    return date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2) + " " + time.substr(0, 2) + ":" + time.substr(2, 2) + ":" +
           time.substr(4, 2);
}

}  // namespace roomlink::host
