// The body of Run: link state, log-in, the link-status poll, one host event and one received message per
// pass, until the host asks to stop or a poll goes unanswered; then the log-out.
#pragma once

#include <cstdint>

#include "roomlink/host_abi.h"

namespace roomlink {

int32_t runMainLoop(const HostCallbacks &host);

}  // namespace roomlink
