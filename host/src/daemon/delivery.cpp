#include "daemon/delivery.h"

#include <strings.h>

#include <cstdlib>

#include "link/frame.h"
#include "xml/xml_document.h"

namespace roomlink::host {

MessageSummary summarize(std::string_view text) {
    MessageSummary m;
    roomlink::XmlDocument doc;
    roomlink::setDocument(doc, text);
    if (!roomlink::findElement(doc, "VipMsg")) return m;
    m.valid = true;
    m.command = roomlink::getAttribute(doc, "Command");
    // An empty or non-numeric Sequence is read as 0.
    m.sequence = atol(roomlink::getAttribute(doc, "Sequence").c_str());
    m.isAcknowledgement = strcasecmp(m.command.c_str(), "VIPAcknowledgement") == 0;
    if (!m.isAcknowledgement) return m;
    while (roomlink::findChildElement(doc, "VipData")) {
        // Attributes are read from the element stepped into; stepping out again lets the loop go
        // on to the next sibling.
        roomlink::intoElement(doc);
        std::string field = roomlink::getAttribute(doc, "Field");
        std::string value = roomlink::getAttribute(doc, "Value");
        roomlink::outOfElement(doc);
        if (strcasecmp(field.c_str(), "Success") == 0) m.success = strcasecmp(value.c_str(), "TRUE") == 0;
        else if (strcasecmp(field.c_str(), "ErrorCode") == 0) m.errorCode = value;
        else if (strcasecmp(field.c_str(), "ErrorMsg") == 0) m.errorMessage = value;
    }
    return m;
}

std::optional<std::string> fieldValue(std::string_view text, const char *field) {
    roomlink::XmlDocument doc;
    roomlink::setDocument(doc, text);
    if (!roomlink::findElement(doc, "VipMsg")) return std::nullopt;
    std::optional<std::string> found;
    while (roomlink::findChildElement(doc, "VipData")) {
        roomlink::intoElement(doc);
        if (strcasecmp(roomlink::getAttribute(doc, "Field").c_str(), field) == 0) found = roomlink::getAttribute(doc, "Value");
        roomlink::outOfElement(doc);
    }
    return found;  // a field given twice is read as its later value, as the driver reads it
}

bool FrameSniffer::feed(uint8_t b) {
    if (complete_) {
        // The finished text is kept until the next byte arrives, so a caller must read or copy it
        // before feeding again.
        text_.clear();
        complete_ = false;
    }
    switch (state_) {
        // The two bytes after an STX are dropped whatever their value, so 0x02 or 0x03 there
        // neither opens nor ends a frame.
        case kHeader1: state_ = kHeader2; return false;
        case kHeader2: state_ = kInside; return false;
        case kOutside:
            if (b == 0x02) {
                text_.clear();
                oversized_ = false;
                state_ = kHeader1;
            }
            return false;
        case kInside:
            if (b == 0x02) {
                // The text gathered so far stays: STX, two bytes, A, STX, two bytes, B, ETX gives
                // "AB".
                state_ = kHeader1;  // as the driver does: a second STX and its two bytes are dropped
            } else if (b == 0x03) {
                state_ = kOutside;
                if (oversized_) {
                    oversized_ = false;
                    return false;
                }
                complete_ = true;
                return true;
            } else if (!oversized_ && text_.size() < roomlink::kMaxFrameText) {
                // A text of exactly kMaxFrameText bytes still fits; one byte more marks the frame
                // as oversized.
                text_.push_back(static_cast<char>(b));
            } else if (!oversized_) {
                oversized_ = true;
                std::string().swap(text_);  // the memory goes back at once, not at the next frame
            }
            return false;
    }
    return false;
}

void DeliveryWatch::begin(int64_t eventId) {
    eventId_ = eventId;
    watching_ = true;
    delivery_ = Delivery{};
}

void DeliveryWatch::sent(const MessageSummary &m) {
    // A sequence of 0 or more means that the request is already recorded, so a later one does not
    // replace it.
    if (!watching_ || delivery_.sequence >= 0) return;
    // The first request after the fetch is the event's own; acknowledgements of the exchange's messages are not.
    if (!m.valid || m.isAcknowledgement) return;
    delivery_.request = m.command;
    delivery_.sequence = m.sequence;
    delivery_.verdict = Delivery::kNoAnswer;
}

void DeliveryWatch::received(uint8_t byte) {
    // take comes first: the sniffer must see the byte even when no answer is awaited.
    if (take(byte) && awaitsAnswer()) answered(summarize(sniffer_.text()));
}

void DeliveryWatch::answered(const MessageSummary &m) {
    if (!awaitsAnswer() || !m.isAcknowledgement || m.sequence != delivery_.sequence) return;
    // Error code 2 is an acceptance for the driver too.
    if (m.success || m.errorCode == "2") {
        delivery_.verdict = Delivery::kConfirmed;
    } else if (m.errorCode == "1") {
        // The driver logs in again; the request is worth repeating, and the exchange's reason is kept for its end.
        delivery_.verdict = Delivery::kLogInAgain;
        delivery_.detail = "1 " + m.errorMessage;
    } else {
        delivery_.verdict = Delivery::kRejected;
        delivery_.detail = (m.errorCode.empty() ? "?" : m.errorCode) + " " + m.errorMessage;
    }
}

// The event id and any half-read frame are kept; a second call returns a default Delivery.
Delivery DeliveryWatch::finish() {
    watching_ = false;
    Delivery d = delivery_;
    delivery_ = Delivery{};
    return d;
}

}  // namespace roomlink::host
