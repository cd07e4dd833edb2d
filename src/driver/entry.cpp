// The library's only export. Loading needs no registration with any framework and keeps no state beyond the
// zero-initialised driver-wide values, so there is no load or unload hook.
#include "driver/main_loop.h"
#include "roomlink/host_abi.h"

extern "C" ROOMLINK_EXPORT int32_t Run(const HostCallbacks *callbacks) {
    if (callbacks == nullptr) return 0;
    return roomlink::runMainLoop(*callbacks);
}
