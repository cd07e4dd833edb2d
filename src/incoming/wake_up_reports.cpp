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
enum : size_t { kRoom, kWakeUpDate, kWakeUpTime, kAnswerStatus, kDate, kTime };

// The wake-up set and cleared messages share their fields and their log pattern's shape.
void postWakeUpChange(const HostCallbacks &host, const MessageFields<6> &f, const char *logPattern,
                      const char *code) {
    const HostDateTime wakeUp = exchangeDateTime(f[kWakeUpDate], f[kWakeUpTime]);
    const HostDateTime now = localDateTimeNow();
    writeLog(host, now,
             formatText(logPattern, f[kRoom].c_str(), f[kWakeUpDate].c_str(), f[kWakeUpTime].c_str(),
                        f[kDate].c_str(), f[kTime].c_str())
                 .c_str());
    host.hostPostWakeUp(host.hostContext, code, &now, &wakeUp, f[kRoom].c_str(), &wakeUp, "");
}

}  // namespace

void handleWakeUpReport(const HostCallbacks &host, XmlDocument &message) {
    MessageFields f(message, kWakeUpFields);
    if (f[kRoom].empty() || f[kAnswerStatus].empty() || f[kWakeUpDate].empty() || f[kWakeUpTime].empty()) return;
    const HostDateTime wakeUp = exchangeDateTime(f[kWakeUpDate], f[kWakeUpTime]);
    const HostDateTime now = localDateTimeNow();
    host.hostPostWakeUp(host.hostContext, "22", &now, &wakeUp, f[kRoom].c_str(), &wakeUp, f[kAnswerStatus].c_str());
}

void handleSetWakeUp(const HostCallbacks &host, XmlDocument &message) {
    MessageFields f(message, kWakeUpFields);
    if (f[kRoom].empty() || f[kWakeUpDate].empty() || f[kWakeUpTime].empty()) return;
    postWakeUpChange(host, f, "Bu\xF0" "enje za %s: %s %s %s %s", "14");
}

void handleClearWakeUp(const HostCallbacks &host, XmlDocument &message) {
    MessageFields f(message, kWakeUpFields);
    if (f[kRoom].empty()) return;
    postWakeUpChange(host, f, "Brisanje bu\xF0" "enja za %s: %s %s %s %s", "15");
}

void handleRoomStatus(const HostCallbacks &host, XmlDocument &message) {
    constexpr const char *kNames[] = {"RoomNumber", "RoomStatus"};
    MessageFields f(message, kNames);
    if (f[0].empty() || f[1].empty()) return;
    const HostDateTime now = localDateTimeNow();
    host.hostPostRoomStatus(host.hostContext, "21", &now, &now, f[0].c_str(), "0001", f[1].c_str());
}

}  // namespace roomlink
