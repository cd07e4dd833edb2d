#include "base/time_seam.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <ctime>
#endif

namespace roomlink {
namespace {

#ifdef _WIN32

// The performance counter runs on while the host's read blocks and never steps back with the wall clock, and
// it resolves well under a millisecond: the tick count moves in steps of 10 to 16 ms, so the poll interval and
// the time-outs measured on it came up to a step early. The counter is split into whole seconds and the rest
// before scaling, so that no product overflows however long the machine has been up.
int64_t realMonotonicMs(void *) {
    LARGE_INTEGER counter{};
    LARGE_INTEGER frequency{};
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    const int64_t perSecond = frequency.QuadPart > 0 ? frequency.QuadPart : 1;
    const int64_t seconds = counter.QuadPart / perSecond;
    const int64_t rest = counter.QuadPart % perSecond;
    return seconds * 1000 + rest * 1000 / perSecond;
}

LocalTime realLocalNow(void *) {
    SYSTEMTIME local{};
    GetLocalTime(&local);
    return LocalTime{local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond};
}

void realSleepMs(void *, int32_t milliseconds) { Sleep(milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 0); }

#else

// The process's processor-time clock would never advance while the host's read blocks, so the link's
// time limits run on the monotonic clock. Its coarse form is read from memory without the counter (a few ns
// instead of some twenty a call here) and runs a few milliseconds behind, which limits of seconds allow.
int64_t realMonotonicMs(void *) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

LocalTime realLocalNow(void *) {
    thread_local LastLocalSecond last;
    return localTimeOf(static_cast<int64_t>(time(nullptr)), last);
}

void realSleepMs(void *, int32_t milliseconds) {
    timespec rest{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&rest, &rest) != 0) {
    }
}

#endif

}  // namespace

#ifndef _WIN32
// A conversion by localtime_r looks the zone's rules up every time (some 600 instructions here), and a
// message takes several readings within one second. The last second converted is kept, and a reading in that
// same second takes its answer: the same answer the conversion gives. A reading in any other second converts
// afresh, so a step of the clock or a change of zone is seen from the next second on.
LocalTime localTimeOf(int64_t second, LastLocalSecond &last) {
    if (last.held && last.second == second) return last.local;
    const auto now = static_cast<time_t>(second);
    tm local{};
    localtime_r(&now, &local);
    last.local = LocalTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                           local.tm_hour,        local.tm_min,     local.tm_sec};
    last.second = second;
    last.held = true;
    return last.local;
}
#endif

namespace {

const TimeSeam kRealSeam{nullptr, realMonotonicMs, realLocalNow, realSleepMs};
const TimeSeam *activeSeam = &kRealSeam;

}  // namespace

void installTimeSeam(const TimeSeam *seam) { activeSeam = seam != nullptr ? seam : &kRealSeam; }

int64_t clockMs() { return activeSeam->monotonicMs(activeSeam->context); }
LocalTime localNow() { return activeSeam->localNow(activeSeam->context); }
void sleepMs(int32_t milliseconds) { activeSeam->sleepMs(activeSeam->context, milliseconds); }

HostDateTime toDateTime(const LocalTime &t) {
    return rlDateTimeFromParts(t.year, t.month, t.day, t.hour, t.minute, t.second);
}

HostDateTime localDateTimeNow() { return toDateTime(localNow()); }

}  // namespace roomlink
