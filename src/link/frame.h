// Frame reception: STX, two bytes the driver does not interpret, the message text, ETX.
#pragma once

#include <cstdint>
#include <string>

#include "roomlink/host_abi.h"
#include "xml/xml_document.h"

namespace roomlink {

// The longest message text read whole.
constexpr size_t kMaxFrameText = 1024 * 1024;
// The most bytes one call reads: the longest frame (STX, two bytes, the text, ETX). A call that has read
// them without completing a frame gives up with "no message", so that a peer sending without end cannot
// hold the driver; the rest of a longer frame is dropped by the next calls, which start outside a frame.
constexpr size_t kMaxFrameBytes = kMaxFrameText + 4;

// 0: a frame whose text holds a top-level VipMsg element is in text; 1: no byte came, the frame was no
// message, or the call read kMaxFrameBytes without completing a frame; -1: the host reported the link lost.
int32_t receiveFrame(const HostCallbacks &host, std::string &text);
// The same, with the text parsed into doc: after 0 the cursor stands on the VipMsg element, so the caller
// reads the message without parsing it again.
int32_t receiveFrame(const HostCallbacks &host, std::string &text, XmlDocument &doc);
// The same, the text gathered straight into the document's own copy, which keeps its room from message to
// message: no copy of the text and, once the copy has grown, no allocation. After a result other than 0 the
// document holds no VipMsg element: it is empty, or it holds the frame that was no message.
int32_t receiveFrame(const HostCallbacks &host, XmlDocument &doc);

}  // namespace roomlink
