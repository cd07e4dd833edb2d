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
void handleDatabaseResync(const HostCallbacks &host, XmlDocument &) {
    // One entry and one guest record serve the whole list and are not cleared between entries, so memory
    // stays flat however long the list is.
    int32_t count = 0;
    OwnedHostEvent entry;
    OwnedGuestRecord guest;
    const HostDateTime now = localDateTimeNow();

    host.hostGetGuestCount(host.hostContext, &count);
    writeLogFormatted(host, now, "Poslano je: Po\xE8" "etak sinhronizacije (broj gostiju: %d)", count);
    sendDatabaseResyncStart(host);

    std::string room;
    for (int32_t i = 0; i < count; ++i) {
        host.hostGetGuestEntry(host.hostContext, i, &entry.record);
        guest.record.guestId = entry.record.guestId;
        room = toString(entry.record.roomNumber);
        host.hostGetGuestRecord(host.hostContext, textCopy(room), &guest.record);
        writeLogFormatted(host, now, "Poslano je: Resync za  %s %s, za telefon %s",
                          toString(guest.record.firstName).c_str(), toString(guest.record.lastName).c_str(),
                          room.c_str());
        if (view(entry.record.commandCode) != "76") continue;
        if (sendGuestCheckIn(host, room, guest.record, entry.record.shareFlag != 0, true) != 0) break;
    }

    writeLog(host, now, "Poslano je: Kraj sinhronizacije");
    sendDatabaseResyncEnd(host);
}

}  // namespace roomlink
