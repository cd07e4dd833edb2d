// The exchange asks for a guest's bill or a guest's room; both are answered with requests of our own.
#include <memory>
#include <string>

#include "base/records.h"
#include "base/time_seam.h"
#include "incoming/dispatcher.h"
#include "incoming/handler_support.h"
#include "incoming/handlers.h"
#include "link/session.h"
#include "outgoing/senders.h"

namespace roomlink {

void handleGuestBillRequest(const HostCallbacks &host, XmlDocument &message) {
    constexpr const char *kNames[] = {"RoomNumber", "GuestNumber"};
    MessageFields f(message, kNames);
    const std::string &room = f[0];
    const std::string &guestNumber = f[1];
    if (room.empty() || guestNumber.empty()) return;

    const HostDateTime now = localDateTimeNow();
    // On the heap: waits nest, and every nested bill request holds a buffer of its own.
    auto buffer = std::make_unique<OwnedBillItems>();
    int32_t account = 0;  // a host that writes no account number asks for account 0
    host.hostGetGuestAccount(host.hostContext, textCopy(guestNumber), &account);
    int32_t count = ROOMLINK_BILL_ITEM_CAPACITY;
    host.hostGetBillItems(host.hostContext, account, buffer->items, &count);
    sleepMs(3000);

    // The host must stay within the buffer; a count beyond it is held to the buffer, a negative one is none.
    const int32_t items = count < 0 ? 0 : count > ROOMLINK_BILL_ITEM_CAPACITY ? ROOMLINK_BILL_ITEM_CAPACITY : count;
    double total = 0;
    for (int32_t i = 0; i < items; ++i) {
        const BillItem &item = buffer->items[i];
        const std::string description = toString(item.description);
        writeLogFormatted(host, now, "\x8A" "aljem ra\xE8" "un za gosta: %s - %s:%10.2f\n", guestNumber.c_str(),
                          description.c_str(), item.amount);
        sendGuestBillItem(host, room, guestNumber, description, item.amount);
        total += item.amount;
    }
    sendGuestBillBalance(host, room, guestNumber, total);
}

int32_t handleGuestLocatorRequest(const HostCallbacks &host, XmlDocument &message) {
    constexpr const char *kNames[] = {"GuestNumber"};
    MessageFields f(message, kNames);
    const std::string &guestNumber = f[0];
    if (guestNumber.empty()) return 0;
    OwnedText room;
    host.hostGetGuestLocator(host.hostContext, textCopy(guestNumber), &room.text);
    return sendGuestLocatorReport(host, guestNumber, std::string(room.view()));
}

}  // namespace roomlink
