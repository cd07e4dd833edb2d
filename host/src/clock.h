// Local date-times as the store keeps them ("YYYY-MM-DD HH:MM:SS", sortable as text) and as the driver takes them.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "roomlink/host_abi.h"

namespace roomlink::host {

std::string localTimeText(int offsetSeconds = 0);   // now, or that many seconds from now
std::string localTimeTextAt(time_t at);
std::string dateTimeText(const HostDateTime &value);  // empty for an invalid value
std::optional<HostDateTime> parseDateTime(std::string_view text);  // "YYYY-MM-DD HH:MM[:SS]"
HostDateTime localNow();

// The monotonic clock and the pause of the host's own waits (log-in pacing, log retention, the queue's retry
// delays), and the wall clock of the texts that a person reads; replaced in tests so that a minute of waiting costs
// no wall time and the wall clock can be stepped.
struct SteadyTime {
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    std::function<time_t()> wall = [] { return time(nullptr); };
};

}  // namespace roomlink::host
