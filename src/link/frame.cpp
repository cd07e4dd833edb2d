#include "link/frame.h"

#include "xml/xml_document.h"

namespace roomlink {
namespace {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr int32_t kHostLinkLost = -99;

}  // namespace

int32_t receiveFrame(const HostCallbacks &host, std::string &text) {
    text.clear();
    bool inFrame = false;
    bool overlong = false;
    uint8_t byte = 0;
    auto readOne = [&]() -> int32_t {
        int32_t result = host.hostReadByte(host.hostContext, &byte);
        if (result == 0) return 0;
        return result == kHostLinkLost ? -1 : 1;
    };
    for (;;) {
        if (int32_t r = readOne(); r != 0) return r;
        if (byte == kStx) {
            // The two bytes after STX carry nothing the driver uses; an STX inside a frame is dropped with them.
            for (int skip = 0; skip < 2; ++skip)
                if (int32_t r = readOne(); r != 0) return r;
            inFrame = true;
            continue;
        }
        if (!inFrame) continue;
        if (byte == kEtx) break;
        if (text.size() < kMaxFrameText) {
            text.push_back(static_cast<char>(byte));
        } else {
            // A peer must not make the driver grow a text without end: the rest of this frame is skipped.
            overlong = true;
        }
    }
    if (overlong) return 1;
    XmlDocument doc;
    setDocument(doc, std::string_view(text));
    return findElement(doc, "VipMsg") ? 0 : 1;
}

}  // namespace roomlink
