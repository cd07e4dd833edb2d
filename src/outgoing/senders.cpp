// The seventeen requests the driver originates. They share one procedure; each request is only data: its
// name, whether it restarts the poll interval, which integer rewrites it applies, whether it looks the guest
// up itself, and its fields in wire order.
#include "outgoing/senders.h"

#include <charconv>
#include <cstdio>
#include <span>
#include <string>

#include "base/records.h"
#include "base/time_seam.h"
#include "link/compose.h"
#include "link/session.h"

namespace roomlink {
namespace {

// Where a field's value comes from, and how it is converted.
enum class Value : uint8_t {
    kRoom,          // room number argument (or the message record's room)
    kOldRoom,       // old room number argument
    kGuestNumber,   // guest number: the record's guestNumber, or the text argument's working copy
    kFirstName,
    kLastName,
    kTitle,
    kLanguage,
    kOriginate,
    kDisplayName,   // firstName, one blank, lastName, untrimmed
    kSwap,          // flags as "TRUE" / "FALSE"
    kShare,
    kOldShare,
    kSwitch,
    kZero,          // the literal "0"
    kNull,          // the literal "NULL"
    kAmount,        // amount: two decimals, full stop, no padding
    kDescription,
    kLineStatus,    // as given, no rewrite
    kWakeUpDate,    // %Y%m%d of the wake-up date-time
    kWakeUpTime,    // %H%M%S of the wake-up date-time
    kFound,         // "TRUE" when the room is not empty
    kLocatorText,   // "Checked in" when the room is not empty, else empty
    kToday,         // today's local date, %Y%m%d
    kMessageText,
    kMessageId,
};

// Names are views so that a message's fields are not measured again on every send.
struct Field {
    std::string_view name;
    Value value;
    std::string_view type;
};

constexpr std::string_view S = "String";
constexpr std::string_view N = "Numerical";
constexpr std::string_view B = "Boolean";

struct Request {
    std::string_view command;
    bool storesClock;         // restarts the link-status poll interval
    bool rewritesGuestNumber; // canonicalInteger on the guest number wherever it lives
    bool rewritesMessageId;   // canonicalInteger on the caller's messageId
    bool looksUpGuest;        // fills a guest record of its own from the message record
    std::span<const Field> fields;
};

using V = Value;

// ---- the catalogue -----------------------------------------------------------------------------------
constexpr Field kBillItem[] = {{"RoomNumber", V::kRoom, S}, {"GuestNumber", V::kGuestNumber, N},
                               {"ItemAmount", V::kAmount, N}, {"ItemDescription", V::kDescription, S}};
constexpr Field kBillBalance[] = {{"RoomNumber", V::kRoom, S}, {"GuestNumber", V::kGuestNumber, N},
                                  {"BalanceAmount", V::kAmount, N}};
constexpr Field kLocator[] = {{"RoomNumber", V::kRoom, S},     {"GuestNumber", V::kGuestNumber, N},
                              {"AnswerStatus", V::kFound, B},  {"LocatorText", V::kLocatorText, S},
                              {"LocatorTime", V::kToday, S}};
constexpr Field kCheckIn[] = {{"RoomNumber", V::kRoom, S},          {"GuestNumber", V::kGuestNumber, N},
                              {"GuestFirstName", V::kFirstName, S}, {"GuestLastName", V::kLastName, S},
                              {"GuestTitle", V::kTitle, S},         {"GuestLanguage", V::kLanguage, S},
                              {"GuestOriginate", V::kOriginate, S}, {"GuestDisplayName", V::kDisplayName, S},
                              {"SwapFlag", V::kSwap, B},            {"ShareFlag", V::kShare, B},
                              {"GuestGroupNumber", V::kZero, N},    {"GuestStatus", V::kZero, N}};
constexpr Field kCheckOut[] = {{"RoomNumber", V::kRoom, S}, {"GuestNumber", V::kGuestNumber, N},
                               {"SwapFlag", V::kSwap, B},   {"ShareFlag", V::kShare, B},
                               {"GuestGroupNumber", V::kZero, N}};
constexpr Field kRoomChange[] = {{"NewRoomNumber", V::kRoom, S},    {"OldRoomNumber", V::kOldRoom, S},
                                 {"GuestNumber", V::kGuestNumber, N}, {"NewShareFlag", V::kShare, B},
                                 {"OldShareFlag", V::kOldShare, B}, {"GuestGroupNumber", V::kZero, N}};
constexpr Field kInfoChange[] = {{"RoomNumber", V::kRoom, S},          {"GuestNumber", V::kGuestNumber, N},
                                 {"GuestFirstName", V::kFirstName, S}, {"GuestLastName", V::kLastName, S},
                                 {"GuestTitle", V::kTitle, S},         {"GuestLanguage", V::kLanguage, S},
                                 {"GuestOriginate", V::kOriginate, S}, {"GuestDisplayName", V::kDisplayName, S},
                                 {"GuestGroupNumber", V::kZero, N},    {"GuestStatus", V::kZero, N},
                                 {"GuestGroupNumber", V::kZero, N}};
constexpr Field kSetWakeUp[] = {{"RoomNumber", V::kRoom, S}, {"WakeUpDate", V::kWakeUpDate, S},
                                {"WakeUpTime", V::kWakeUpTime, S}};
constexpr Field kClearWakeUp[] = {{"RoomNumber", V::kRoom, S}, {"WakeUpDate", V::kNull, S},
                                  {"WakeUpTime", V::kNull, S}};
constexpr Field kLineStatus[] = {{"RoomNumber", V::kRoom, S}, {"LineStatus", V::kLineStatus, N}};
constexpr Field kDoNotDisturb[] = {{"RoomNumber", V::kRoom, S}, {"GuestNumber", V::kGuestNumber, N},
                                   {"DoNotDisturbFlag", V::kSwitch, B}};
constexpr Field kMWILamp[] = {{"RoomNumber", V::kRoom, S}, {"GuestNumber", V::kGuestNumber, N},
                              {"MWILampStatusFlag", V::kSwitch, B}};
constexpr Field kVoiceMail[] = {{"RoomNumber", V::kRoom, S}, {"GuestNumber", V::kGuestNumber, N},
                                {"VoiceMailFlag", V::kSwitch, B}};
constexpr Field kTextMessage[] = {{"RoomNumber", V::kRoom, S}, {"GuestNumber", V::kGuestNumber, N},
                                  {"TextMessage", V::kMessageText, S}, {"TextMessageId", V::kMessageId, N}};
constexpr Field kDeleteText[] = {{"RoomNumber", V::kRoom, S}, {"GuestNumber", V::kGuestNumber, N},
                                 {"TextMessageId", V::kMessageId, N}};

//                                   command                    clock  guest# msgId  lookup fields
constexpr Request kResyncStart     {"VIPDatabaseResyncStart",   true,  false, false, false, {}};
constexpr Request kResyncEnd       {"VIPDatabaseResyncEnd",     true,  false, false, false, {}};
constexpr Request kGuestBillItem   {"VIPGuestBillItem",         true,  true,  false, false, kBillItem};
constexpr Request kGuestBillBalance{"VIPGuestBillBalance",      true,  true,  false, false, kBillBalance};
constexpr Request kLocatorReport   {"VIPGuestLocatorReport",    true,  true,  false, false, kLocator};
constexpr Request kGuestCheckIn    {"VIPGuestCheckIn",          true,  true,  false, false, kCheckIn};
constexpr Request kGuestCheckOut   {"VIPGuestCheckOut",         true,  true,  false, false, kCheckOut};
constexpr Request kGuestRoomChange {"VIPGuestRoomChange",       true,  true,  false, false, kRoomChange};
constexpr Request kGuestInfoChange {"VIPGuestInfoChange",       true,  true,  false, false, kInfoChange};
constexpr Request kWakeUpSet       {"VIPSetWakeUp",             true,  false, false, false, kSetWakeUp};
constexpr Request kWakeUpClear     {"VIPSetWakeUp",             false, false, false, false, kClearWakeUp};
constexpr Request kSetLineStatus   {"VIPSetLineStatus",         true,  false, false, false, kLineStatus};
constexpr Request kDoNotDisturbReq {"VIPDoNotDisturb",          true,  true,  false, false, kDoNotDisturb};
constexpr Request kMWILampStatus   {"VIPMWILampStatus",         true,  true,  false, false, kMWILamp};
constexpr Request kVoiceMailNotice {"VIPVoiceMailNotification", false, true,  false, false, kVoiceMail};
constexpr Request kSendText        {"VIPSendTextMessage",       true,  true,  true,  true,  kTextMessage};
constexpr Request kDeleteTextMsg   {"VIPDeleteTextMessage",     false, false, false, true,  kDeleteText};
// -------------------------------------------------------------------------------------------------------

// Everything a request's fields may draw on; each sender fills what its fields use.
struct Arguments {
    std::string_view room;
    std::string_view oldRoom;
    std::string guestNumber;  // working copy when the guest number comes as a text argument
    GuestRecord *guest = nullptr;
    TextMessageRecord *message = nullptr;
    std::string_view description;
    std::string_view lineStatus;
    double amount = 0;
    const HostDateTime *wakeUp = nullptr;
    bool swap = false;
    bool share = false;
    bool oldShare = false;
    bool on = false;
};

std::string_view flag(bool value) { return value ? "TRUE" : "FALSE"; }

// A text already in its canonical form (the usual guest number) is left as it is: nothing to copy or assign.
void rewriteInteger(HostText &text) {
    char digits[16];
    const auto converted = std::to_chars(digits, digits + sizeof digits, leadingInteger(view(text)));
    const std::string_view canonical(digits, static_cast<size_t>(converted.ptr - digits));
    if (rlTextLength(text) != static_cast<int32_t>(canonical.size()) || view(text) != canonical)
        assignText(text, canonical);
}

// Two decimals with a full stop whatever the process's numeric locale; "%15.2f" with its blanks trimmed
// gives the same digits.
std::string_view formatAmount(double amount, char (&buffer)[400]) {
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, amount, std::chars_format::fixed, 2);
    if (error != std::errc()) return {};
    return {buffer, static_cast<size_t>(end - buffer)};
}

// An invalid date-time has no calendar parts: its date and time go out as empty texts.
std::string_view formatDate(const HostDateTime &value, char (&buffer)[400]) {
    RoomlinkDateParts p;
    if (rlDateTimeToParts(value, &p) != 0) return {};
    int n = std::snprintf(buffer, sizeof buffer, "%04d%02d%02d", p.year, p.month, p.day);
    return {buffer, static_cast<size_t>(n)};
}

std::string_view formatTime(const HostDateTime &value, char (&buffer)[400]) {
    RoomlinkDateParts p;
    if (rlDateTimeToParts(value, &p) != 0) return {};
    int n = std::snprintf(buffer, sizeof buffer, "%02d%02d%02d", p.hour, p.minute, p.second);
    return {buffer, static_cast<size_t>(n)};
}

std::string_view today(char (&buffer)[400]) {
    LocalTime now = localNow();
    int n = std::snprintf(buffer, sizeof buffer, "%04d%02d%02d", static_cast<int>(now.year),
                          static_cast<int>(now.month), static_cast<int>(now.day));
    return {buffer, static_cast<size_t>(n)};
}

// The value of one field. Formatted values land in buffer, joined ones in scratch; both are reused per field.
std::string_view valueOf(Value value, const Arguments &a, char (&buffer)[400], std::string &scratch) {
    const GuestRecord *g = a.guest;
    switch (value) {
        case V::kRoom: return a.room;
        case V::kOldRoom: return a.oldRoom;
        case V::kGuestNumber: return g != nullptr ? view(g->guestNumber) : std::string_view(a.guestNumber);
        case V::kFirstName: return view(g->firstName);
        case V::kLastName: return view(g->lastName);
        case V::kTitle: return view(g->title);
        case V::kLanguage: return view(g->language);
        case V::kOriginate: return view(g->originate);
        case V::kDisplayName:
            scratch.assign(view(g->firstName)).append(" ").append(view(g->lastName));
            return scratch;
        case V::kSwap: return flag(a.swap);
        case V::kShare: return flag(a.share);
        case V::kOldShare: return flag(a.oldShare);
        case V::kSwitch: return flag(a.on);
        case V::kZero: return "0";
        case V::kNull: return "NULL";
        case V::kAmount: return formatAmount(a.amount, buffer);
        case V::kDescription: return a.description;
        case V::kLineStatus: return a.lineStatus;
        case V::kWakeUpDate: return formatDate(*a.wakeUp, buffer);
        case V::kWakeUpTime: return formatTime(*a.wakeUp, buffer);
        case V::kFound: return flag(!a.room.empty());
        case V::kLocatorText: return a.room.empty() ? std::string_view() : "Checked in";
        case V::kToday: return today(buffer);
        case V::kMessageText: return view(a.message->messageText);
        case V::kMessageId: return view(a.message->messageId);
    }
    return {};
}

// The procedure every request follows: clock, number, values, fields, then send and await the answer.
int32_t send(const HostCallbacks &host, const Request &request, Arguments &a) {
    if (request.storesClock) lastSendClock = clockMs();
    FieldList fields;
    const int32_t sequence = nextSequenceNumber();

    OwnedGuestRecord ownGuest;
    if (request.looksUpGuest) {
        ownGuest.record.guestId = a.message->guestId;
        host.hostGetGuestRecord(host.hostContext, textShare(a.message->roomNumber), &ownGuest.record);
        a.guest = &ownGuest.record;
        a.room = view(a.message->roomNumber);
    }
    if (request.rewritesGuestNumber) {
        if (a.guest != nullptr) rewriteInteger(a.guest->guestNumber);
        else canonicalInteger(a.guestNumber);
    }
    if (request.rewritesMessageId) rewriteInteger(a.message->messageId);

    char buffer[400];
    std::string scratch;
    for (const Field &field : request.fields) fields.add(field.name, valueOf(field.value, a, buffer, scratch), field.type);
    return sendRequest(host, request.command, sequence, std::move(fields));
}

Arguments guestArguments(std::string_view room, GuestRecord &guest) {
    Arguments a;
    a.room = room;
    a.guest = &guest;
    return a;
}

}  // namespace

int32_t sendDatabaseResyncStart(const HostCallbacks &host) {
    Arguments a;
    return send(host, kResyncStart, a);
}

int32_t sendDatabaseResyncEnd(const HostCallbacks &host) {
    Arguments a;
    return send(host, kResyncEnd, a);
}

int32_t sendGuestBillItem(const HostCallbacks &host, std::string_view roomNumber, std::string_view guestNumber,
                          std::string_view description, double amount) {
    Arguments a;
    a.room = roomNumber;
    a.guestNumber = guestNumber;
    a.description = description;
    a.amount = amount;
    return send(host, kGuestBillItem, a);
}

int32_t sendGuestBillBalance(const HostCallbacks &host, std::string_view roomNumber, std::string_view guestNumber,
                             double balance) {
    Arguments a;
    a.room = roomNumber;
    a.guestNumber = guestNumber;
    a.amount = balance;
    return send(host, kGuestBillBalance, a);
}

int32_t sendGuestLocatorReport(const HostCallbacks &host, std::string_view guestNumber, std::string_view roomNumber) {
    Arguments a;
    a.room = roomNumber;
    a.guestNumber = guestNumber;
    return send(host, kLocatorReport, a);
}

int32_t sendGuestCheckIn(const HostCallbacks &host, std::string_view roomNumber, GuestRecord &guest, bool shareFlag,
                         bool swapFlag) {
    Arguments a = guestArguments(roomNumber, guest);
    a.share = shareFlag;
    a.swap = swapFlag;
    return send(host, kGuestCheckIn, a);
}

int32_t sendGuestCheckOut(const HostCallbacks &host, std::string_view roomNumber, GuestRecord &guest, bool shareFlag,
                          bool swapFlag) {
    Arguments a = guestArguments(roomNumber, guest);
    a.share = shareFlag;
    a.swap = swapFlag;
    return send(host, kGuestCheckOut, a);
}

int32_t sendGuestRoomChange(const HostCallbacks &host, std::string_view newRoomNumber, std::string_view oldRoomNumber,
                            GuestRecord &guest, bool newShareFlag, bool oldShareFlag) {
    Arguments a = guestArguments(newRoomNumber, guest);
    a.oldRoom = oldRoomNumber;
    a.share = newShareFlag;
    a.oldShare = oldShareFlag;
    return send(host, kGuestRoomChange, a);
}

int32_t sendGuestInfoChange(const HostCallbacks &host, std::string_view roomNumber, GuestRecord &guest) {
    Arguments a = guestArguments(roomNumber, guest);
    return send(host, kGuestInfoChange, a);
}

int32_t sendSetWakeUp(const HostCallbacks &host, std::string_view roomNumber, const HostDateTime &wakeUp) {
    Arguments a;
    a.room = roomNumber;
    a.wakeUp = &wakeUp;
    return send(host, kWakeUpSet, a);
}

int32_t sendClearWakeUp(const HostCallbacks &host, std::string_view roomNumber) {
    Arguments a;
    a.room = roomNumber;
    return send(host, kWakeUpClear, a);
}

int32_t sendSetLineStatus(const HostCallbacks &host, std::string_view roomNumber, std::string_view lineStatus) {
    Arguments a;
    a.room = roomNumber;
    a.lineStatus = lineStatus;
    return send(host, kSetLineStatus, a);
}

int32_t sendDoNotDisturb(const HostCallbacks &host, std::string_view roomNumber, GuestRecord &guest, bool on) {
    Arguments a = guestArguments(roomNumber, guest);
    a.on = on;
    return send(host, kDoNotDisturbReq, a);
}

int32_t sendMWILampStatus(const HostCallbacks &host, std::string_view roomNumber, GuestRecord &guest, bool on) {
    Arguments a = guestArguments(roomNumber, guest);
    a.on = on;
    return send(host, kMWILampStatus, a);
}

int32_t sendVoiceMailNotification(const HostCallbacks &host, std::string_view roomNumber, GuestRecord &guest, bool on) {
    Arguments a = guestArguments(roomNumber, guest);
    a.on = on;
    return send(host, kVoiceMailNotice, a);
}

int32_t sendTextMessage(const HostCallbacks &host, TextMessageRecord &message) {
    Arguments a;
    a.message = &message;
    return send(host, kSendText, a);
}

int32_t sendDeleteTextMessage(const HostCallbacks &host, TextMessageRecord &message) {
    Arguments a;
    a.message = &message;
    return send(host, kDeleteTextMsg, a);
}

}  // namespace roomlink
