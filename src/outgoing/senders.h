// The requests the driver originates, one sender each. Every sender composes its fields, hands the message
// to the host and waits for the acknowledgement; the result is a RequestResult (link/session.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "roomlink/host_abi.h"

namespace roomlink {

// Declares free functions for guest, billing, wake-up, line and message requests and for the two
// ends of a database resync. The host callbacks are an argument of each call, so the caller picks
// the host every time. Text is passed as std::string_view, which must stay valid during the call
// and must not be built from a null pointer.
int32_t sendDatabaseResyncStart(const HostCallbacks &host);
int32_t sendDatabaseResyncEnd(const HostCallbacks &host);
int32_t sendGuestBillItem(const HostCallbacks &host, std::string_view roomNumber, std::string_view guestNumber,
                          std::string_view description, double amount);
int32_t sendGuestBillBalance(const HostCallbacks &host, std::string_view roomNumber, std::string_view guestNumber,
                             double balance);
// The guest number comes before the room number here, the reverse of the billing senders. Both are
// string views, so swapped arguments still compile.
int32_t sendGuestLocatorReport(const HostCallbacks &host, std::string_view guestNumber, std::string_view roomNumber);
int32_t sendGuestCheckIn(const HostCallbacks &host, std::string_view roomNumber, GuestRecord &guest, bool shareFlag,
                         bool swapFlag);
int32_t sendGuestCheckOut(const HostCallbacks &host, std::string_view roomNumber, GuestRecord &guest, bool shareFlag,
                          bool swapFlag);
// The new room and its flag precede the old ones: a move from 101 to 205 passes 205 first. The
// compiler can't catch a swap.
int32_t sendGuestRoomChange(const HostCallbacks &host, std::string_view newRoomNumber, std::string_view oldRoomNumber,
                            GuestRecord &guest, bool newShareFlag, bool oldShareFlag);
int32_t sendGuestInfoChange(const HostCallbacks &host, std::string_view roomNumber, GuestRecord &guest);
int32_t sendSetWakeUp(const HostCallbacks &host, std::string_view roomNumber, const HostDateTime &wakeUp);
int32_t sendClearWakeUp(const HostCallbacks &host, std::string_view roomNumber);
int32_t sendSetLineStatus(const HostCallbacks &host, std::string_view roomNumber, std::string_view lineStatus);
int32_t sendDoNotDisturb(const HostCallbacks &host, std::string_view roomNumber, GuestRecord &guest, bool on);
int32_t sendMWILampStatus(const HostCallbacks &host, std::string_view roomNumber, GuestRecord &guest, bool on);
int32_t sendVoiceMailNotification(const HostCallbacks &host, std::string_view roomNumber, GuestRecord &guest, bool on);
int32_t sendTextMessage(const HostCallbacks &host, TextMessageRecord &message);
int32_t sendDeleteTextMessage(const HostCallbacks &host, TextMessageRecord &message);

}  // namespace roomlink
