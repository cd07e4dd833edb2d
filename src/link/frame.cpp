#include "link/frame.h"

#include "base/time_seam.h"
#include "link/session.h"
#include "xml/xml_document.h"

namespace roomlink {
namespace {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr int32_t kHostLinkLost = -99;

}  // namespace

int32_t receiveFrame(const HostCallbacks &host, std::string &text) {
    XmlDocument doc;
    return receiveFrame(host, text, doc);
}

int32_t receiveFrame(const HostCallbacks &host, std::string &text, XmlDocument &doc) {
    text.clear();
    bool inFrame = false;
    size_t bytesRead = 0;
    uint8_t byte = 0;
    // The text is gathered in a local block and appended a block at a time: the host's call may write any
    // memory, so a byte appended to the string itself would reload the string's fields after every call.
    char block[256];
    size_t blockUsed = 0;
    size_t kept = 0;  // text bytes taken, at most kMaxFrameText
    auto flush = [&]() {
        text.append(block, blockUsed);
        blockUsed = 0;
    };
    auto readOne = [&]() -> int32_t {
        if (bytesRead == kMaxFrameBytes) {
            // The frame under way is longer than any message: it is dropped, once, and the rest of it is
            // passed over by the next calls as bytes outside a frame.
            if (inFrame) writeLog(host, localDateTimeNow(), "Odba\xE8" "ena je preduga\xE8" "ka poruka");
            return 1;
        }
        ++bytesRead;
        int32_t result = host.hostReadByte(host.hostContext, &byte);
        if (result == 0) return 0;
        return result == kHostLinkLost ? -1 : 1;
    };
    for (;;) {
        if (int32_t r = readOne(); r != 0) {
            flush();
            return r;
        }
        if (byte == kStx) {
            // The two bytes after STX carry nothing the driver uses; an STX inside a frame is dropped with them.
            for (int skip = 0; skip < 2; ++skip) {
                if (int32_t r = readOne(); r != 0) {
                    flush();
                    return r;
                }
            }
            inFrame = true;
            continue;
        }
        if (!inFrame) continue;
        if (byte == kEtx) break;
        if (kept < kMaxFrameText) {
            ++kept;
            block[blockUsed++] = static_cast<char>(byte);
            if (blockUsed == sizeof block) flush();
        }
    }
    flush();
    setDocument(doc, std::string_view(text));
    return findElement(doc, "VipMsg") ? 0 : 1;
}

}  // namespace roomlink
