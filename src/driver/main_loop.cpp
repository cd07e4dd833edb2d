#include "driver/main_loop.h"

namespace roomlink {

int32_t runMainLoop(const HostCallbacks &) { return 0; }

}  // namespace roomlink
