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

// Reads plain bytes of a frame into [at, end): the host stores each byte straight into its place, and one
// comparison per byte lets every byte above ETX through; the rest (STX, ETX and the rare 0 and 1) end the
// run for the general steps. Eight reads go between two tests for the run's end. False when the run filled
// its room; true when a read ended it early: then result is that read's, and with 0 its byte is at *at.
[[gnu::always_inline]] inline bool readPlainRun(HostReadByteFn readByte, void *context, uint8_t *&at,
                                                uint8_t *const end, int32_t &result) {
    auto plain = [&](uint8_t *slot) {
        const int32_t r = readByte(context, slot);
        if (r != 0) [[unlikely]] {
            result = r;
            return false;
        }
        return *slot > kEtx;
    };
    while (end - at >= 8) {
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k)
            if (!plain(at + k)) return at += k, true;
        at += 8;
    }
    for (; at != end; ++at)
        if (!plain(at)) return true;
    return false;
}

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
    // Zeroed so that a host that reports a byte without storing it leaves a known value, as `byte` does.
    uint8_t block[256] = {};
    size_t blockUsed = 0;
    size_t flushed = 0;  // text bytes appended so far; with blockUsed at most kMaxFrameText
    auto appendBlock = [&] { text.append(reinterpret_cast<const char *>(block), blockUsed); };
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
        appendBlock();
        return result;
    };
    bool haveByte = false;  // a byte that ended the run below waits for the general steps
    for (;;) {
        // Inside a frame, plain bytes go straight into the block until a control byte, a failed read, the
        // block's or the text's room or the read bound ends the run.
        const size_t limit =
            inFrame ? std::min({sizeof block - blockUsed, kMaxFrameText - flushed - blockUsed, readsLeft}) : 0;
        if (limit != 0) {
            uint8_t *const first = block + blockUsed;
            uint8_t *at = first;
            int32_t result = 0;
            const bool stopped = readPlainRun(readByte, context, at, first + limit, result);
            // Every byte kept was read, and so was the one that ended the run early.
            readsLeft -= static_cast<size_t>(at - first) + (stopped ? 1 : 0);
            blockUsed = static_cast<size_t>(at - block);
            if (result != 0) {
                appendBlock();
                return result == kHostLinkLost ? -1 : 1;
            }
            if (blockUsed == sizeof block) {
                appendBlock();
                flushed += blockUsed;
                blockUsed = 0;
            }
            if (!stopped) continue;
            byte = *at;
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
            block[blockUsed++] = byte;
            if (blockUsed == sizeof block) {
                appendBlock();
                flushed += blockUsed;
                blockUsed = 0;
            }
        }
    }
    appendBlock();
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
