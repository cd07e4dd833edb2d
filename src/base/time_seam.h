// The driver's one window on time: a monotonic millisecond clock, the local date and time, and a blocking
// sleep. Real by default; tests install a fake so that time passes only when they say so.
#pragma once

#include <cstdint>

#include "roomlink/host_abi.h"

namespace roomlink {

struct LocalTime {
    int32_t year = 0;
    int32_t month = 0;
    int32_t day = 0;
    int32_t hour = 0;
    int32_t minute = 0;
    int32_t second = 0;
};

struct TimeSeam {
    void *context = nullptr;
    int64_t (*monotonicMs)(void *context) = nullptr;
    LocalTime (*localNow)(void *context) = nullptr;
    void (*sleepMs)(void *context, int32_t milliseconds) = nullptr;
};

// Installs a replacement for the real clock; nullptr restores the real one. Not for use while Run runs.
void installTimeSeam(const TimeSeam *seam);

int64_t clockMs();
LocalTime localNow();
void sleepMs(int32_t milliseconds);

#ifndef _WIN32
// The real clock's conversion of a second of the system clock to local time, which keeps the last second it
// converted (one per thread in the real clock). Exposed for tests.
struct LastLocalSecond {
    bool held = false;
    int64_t second = 0;
    LocalTime local;
};
LocalTime localTimeOf(int64_t second, LastLocalSecond &last);
#endif

// The local date and time now as the host's date-time form.
HostDateTime localDateTimeNow();
HostDateTime toDateTime(const LocalTime &time);

}  // namespace roomlink
