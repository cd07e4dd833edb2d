// The driver's side of the records it hands to the host: built with empty texts and zero, valid
// date-times, released when the exchange that uses them ends.
#pragma once

#include <string>
#include <string_view>

#include "roomlink/host_abi.h"

namespace roomlink {

inline std::string toString(HostText text) {
    return std::string(rlTextChars(text), static_cast<size_t>(rlTextLength(text)));
}
inline void assignText(HostText &text, std::string_view value) {
    rlTextAssign(&text, value.data(), static_cast<int32_t>(value.size()));
}
// A fresh text holding a copy, for passing "by value" (the host releases it).
inline HostText textCopy(std::string_view value) {
    return rlTextCreate(value.data(), static_cast<int32_t>(value.size()));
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
