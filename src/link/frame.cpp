#include "link/frame.h"

#include <algorithm>

#include "base/time_seam.h"
#include "link/session.h"
#include "xml/xml_document.h"

namespace roomlink {
namespace {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr int32_t kHostLinkLost = -99;

// 0: a whole frame's text is in text; otherwise receiveFrame's result.
[[gnu::always_inline]] inline int32_t gatherFrame(const HostCallbacks &host, std::string &text) {
    text.clear();
    // The host's operation and context are held here: its call may write any memory, so read through the
    // record they would be fetched again for every byte. For the same reason the text is gathered in a local
    // block and appended to the string a block at a time.
    const HostReadByteFn readByte = host.hostReadByte;
    void *const context = host.hostContext;
    // Outside a frame this is the slice of noise the call may still pass over; from a frame's STX on, what is
    // left of that frame's own bound, however much came before it.
    size_t readsLeft = kMaxFrameBytes;
    bool inFrame = false;
    uint8_t byte = 0;
    char block[256];
    size_t blockUsed = 0;
    size_t flushed = 0;  // text bytes appended so far; with blockUsed at most kMaxFrameText
    // 0 with a byte; otherwise the call's result, the block appended first.
    auto next = [&]() -> int32_t {
        int32_t result;
        if (readsLeft == 0) {
            // The frame under way is longer than any message: it is dropped, once, and the rest of it is
            // passed over by the next calls as bytes outside a frame.
            if (inFrame) writeLog(host, localDateTimeNow(), "Odba\xE8" "ena je preduga\xE8" "ka poruka");
            result = 1;
        } else {
            --readsLeft;
            result = readByte(context, &byte);
            if (result == 0) return 0;
            result = result == kHostLinkLost ? -1 : 1;
        }
        text.append(block, blockUsed);
        return result;
    };
    bool haveByte = false;  // a byte taken by the run below waits for the general steps
    for (;;) {
        // Inside a frame, plain bytes go straight into the block, with no other test per byte, until a
        // control byte, a failed read, the block's or the text's room or the read bound ends the run.
        const size_t limit =
            inFrame ? std::min({sizeof block - blockUsed, kMaxFrameText - flushed - blockUsed, readsLeft}) : 0;
        if (limit != 0) {
            char *const first = block + blockUsed;
            char *at = first;
            char *const end = at + limit;
            int32_t result = 0;
            while (at != end) {
                result = readByte(context, &byte);
                // STX and ETX are the two bytes just above 1: one unsigned comparison tests for both.
                if (result != 0 || static_cast<uint8_t>(byte - kStx) <= kEtx - kStx) break;
                *at++ = static_cast<char>(byte);
            }
            // Every byte stored was read, and so was the one that ended the run early.
            readsLeft -= static_cast<size_t>(at - first) + (at != end ? 1 : 0);
            blockUsed = static_cast<size_t>(at - block);
            if (result != 0) {
                text.append(block, blockUsed);
                return result == kHostLinkLost ? -1 : 1;
            }
            if (blockUsed == sizeof block) {
                text.append(block, blockUsed);
                flushed += blockUsed;
                blockUsed = 0;
            }
            if (at == end) continue;
            haveByte = true;
        }
        if (!haveByte) {
            if (int32_t r = next(); r != 0) return r;
        }
        haveByte = false;
        if (byte == kStx) {
            if (!inFrame) readsLeft = kMaxFrameBytes - 1;
            // The two bytes after STX carry nothing the driver uses; an STX inside a frame is dropped with them.
            for (int skip = 0; skip < 2; ++skip)
                if (int32_t r = next(); r != 0) return r;
            inFrame = true;
            continue;
        }
        if (!inFrame) continue;
        if (byte == kEtx) break;
        if (flushed + blockUsed < kMaxFrameText) {
            block[blockUsed++] = static_cast<char>(byte);
            if (blockUsed == sizeof block) {
                text.append(block, blockUsed);
                flushed += blockUsed;
                blockUsed = 0;
            }
        }
    }
    text.append(block, blockUsed);
    return 0;
}

}  // namespace

int32_t receiveFrame(const HostCallbacks &host, std::string &text) {
    XmlDocument doc;
    return receiveFrame(host, text, doc);
}

int32_t receiveFrame(const HostCallbacks &host, std::string &text, XmlDocument &doc) {
    if (int32_t r = gatherFrame(host, text); r != 0) return r;
    setDocument(doc, std::string_view(text));
    return findElement(doc, "VipMsg") ? 0 : 1;
}

int32_t receiveFrame(const HostCallbacks &host, XmlDocument &doc) {
    if (int32_t r = gatherFrame(host, doc.text); r != 0) {
        // The text no longer matches the last parse: the document is left empty rather than stale.
        doc.text.clear();
        parseOwnText(doc);
        return r;
    }
    parseOwnText(doc);
    return findElement(doc, "VipMsg") ? 0 : 1;
}

}  // namespace roomlink
