// Fuzz target of the simulator's frame reader. The first two bytes choose how the rest is cut into reads; the
// reader must give the same frames and the same count of noise bytes however the stream is split, never a frame
// text that holds STX or ETX or passes the bound, and the frames it read, framed again, read back as themselves.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "framing.h"

namespace {

using namespace roomlink::exchange;

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

bool same(const std::vector<FrameEvent> &a, const std::vector<FrameEvent> &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].kind != b[i].kind || a[i].text != b[i].text) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    // Reads of 1 to 256 bytes, the lengths cycling through a small pattern the input chooses.
    const size_t stepA = static_cast<size_t>(data[0]) + 1, stepB = static_cast<size_t>(data[1]) % 7 + 1;
    std::string_view stream(reinterpret_cast<const char *>(data + 2), size - 2);

    FrameReader whole;
    std::vector<FrameEvent> once;
    whole.feed(stream, once);

    FrameReader pieces;
    std::vector<FrameEvent> split;
    bool odd = false;
    for (size_t at = 0; at < stream.size();) {
        size_t n = std::min(odd ? stepB : stepA, stream.size() - at);
        pieces.feed(stream.substr(at, n), split);
        at += n;
        odd = !odd;
    }
    check(same(once, split), "the same frames however the bytes are split");
    check(whole.noiseBytes() == pieces.noiseBytes() && whole.inFrame() == pieces.inFrame(), "the same state however split");

    std::string again;
    size_t frames = 0;
    for (const FrameEvent &e : once) {
        if (e.kind == FrameEvent::kOversized) check(e.text.empty(), "an oversized frame carries no text");
        check(e.text.size() <= kMaxFrameText, "a frame text within the bound");
        check(e.text.find(kStx) == std::string::npos && e.text.find(kEtx) == std::string::npos, "no STX or ETX in a text");
        if (e.kind != FrameEvent::kFrame) continue;
        appendFrame(again, e.text, static_cast<uint32_t>(frames++));
    }
    FrameReader reread;
    std::vector<FrameEvent> back;
    reread.feed(again, back);
    check(back.size() == frames && reread.noiseBytes() == 0 && !reread.inFrame(), "framed again, the frames read back whole");
    size_t k = 0;
    for (const FrameEvent &e : once)
        if (e.kind == FrameEvent::kFrame) check(back[k].kind == FrameEvent::kFrame && back[k++].text == e.text, "a frame reads back as itself");
    return 0;
}
