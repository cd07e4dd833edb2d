#include "daemon/log_in_pacing.h"

#include <algorithm>

namespace roomlink::host {

std::chrono::milliseconds LogInPacer::waitBefore(TimePoint now) const {
    if (now >= notBefore_) return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(notBefore_ - now);
}

namespace {
std::chrono::milliseconds longer(std::chrono::milliseconds pause) {
    return pause.count() == 0 ? LogInPacer::kFirstPause : std::min(pause * 2, LogInPacer::kLongestPause);
}
}  // namespace

bool LogInPacer::refused(TimePoint now, const std::string &reason) {
    pause_ = longer(pause_);
    notBefore_ = now + pause_;
    bool changed = reason != reason_;
    reason_ = reason.empty() ? std::string("refused") : reason;
    return changed;
}

bool LogInPacer::accepted() {
    bool changed = refusing();
    if (!sentBack_) {
        pause_ = std::chrono::milliseconds(0);
        notBefore_ = TimePoint{};
    }
    reason_.clear();
    return changed;
}

bool LogInPacer::logInAgain(TimePoint now) {
    bool starts = !sentBack_;
    sentBack_ = true;
    pause_ = longer(pause_);
    notBefore_ = now + pause_;
    return starts;
}

void LogInPacer::requestAnswered() {
    sentBack_ = false;
    if (refusing()) return;  // a refused log-in's pause ends with an accepted one
    pause_ = std::chrono::milliseconds(0);
    notBefore_ = TimePoint{};
}

}  // namespace roomlink::host
