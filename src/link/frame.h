// Frame reception: STX, two bytes the driver does not interpret, the message text, ETX.
#pragma once

#include <cstdint>
#include <string>

#include "roomlink/host_abi.h"

namespace roomlink {

// The longest message text read whole; the bytes of a longer frame are skipped up to its ETX.
constexpr size_t kMaxFrameText = 1024 * 1024;

// 0: a frame whose text holds a top-level VipMsg element is in text; 1: no byte came, or the frame was no
// message; -1: the host reported the link lost.
int32_t receiveFrame(const HostCallbacks &host, std::string &text);

}  // namespace roomlink
