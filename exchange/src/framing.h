// Frames on the TCP stream, both directions: STX, the sender's frame number modulo 100 as two ASCII
// digits, the message text, ETX.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace roomlink::exchange {

constexpr char kStx = 0x02;
constexpr char kEtx = 0x03;
// A longer frame is skipped up to its ETX and reported as oversized.
constexpr size_t kMaxFrameText = 1024 * 1024;

// Appends one frame; the text must hold no STX or ETX (the caller's messages never do).
void appendFrame(std::string &out, std::string_view text, uint32_t frameNumber);

struct FrameEvent {
    enum Kind {
        kFrame,      // text holds a complete message text
        kOversized,  // a frame longer than kMaxFrameText was skipped
        kBroken,     // an STX came inside a frame: the text collected so far was dropped
    } kind = kFrame;
    std::string text;
};

// Incremental reader: bytes outside frames (noise, stray ETX) are dropped, the two bytes after STX are
// skipped whatever they hold.
class FrameReader {
public:
    void feed(std::string_view bytes, std::vector<FrameEvent> &events);
    // Bytes dropped outside frames so far.
    uint64_t noiseBytes() const { return noise_; }
    bool inFrame() const { return state_ != State::kOutside; }

private:
    enum class State { kOutside, kHeader, kText } state_ = State::kOutside;
    int headerLeft_ = 0;
    bool oversized_ = false;
    std::string text_;
    uint64_t noise_ = 0;
};

}  // namespace roomlink::exchange
