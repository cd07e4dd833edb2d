// The driver's side of the records it hands to the host: built with empty texts and zero, valid
// date-times, released when the exchange that uses them ends.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "roomlink/host_abi.h"

namespace roomlink {

// A host text as the driver reads it: up to its first zero byte, as the composition and the log patterns
// read it, so a zero the host left inside never reaches the wire or cuts a log line short.
inline std::string_view view(HostText text) {
    const char *chars = rlTextChars(text);
    const int32_t length = rlTextLength(text);
    if (length <= 0) return {};
    if (length <= 16) {
        // Most host texts are a few bytes: a byte loop costs less than the call.
        int32_t end = 0;
        while (end < length && chars[end] != 0) ++end;
        return {chars, static_cast<size_t>(end)};
    }
    const void *zero = std::memchr(chars, 0, static_cast<size_t>(length));
    return {chars, zero != nullptr ? static_cast<size_t>(static_cast<const char *>(zero) - chars)
                                   : static_cast<size_t>(length)};
}
inline std::string toString(HostText text) { return std::string(view(text)); }
inline void assignText(HostText &text, std::string_view value) {
    rlTextAssign(&text, value.data(), static_cast<int32_t>(value.size()));
}
// A fresh text holding a copy, for passing "by value" (the host releases it).
inline HostText textCopy(std::string_view value) {
    return rlTextCreate(value.data(), static_cast<int32_t>(value.size()));
}
// The text for passing "by value" as the driver reads it: another reference to the same block when the text
// reads whole (no zero inside), so that passing it costs no allocation; otherwise a copy cut at its zero.
inline HostText textShare(HostText text) {
    const std::string_view readable = view(text);
    if (readable.empty()) return rlTextEmpty();
    if (static_cast<int32_t>(readable.size()) == rlTextLength(text)) return rlTextShare(text);
    return textCopy(readable);
}
inline HostDateTime zeroDateTime() { return HostDateTime{0.0, ROOMLINK_DT_VALID}; }

struct OwnedHostEvent {
    HostEvent record;
    OwnedHostEvent();
    ~OwnedHostEvent();
    OwnedHostEvent(const OwnedHostEvent &) = delete;
    OwnedHostEvent &operator=(const OwnedHostEvent &) = delete;
};

struct OwnedGuestRecord {
    GuestRecord record;
    OwnedGuestRecord();
    ~OwnedGuestRecord();
    OwnedGuestRecord(const OwnedGuestRecord &) = delete;
    OwnedGuestRecord &operator=(const OwnedGuestRecord &) = delete;
};

struct OwnedTextMessage {
    TextMessageRecord record;
    OwnedTextMessage();
    ~OwnedTextMessage();
    OwnedTextMessage(const OwnedTextMessage &) = delete;
    OwnedTextMessage &operator=(const OwnedTextMessage &) = delete;
};

// The bill request's fixed buffer of item records.
struct OwnedBillItems {
    BillItem items[ROOMLINK_BILL_ITEM_CAPACITY];
    OwnedBillItems();
    ~OwnedBillItems();
    OwnedBillItems(const OwnedBillItems &) = delete;
    OwnedBillItems &operator=(const OwnedBillItems &) = delete;
};

}  // namespace roomlink
