// Frame reception: STX, two bytes the driver does not interpret, the message text, ETX.
#pragma once

#include <cstdint>
#include <string>

#include "roomlink/host_abi.h"
#include "xml/xml_document.h"

namespace roomlink {

// The longest message text read whole.
constexpr size_t kMaxFrameText = 1024 * 1024;
// The longest frame (STX, two bytes, the text, ETX). Each frame's bound counts from its own STX, so a frame
// within it is read whole whatever came before it. A frame that reaches it without its ETX is dropped (logged
// once) and the call gives up with "no message"; the next calls pass over its rest as bytes outside a frame.
// Bytes outside a frame are passed over in slices of the same size, a slice per call, so that one call reads
// at most two bounds' worth and a peer sending without end cannot hold the driver.
constexpr size_t kMaxFrameBytes = kMaxFrameText + 4;

// 0: a frame whose text holds a top-level VipMsg element is in text; 1: no byte came, the frame was no
// message, or the call reached a bound (a slice of noise, or a frame's own) without completing a frame;
// -1: the host reported the link lost.
int32_t receiveFrame(const HostCallbacks &host, std::string &text);
// The same, with the text parsed into doc: after 0 the cursor stands on the VipMsg element, so the caller
// reads the message without parsing it again.
int32_t receiveFrame(const HostCallbacks &host, std::string &text, XmlDocument &doc);
// The same, the text gathered straight into the document's own copy, which keeps its room from message to
// message: no copy of the text and, once the copy has grown, no allocation. After a result other than 0 the
// document holds no VipMsg element: it is empty, or it holds the frame that was no message.
int32_t receiveFrame(const HostCallbacks &host, XmlDocument &doc);

}  // namespace roomlink
