// Placeholder until the report and request handlers land: acknowledged messages go no further.
#include "incoming/handlers.h"

namespace roomlink {

void handleWakeUpReport(const HostCallbacks &, XmlDocument &) {}
void handleSetWakeUp(const HostCallbacks &, XmlDocument &) {}
void handleClearWakeUp(const HostCallbacks &, XmlDocument &) {}
void handleRoomStatus(const HostCallbacks &, XmlDocument &) {}
void handleGuestBillRequest(const HostCallbacks &, XmlDocument &) {}
void handleDatabaseResync(const HostCallbacks &, XmlDocument &) {}
int32_t handleGuestLocatorRequest(const HostCallbacks &, XmlDocument &) { return 0; }
void handlePhoneCharge(const HostCallbacks &, XmlDocument &, const HostDateTime &) {}

}  // namespace roomlink
