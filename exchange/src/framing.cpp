#include "framing.h"

namespace roomlink::exchange {

void appendFrame(std::string &out, std::string_view text, uint32_t frameNumber) {
    uint32_t n = frameNumber % 100;
    out.push_back(kStx);
    out.push_back(static_cast<char>('0' + n / 10));
    out.push_back(static_cast<char>('0' + n % 10));
    out.append(text);
    out.push_back(kEtx);
}

void FrameReader::feed(std::string_view bytes, std::vector<FrameEvent> &events) {
    for (char c : bytes) {
        if (c == kStx) {
            // A sender that died mid-frame and started over: its half frame is worthless.
            if (state_ != State::kOutside && !oversized_) events.push_back({FrameEvent::kBroken, std::move(text_)});
            text_.clear();
            oversized_ = false;
            state_ = State::kHeader;
            headerLeft_ = 2;
            continue;
        }
        switch (state_) {
            case State::kOutside:
                ++noise_;
                break;
            case State::kHeader:
                if (--headerLeft_ == 0) state_ = State::kText;
                break;
            case State::kText:
                if (c == kEtx) {
                    if (oversized_) {
                        events.push_back({FrameEvent::kOversized, {}});
                    } else {
                        events.push_back({FrameEvent::kFrame, std::move(text_)});
                    }
                    text_.clear();
                    oversized_ = false;
                    state_ = State::kOutside;
                } else if (!oversized_) {
                    if (text_.size() >= kMaxFrameText) {
                        oversized_ = true;
                        std::string().swap(text_);
                    } else {
                        text_.push_back(c);
                    }
                }
                break;
        }
    }
}

}  // namespace roomlink::exchange
