// The exchange asks for the whole guest list: a start bracket, one check-in per guest entry with the
// check-in code, and the end bracket whatever happened in between.
#include <string>
#include <string_view>

#include "base/records.h"
#include "base/time_seam.h"
#include "incoming/handler_support.h"
#include "incoming/handlers.h"
#include "link/session.h"
#include "outgoing/senders.h"

namespace roomlink {
namespace {

std::string_view textView(HostText text) {
    return {rlTextChars(text), static_cast<size_t>(rlTextLength(text))};
}

}  // namespace

void handleDatabaseResync(const HostCallbacks &host, XmlDocument &) {
    // One entry and one guest record serve the whole list and are not cleared between entries, so memory
    // stays flat however long the list is.
    int32_t count = 0;
    OwnedHostEvent entry;
    OwnedGuestRecord guest;
    const HostDateTime now = localDateTimeNow();

    host.hostGetGuestCount(host.hostContext, &count);
    writeLog(host, now, formatText("Poslano je: Po\xE8" "etak sinhronizacije (broj gostiju: %d)", count).c_str());
    sendDatabaseResyncStart(host);

    std::string room;
    for (int32_t i = 0; i < count; ++i) {
        host.hostGetGuestEntry(host.hostContext, i, &entry.record);
        guest.record.guestId = entry.record.guestId;
        room = toString(entry.record.roomNumber);
        host.hostGetGuestRecord(host.hostContext, textCopy(room), &guest.record);
        writeLog(host, now,
                 formatText("Poslano je: Resync za  %s %s, za telefon %s", rlTextChars(guest.record.firstName),
                            rlTextChars(guest.record.lastName), room.c_str())
                     .c_str());
        if (textView(entry.record.commandCode) != "76") continue;
        if (sendGuestCheckIn(host, room, guest.record, entry.record.shareFlag != 0, true) != 0) break;
    }

    writeLog(host, now, "Poslano je: Kraj sinhronizacije");
    sendDatabaseResyncEnd(host);
}

}  // namespace roomlink
