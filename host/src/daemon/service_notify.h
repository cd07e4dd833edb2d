// The daemon under systemd: readiness and watchdog notices (Type=notify), and the journal's priority prefixes.
// Outside systemd every call does nothing.
#pragma once

#include <chrono>
#include <cstdint>

#include "diagnostics.h"

namespace roomlink::host {

class ServiceNotifier {
public:
    ServiceNotifier();

    // Every step of the driver (each stop question): keeps the watchdog fed at half its interval, and until the
    // daemon is ready, extends the start time-out.
    void alive();
    // The driver starts a pass; the start of the second one means the first pass, with its log-in, is over.
    void passStarted();
    // Ready now, if not yet (Run returned within its first pass).
    void ready();
    void stopping();

    bool watchdogEnabled() const { return watchdog_.count() > 0; }

private:
    std::chrono::microseconds watchdog_{0};
    std::chrono::steady_clock::time_point lastPing_{};
    int passes_ = 0;
    bool ready_ = false;
};

}  // namespace roomlink::host
