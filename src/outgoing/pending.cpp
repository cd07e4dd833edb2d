// Placeholder until the host event dispatcher lands: no event is ever taken up.
#include "outgoing/host_events.h"

namespace roomlink {

int32_t dispatchHostEvent(const HostCallbacks &) { return 0; }

}  // namespace roomlink
