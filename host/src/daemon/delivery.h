// Confirmed delivery: the host sees both the request that the driver sends for an event and the
// acknowledgement that comes back over its link, so it can tell a confirmed event from one merely completed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/store.h"

namespace roomlink::host {

// The parts of one message that matter here, read with the driver's own XML engine.
struct MessageSummary {
    bool valid = false;
    std::string command;
    int64_t sequence = 0;
    bool isAcknowledgement = false;
    bool success = false;  // acknowledgements only
    std::string errorCode, errorMessage;
};

MessageSummary summarize(std::string_view text);

// The value of a message's field (named without regard to letter case), or nothing when it has none.
std::optional<std::string> fieldValue(std::string_view text, const char *field);

// Collects frames from the bytes that the host hands to the driver (STX, two bytes, text, ETX). A frame longer
// than the driver reads whole is skipped up to its ETX, as the driver skips it, so the copy never outgrows it.
class FrameSniffer {
public:
    // True when b completed a frame; its text is then in text().
    bool feed(uint8_t b);
    const std::string &text() const { return text_; }
    bool complete() const { return complete_; }
    bool inFrame() const { return state_ != kOutside; }  // an STX came and its ETX not yet
    void abandon() { state_ = kOutside; }                 // the driver lost the open frame; so is the copy

private:
    enum { kOutside, kHeader1, kHeader2, kInside } state_ = kOutside;
    std::string text_;
    bool complete_ = false, oversized_ = false;
};

class DeliveryWatch {
public:
    void begin(int64_t eventId);                // an event has been fetched
    void sent(std::string_view text) { sent(summarize(text)); }
    void sent(const MessageSummary &message);   // the driver handed a message to the link
    void received(uint8_t byte);                // the driver took a byte from the link
    // received in two steps, for a caller that reads the frame itself: take is true when the byte completed a
    // frame (its text in lastFrame()), and answered then gets that frame as read.
    bool take(uint8_t byte) { return sniffer_.feed(byte); }
    bool awaitsAnswer() const { return watching_ && delivery_.verdict == Delivery::kNoAnswer; }
    void answered(const MessageSummary &message);
    Delivery finish();                          // the driver completed the event
    int64_t eventId() const { return eventId_; }
    bool inFrame() const { return sniffer_.inFrame(); }
    // The driver took no byte (result): it loses an open frame and reads on from outside one, and so does the watch.
    int noByte(int result) {
        sniffer_.abandon();
        return result;
    }
    // The text of the frame that the last byte completed, else empty: the message the driver is handling now.
    std::string lastFrame() const { return sniffer_.complete() ? sniffer_.text() : std::string(); }

private:
    int64_t eventId_ = 0;
    bool watching_ = false;
    Delivery delivery_;
    FrameSniffer sniffer_;
};

}  // namespace roomlink::host
