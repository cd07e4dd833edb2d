// Messages the exchange sends on its own: each is answered and handed to its handler; requests are answered
// first, postings once the host has taken them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "roomlink/host_abi.h"
#include "xml/xml_document.h"

namespace roomlink {

// 0 for most commands; the send result of the acknowledgement for VIPLinkStatus and for an unsupported
// command; the locator report's result for VIPGuestLocatorRequest.
int32_t dispatchIncomingMessage(const HostCallbacks &host, std::string text);
// The same for a message already parsed, with the cursor on its VipMsg element (as receiveFrame leaves it).
int32_t dispatchIncomingMessage(const HostCallbacks &host, XmlDocument &doc);

// Reads the VipData fields of a message positioned on its VipMsg element: values[i] receives the value of
// the last field whose name equals names[i] without regard to letter case; unlisted fields are passed over.
void readFields(XmlDocument &doc, const char *const *names, size_t count, std::string *values);

// A date YYYYMMDD and a time HHMMSS from the exchange as one date-time (invalid when no real moment).
HostDateTime exchangeDateTime(std::string_view date, std::string_view time);

}  // namespace roomlink
