/*
 * Sets up the host's records with empty texts and releases those fields' texts at the end of life,
 * each constructor and destructor pair going over the same fields, so a text added to one list
 * must join the other.
 */
#include "base/records.h"

#include <cstring>

namespace roomlink {

// Reserved integers the driver does not set are still zeroed, so nothing uninitialised crosses the boundary.
OwnedHostEvent::OwnedHostEvent() {
    // Has to come first: it would wipe the texts and date-times set below.
    std::memset(&record, 0, sizeof record);
    for (HostText *t : {&record.commandCode, &record.roomNumber, &record.oldRoomNumber, &record.lineStatus,
                        &record.messageId, &record.reserved84})
        *t = rlTextEmpty();
    record.eventDate = record.eventTime = record.fetchTime = zeroDateTime();
}

OwnedHostEvent::~OwnedHostEvent() {
    for (HostText *t : {&record.commandCode, &record.roomNumber, &record.oldRoomNumber, &record.lineStatus,
                        &record.messageId, &record.reserved84})
        rlTextRelease(t);
}

OwnedGuestRecord::OwnedGuestRecord() {
    std::memset(&record, 0, sizeof record);
    for (HostText *t : {&record.reserved4, &record.guestNumber, &record.firstName, &record.lastName, &record.title,
                        &record.language, &record.originate})
        *t = rlTextEmpty();
    record.reserved32 = record.reserved44 = zeroDateTime();
}

OwnedGuestRecord::~OwnedGuestRecord() {
    for (HostText *t : {&record.reserved4, &record.guestNumber, &record.firstName, &record.lastName, &record.title,
                        &record.language, &record.originate})
        rlTextRelease(t);
}

OwnedTextMessage::OwnedTextMessage() {
    std::memset(&record, 0, sizeof record);
    // One empty text value is stored in all three fields, and the destructor still releases each
    // field separately.
    record.messageId = record.roomNumber = record.messageText = rlTextEmpty();
}

OwnedTextMessage::~OwnedTextMessage() {
    rlTextRelease(&record.messageId);
    rlTextRelease(&record.roomNumber);
    rlTextRelease(&record.messageText);
}

OwnedBillItems::OwnedBillItems() {
    std::memset(items, 0, sizeof items);
    // All ROOMLINK_BILL_ITEM_CAPACITY entries get a text, so the destructor can release the whole
    // array without knowing how many the host filled.
    for (BillItem &item : items) {
        item.description = rlTextEmpty();
        item.when = zeroDateTime();
    }
}

OwnedBillItems::~OwnedBillItems() {
    for (BillItem &item : items) rlTextRelease(&item.description);
}

}  // namespace roomlink
