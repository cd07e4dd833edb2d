// The handlers of the exchange's reports and requests. Each runs after the positive acknowledgement has
// gone out, with the document positioned on the message's VipMsg element.
#pragma once

#include <cstdint>

#include "roomlink/host_abi.h"
#include "xml/xml_document.h"

namespace roomlink {

void handleWakeUpReport(const HostCallbacks &host, XmlDocument &message);
void handleSetWakeUp(const HostCallbacks &host, XmlDocument &message);
void handleClearWakeUp(const HostCallbacks &host, XmlDocument &message);
void handleRoomStatus(const HostCallbacks &host, XmlDocument &message);
void handleGuestBillRequest(const HostCallbacks &host, XmlDocument &message);
void handleDatabaseResync(const HostCallbacks &host, XmlDocument &message);
// The locator report's send result.
int32_t handleGuestLocatorRequest(const HostCallbacks &host, XmlDocument &message);
// receptionTime stamps the charge's log line.
void handlePhoneCharge(const HostCallbacks &host, XmlDocument &message, const HostDateTime &receptionTime);

}  // namespace roomlink
