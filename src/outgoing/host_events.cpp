// One pending host event per call: fetched, logged, sent as its one request, completed, and for a wake-up
// the exchange did not confirm (or a code nobody knows) failed towards the host.
#include "outgoing/host_events.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/records.h"
#include "base/short_text.h"
#include "base/time_seam.h"
#include "link/session.h"
#include "outgoing/senders.h"

namespace roomlink {
namespace {

// The working data of one event.
struct Event {
    const HostCallbacks &host;
    HostEvent &event;
    GuestRecord &guest;
    TextMessageRecord *message;
};

enum class Lookup : uint8_t { kNone, kGuest, kMessageThenGuest };
// What fills the log text's placeholders, in order.
enum class Fill : uint8_t { kGuestAndRoom, kRoom, kRoomAndWakeUpTime, kLineStatusAndRoom };

struct HostCommand {
    const char *code;
    Lookup lookup;
    const char *logText;
    Fill fill;
    bool reportsUnconfirmed;  // an unconfirmed request is failed towards the host with "0001"
    int32_t (*send)(Event &);
};

std::string_view room(const Event &e) { return view(e.event.roomNumber); }

// The wake-up moment: the date of one value with the time of day of the other. When either is no real
// moment the result is invalid, and the request carries empty date and time texts.
HostDateTime composeWakeUp(const HostDateTime &date, const HostDateTime &time) {
    RoomlinkDateParts d, t;
    if (rlDateTimeToParts(date, &d) != 0 || rlDateTimeToParts(time, &t) != 0) return {0.0, ROOMLINK_DT_INVALID};
    return rlDateTimeFromParts(d.year, d.month, d.day, t.hour, t.minute, t.second);
}

// Compared in this order; the first equal code decides.
const HostCommand kCommands[] = {
    {"76", Lookup::kGuest, "Poslano je: Prijava za  %s %s, za telefon %s", Fill::kGuestAndRoom, false,
     [](Event &e) { return sendGuestCheckIn(e.host, room(e), e.guest, e.event.shareFlag != 0, false); }},
    {"77", Lookup::kGuest, "Poslano je: Odjava %s %s, za telefon %s", Fill::kGuestAndRoom, false,
     [](Event &e) { return sendGuestCheckOut(e.host, room(e), e.guest, e.event.shareFlag != 0, false); }},
    {"51", Lookup::kGuest, "Poslano je: Promjena sobe za  %s %s, za telefon %s", Fill::kGuestAndRoom, false,
     [](Event &e) {
         return sendGuestRoomChange(e.host, room(e), view(e.event.oldRoomNumber), e.guest, e.event.shareFlag != 0,
                                    e.event.oldShareFlag != 0);
     }},
    {"52", Lookup::kGuest, "Poslano je: Promjena podataka za  %s %s, za telefon %s", Fill::kGuestAndRoom, false,
     [](Event &e) { return sendGuestInfoChange(e.host, room(e), e.guest); }},
    {"64", Lookup::kNone, "Poslano je: Bu\xF0" "enje za %s u %s", Fill::kRoomAndWakeUpTime, true,
     [](Event &e) { return sendSetWakeUp(e.host, room(e), composeWakeUp(e.event.eventDate, e.event.eventTime)); }},
    {"65", Lookup::kNone, "Poslano je: Poni\x9A" "tavanje bu\xF0" "enja za %s", Fill::kRoom, false,
     [](Event &e) { return sendClearWakeUp(e.host, room(e)); }},
    {"63", Lookup::kNone, "Poslano je: Promjena klase %s, za telefon %s", Fill::kLineStatusAndRoom, false,
     [](Event &e) { return sendSetLineStatus(e.host, room(e), view(e.event.lineStatus)); }},
    {"53", Lookup::kGuest, "Poslano je: Do not disturb za %s %s, za telefon %s", Fill::kGuestAndRoom, false,
     [](Event &e) { return sendDoNotDisturb(e.host, room(e), e.guest, e.event.switchFlag != 0); }},
    {"54", Lookup::kGuest, "Poslano je: Postavi MWILamp za %s %s, za telefon %s", Fill::kGuestAndRoom, false,
     [](Event &e) { return sendMWILampStatus(e.host, room(e), e.guest, e.event.switchFlag != 0); }},
    {"57", Lookup::kGuest, "Poslano je: VoiceMail upozorenje za %s %s, za telefon %s", Fill::kGuestAndRoom, false,
     [](Event &e) { return sendVoiceMailNotification(e.host, room(e), e.guest, e.event.switchFlag != 0); }},
    {"55", Lookup::kMessageThenGuest, "Poslano je: Poruka gostu %s %s, na telefon %s", Fill::kGuestAndRoom, false,
     [](Event &e) { return sendTextMessage(e.host, *e.message); }},
    {"56", Lookup::kMessageThenGuest, "Poslano je: Poruka gostu %s %s, na telefon %s", Fill::kGuestAndRoom, false,
     [](Event &e) { return sendDeleteTextMessage(e.host, *e.message); }},
};

// Replaces each "%s" of the pattern with the next value, as printf would.
ShortText fillPattern(std::string_view pattern, std::initializer_list<std::string_view> values) {
    ShortText out;
    // The text between two "%s" goes out as one run; a "%s" past the last value stays as it is.
    auto next = values.begin();
    size_t i = 0;
    while (i < pattern.size()) {
        const size_t at = next != values.end() ? pattern.find("%s", i) : std::string_view::npos;
        if (at == std::string_view::npos) {
            out.append(pattern.substr(i));
            break;
        }
        out.append(pattern.substr(i, at - i)).append(*next++);
        i = at + 2;
    }
    return out;
}

// "%H:%M" of a date-time; empty for an invalid one.
std::string hoursAndMinutes(const HostDateTime &value) {
    RoomlinkDateParts p;
    if (rlDateTimeToParts(value, &p) != 0) return {};
    char out[8] = {static_cast<char>('0' + p.hour / 10), static_cast<char>('0' + p.hour % 10), ':',
                   static_cast<char>('0' + p.minute / 10), static_cast<char>('0' + p.minute % 10), 0};
    return out;
}

void lookUpGuest(Event &e) {
    e.guest.guestId = e.event.guestId;
    e.host.hostGetGuestRecord(e.host.hostContext, textShare(e.event.roomNumber), &e.guest);
}

ShortText logLine(const HostCommand &command, const Event &e) {
    switch (command.fill) {
        case Fill::kGuestAndRoom:
            return fillPattern(command.logText, {view(e.guest.firstName), view(e.guest.lastName), room(e)});
        case Fill::kRoom: return fillPattern(command.logText, {room(e)});
        case Fill::kRoomAndWakeUpTime:
            return fillPattern(command.logText, {room(e), hoursAndMinutes(e.event.eventTime)});
        case Fill::kLineStatusAndRoom: return fillPattern(command.logText, {view(e.event.lineStatus), room(e)});
    }
    return {};
}

const HostCommand *findCommand(std::string_view code) {
    for (const HostCommand &command : kCommands)
        if (code == command.code) return &command;
    return nullptr;
}

}  // namespace

int32_t dispatchHostEvent(const HostCallbacks &host) {
    OwnedHostEvent owned;
    HostEvent &event = owned.record;
    const int32_t fetched = host.hostFetchEvent(host.hostContext, &event);
    if (host.hostIsStopRequested(host.hostContext) != 0) return -1;
    event.fetchTime = localDateTimeNow();
    if (fetched != 0) return 0;

    OwnedGuestRecord guest;
    const HostDateTime eventLogTime = localDateTimeNow();
    const std::string_view code = view(event.commandCode);
    const HostCommand *command = findCommand(code);

    if (command == nullptr) {
        // An empty code has no first character: the line then names only the room.
        std::string line = "Nije poslano: Nepoznata komanda ";
        if (!code.empty()) line.push_back(code.front());
        line.append(" za ").append(view(event.roomNumber));
        writeLog(host, eventLogTime, line.c_str());
        host.hostFailEvent(host.hostContext, "0003", &event);
        host.hostCompleteEvent(host.hostContext, &event);
        return host.hostIsStopRequested(host.hostContext) != 0 ? -1 : 0;
    }

    // Made only for the commands that carry a text message.
    std::optional<OwnedTextMessage> message;
    Event e{host, event, guest.record, nullptr};
    if (command->lookup == Lookup::kMessageThenGuest) {
        TextMessageRecord &record = message.emplace().record;
        assignText(record.messageId, view(event.messageId));
        assignText(record.roomNumber, view(event.roomNumber));
        record.guestId = event.guestId;
        e.message = &record;
        host.hostGetTextMessage(host.hostContext, &record);
    }
    if (command->lookup != Lookup::kNone) lookUpGuest(e);

    writeLog(host, eventLogTime, logLine(*command, e).c_str());
    const int32_t result = command->send(e);
    host.hostCompleteEvent(host.hostContext, &event);
    if (result != 0 && command->reportsUnconfirmed) {
        writeLog(host, eventLogTime,
                 fillPattern("Nije primljena potvrda postavljanja bu\xF0" "enja za %s", {room(e)}).c_str());
        host.hostFailEvent(host.hostContext, "0001", &event);
    }
    return result;
}

}  // namespace roomlink
