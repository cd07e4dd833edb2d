#include "daemon/log_in_pacing.h"

#include <algorithm>

namespace roomlink::host {

std::chrono::milliseconds LogInPacer::waitBefore(TimePoint now) const {
    if (now >= notBefore_) return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(notBefore_ - now);
}

bool LogInPacer::refused(TimePoint now, const std::string &reason) {
    pause_ = pause_.count() == 0 ? kFirstPause : std::min(pause_ * 2, kLongestPause);
    notBefore_ = now + pause_;
    bool changed = reason != reason_;
    reason_ = reason.empty() ? std::string("refused") : reason;
    return changed;
}

bool LogInPacer::accepted() {
    bool changed = refusing();
    pause_ = std::chrono::milliseconds(0);
    notBefore_ = TimePoint{};
    reason_.clear();
    return changed;
}

}  // namespace roomlink::host
