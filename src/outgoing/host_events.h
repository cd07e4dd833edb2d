// One pending host event per call: fetched, logged, sent as its request, completed (or failed).
#pragma once

#include <cstdint>

#include "roomlink/host_abi.h"

namespace roomlink {

// -1: stop requested after the fetch (or after an unknown code); 0: no event, or an unknown code;
// otherwise the sender's result.
int32_t dispatchHostEvent(const HostCallbacks &host);

}  // namespace roomlink
