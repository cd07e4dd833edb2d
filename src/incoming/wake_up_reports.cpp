// Wake-up reports, wake-up calls set or cleared at the exchange, and room status codes: each becomes one
// post to the host.
#include <string>

#include "base/time_seam.h"
#include "incoming/dispatcher.h"
#include "incoming/handler_support.h"
#include "incoming/handlers.h"
#include "link/session.h"

namespace roomlink {
namespace {

constexpr const char *kWakeUpFields[] = {"RoomNumber", "WakeUpDate", "WakeUpTime", "AnswerStatus", "Date", "Time"};
// Each enumerator is the position of its name in kWakeUpFields, so a name added, removed or moved
// there must be matched here, and in the 6 that postWakeUpChange takes.
enum : size_t { kRoom, kWakeUpDate, kWakeUpTime, kAnswerStatus, kDate, kTime };

// The wake-up set and cleared messages share their fields and their log pattern's shape.
int32_t postWakeUpChange(const HostCallbacks &host, const MessageFields<6> &f, const char *logPattern,
                         const char *code) {
    const HostDateTime wakeUp = exchangeDateTime(f[kWakeUpDate], f[kWakeUpTime]);
    const HostDateTime now = localDateTimeNow();
    // The pattern must hold exactly five %s, for room, wake-up date and time, then the message's
    // own Date and Time, which go nowhere but this line. It is written before the post, so it
    // appears even when the host refuses.
    writeLog(host, now,
             formatText(logPattern, f[kRoom].c_str(), f[kWakeUpDate].c_str(), f[kWakeUpTime].c_str(),
                        f[kDate].c_str(), f[kTime].c_str())
                 .c_str());
    return host.hostPostWakeUp(host.hostContext, code, &now, &wakeUp, f[kRoom].c_str(), &wakeUp, "");
}

}  // namespace

int32_t handleWakeUpReport(const HostCallbacks &host, XmlDocument &message, const HostDateTime &) {
    MessageFields f(message, kWakeUpFields);
    // An incomplete report returns 0 without reaching the host; unlike a set or clear, a posted
    // one writes no log line here.
    if (f[kRoom].empty() || f[kAnswerStatus].empty() || f[kWakeUpDate].empty() || f[kWakeUpTime].empty()) return 0;
    const HostDateTime wakeUp = exchangeDateTime(f[kWakeUpDate], f[kWakeUpTime]);
    const HostDateTime now = localDateTimeNow();
    return host.hostPostWakeUp(host.hostContext, "22", &now, &wakeUp, f[kRoom].c_str(), &wakeUp,
                               f[kAnswerStatus].c_str());
}

int32_t handleSetWakeUp(const HostCallbacks &host, XmlDocument &message, const HostDateTime &) {
    MessageFields f(message, kWakeUpFields);
    if (f[kRoom].empty() || f[kWakeUpDate].empty() || f[kWakeUpTime].empty()) return 0;
    // The literal is split after \xF0 because a hex escape takes in every hex digit that follows,
    // and the "e" of "enje" is one.
    return postWakeUpChange(host, f, "Bu\xF0" "enje za %s: %s %s %s %s", "14");
}

int32_t handleClearWakeUp(const HostCallbacks &host, XmlDocument &message, const HostDateTime &) {
    MessageFields f(message, kWakeUpFields);
    // Only the room is required: a clear for room 101 with no date or time is still posted, where
    // a set would return 0.
    if (f[kRoom].empty()) return 0;
    return postWakeUpChange(host, f, "Brisanje bu\xF0" "enja za %s: %s %s %s %s", "15");
}

int32_t handleRoomStatus(const HostCallbacks &host, XmlDocument &message, const HostDateTime &) {
    constexpr const char *kNames[] = {"RoomNumber", "RoomStatus"};
    MessageFields f(message, kNames);
    if (f[0].empty() || f[1].empty()) return 0;
    const HostDateTime now = localDateTimeNow();
    // The one clock reading fills both time arguments, and the status text is passed on as
    // received.
    return host.hostPostRoomStatus(host.hostContext, "21", &now, &now, f[0].c_str(), "0001", f[1].c_str());
}

}  // namespace roomlink
