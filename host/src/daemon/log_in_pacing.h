// Log-in pacing: after the exchange refuses a log-in, the next attempt waits 1 s, then 2 s, doubling up to 60 s;
// an accepted log-in resets it. A wrong password would otherwise be tried as fast as the exchange refuses it.
// A request refused with "log in again" right after an accepted log-in counts as a refusal too: the pause then
// lasts until a request is answered otherwise, since an accepted log-in alone proves nothing.
#pragma once

#include <chrono>
#include <string>

namespace roomlink::host {

class LogInPacer {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::milliseconds kFirstPause{1000};
    static constexpr std::chrono::milliseconds kLongestPause{60000};

    // How long the attempt about to start must still wait.
    std::chrono::milliseconds waitBefore(TimePoint now) const;
    // The outcome of an attempt; true when it changes what the operator was last told.
    bool refused(TimePoint now, const std::string &reason);
    bool accepted();
    // A request refused with "log in again"; true when that starts a run of such refusals.
    bool logInAgain(TimePoint now);
    void requestAnswered();  // a request answered otherwise: the log-in holds

    bool refusing() const { return !reason_.empty(); }
    const std::string &reason() const { return reason_; }
    std::chrono::milliseconds pause() const { return pause_; }

private:
    std::chrono::milliseconds pause_{0};
    TimePoint notBefore_{};
    std::string reason_;
    bool sentBack_ = false;  // the last log-in was followed by "log in again"
};

}  // namespace roomlink::host
