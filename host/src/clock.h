// Local date-times as the store keeps them ("YYYY-MM-DD HH:MM:SS", sortable as text) and as the driver takes them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "roomlink/host_abi.h"

namespace roomlink::host {

std::string localTimeText(int offsetSeconds = 0);   // now, or that many seconds from now
std::string dateTimeText(const HostDateTime &value);  // empty for an invalid value
std::optional<HostDateTime> parseDateTime(std::string_view text);  // "YYYY-MM-DD HH:MM[:SS]"
HostDateTime localNow();

}  // namespace roomlink::host
