// The handlers of the exchange's reports and requests, each with the document positioned on the message's
// VipMsg element. The requests run after the positive acknowledgement has gone out; the postings run first
// and return what the host's post operation returned (0 when nothing was posted), which decides the answer.
#pragma once

#include <cstdint>

#include "roomlink/host_abi.h"
#include "xml/xml_document.h"

namespace roomlink {

// Postings: the host's result, negative when it did not store the posting. receptionTime stamps the
// charge's log line.
int32_t handleWakeUpReport(const HostCallbacks &host, XmlDocument &message, const HostDateTime &receptionTime);
int32_t handleSetWakeUp(const HostCallbacks &host, XmlDocument &message, const HostDateTime &receptionTime);
int32_t handleClearWakeUp(const HostCallbacks &host, XmlDocument &message, const HostDateTime &receptionTime);
int32_t handleRoomStatus(const HostCallbacks &host, XmlDocument &message, const HostDateTime &receptionTime);
int32_t handlePhoneCharge(const HostCallbacks &host, XmlDocument &message, const HostDateTime &receptionTime);

void handleGuestBillRequest(const HostCallbacks &host, XmlDocument &message);
void handleDatabaseResync(const HostCallbacks &host, XmlDocument &message);
// The locator report's send result.
int32_t handleGuestLocatorRequest(const HostCallbacks &host, XmlDocument &message);

}  // namespace roomlink
