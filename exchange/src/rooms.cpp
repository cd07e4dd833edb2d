#include "rooms.h"

#include <algorithm>
#include <cstdio>

#include "clock.h"
#include "codepage.h"
#include "link/compose.h"
#include "link/text_compare.h"

namespace roomlink::exchange {
namespace {

Guest guestFrom(const Message &m) {
    Guest g;
    g.number = m.value("GuestNumber");
    g.firstName = m.value("GuestFirstName");
    g.lastName = m.value("GuestLastName");
    g.title = m.value("GuestTitle");
    g.language = m.value("GuestLanguage");
    g.originate = m.value("GuestOriginate");
    g.displayName = m.value("GuestDisplayName");
    g.share = flagValue(m.value("ShareFlag"));
    g.swap = flagValue(m.value("SwapFlag"));
    return g;
}

// A sharer joins the room's guests (replacing an earlier record of the same guest); anyone else takes the
// room alone.
void seat(std::vector<Guest> &guests, Guest guest) {
    if (guest.share) {
        auto same = std::find_if(guests.begin(), guests.end(), [&](const Guest &g) { return g.number == guest.number; });
        if (same != guests.end()) {
            *same = std::move(guest);
            return;
        }
        guests.push_back(std::move(guest));
    } else {
        guests.assign(1, std::move(guest));
    }
}

std::string utf8(const std::string &text) { return cp1250ToUtf8(text); }

std::string onOff(bool flag) { return flag ? "on" : "off"; }

// Text message numbers as the exchange files them: the sender rewrites " 07" to "7", the deleter does not.
std::string messageKey(const std::string &id) { return std::to_string(leadingInteger(id)); }

}  // namespace

bool flagValue(const std::string &text) { return equalsIgnoringCase(text, "TRUE"); }

const Room *RoomBook::room(const std::string &number) const {
    auto it = rooms_.find(number);
    return it != rooms_.end() ? &it->second : nullptr;
}

void RoomBook::vacateIfEmpty(Room &room) {
    if (!room.guests.empty()) return;
    // The next guest must not inherit the last one's lamp, calls or messages.
    room.doNotDisturb = room.messageLamp = room.voiceMail = false;
    room.wakeUp.reset();
    room.textMessages.clear();
}

void RoomBook::setWakeUp(const std::string &room, WakeUpOrder order) {
    rooms_[room].wakeUp = std::move(order);
    queueWakeUp(room);
}

void RoomBook::queueWakeUp(const std::string &room) {
    const Room &r = rooms_[room];
    if (!r.wakeUp || !r.wakeUp->armed) return;
    if (auto at = parseExchangeDateTime(r.wakeUp->date, r.wakeUp->time)) wakeUps_.emplace(civilToSeconds(*at), room);
}

bool RoomBook::wakeUpStill(const std::pair<int64_t, std::string> &entry) const {
    const Room *r = room(entry.second);
    if (r == nullptr || !r->wakeUp || !r->wakeUp->armed) return false;
    auto at = parseExchangeDateTime(r->wakeUp->date, r->wakeUp->time);
    return at && civilToSeconds(*at) == entry.first;
}

std::vector<std::string> RoomBook::dueWakeUps(int64_t now) {
    std::vector<std::string> due;
    while (!wakeUps_.empty() && wakeUps_.begin()->first <= now) {
        auto entry = *wakeUps_.begin();
        wakeUps_.erase(wakeUps_.begin());
        if (wakeUpStill(entry) && (due.empty() || due.back() != entry.second)) due.push_back(entry.second);
    }
    return due;
}

std::optional<int64_t> RoomBook::nextWakeUpSeconds() const {
    // A stale entry makes the loop look once too early, and is dropped when due.
    if (wakeUps_.empty()) return std::nullopt;
    return wakeUps_.begin()->first;
}

void RoomBook::disarmWakeUp(const std::string &room) {
    auto it = rooms_.find(room);
    if (it != rooms_.end() && it->second.wakeUp) it->second.wakeUp->armed = false;
}

std::optional<WakeUpOrder> RoomBook::clearWakeUp(const std::string &room) {
    auto it = rooms_.find(room);
    if (it == rooms_.end()) return std::nullopt;
    std::optional<WakeUpOrder> order = std::move(it->second.wakeUp);
    it->second.wakeUp.reset();
    return order;
}

void RoomBook::recordCharge(const std::string &room, int64_t cents) {
    Room &r = rooms_[room];
    ++r.charges;
    r.chargedCents += cents;
}

void RoomBook::recordWakeUpReport(const std::string &room, const std::string &status) {
    rooms_[room].wakeUpReports.push_back(status);
}

Applied RoomBook::apply(const Message &m) {
    Applied result;
    const std::string &cmd = m.command;
    auto require = [&](const char *field) {
        if (!result.refusal.empty()) return false;
        if (m.value(field).empty()) result.refusal = std::string("Missing ") + field;
        return result.refusal.empty();
    };
    std::string roomNumber = m.value("RoomNumber");

    if (sameCommand(cmd, "VIPGuestCheckIn")) {
        if (!require("RoomNumber")) return result;
        Guest guest = guestFrom(m);
        result.summary = "room " + utf8(roomNumber) + ": " + (resync_ ? "resync " : "") + "check-in of guest " +
                         utf8(guest.number) + " \"" + utf8(guest.displayName) + "\"" + (guest.share ? " (sharing)" : "");
        if (resync_) {
            seat((*resync_)[roomNumber], std::move(guest));
        } else {
            seat(rooms_[roomNumber].guests, std::move(guest));
        }
    } else if (sameCommand(cmd, "VIPGuestCheckOut")) {
        if (!require("RoomNumber")) return result;
        Room &room = rooms_[roomNumber];
        std::string number = m.value("GuestNumber");
        if (flagValue(m.value("ShareFlag"))) {
            std::erase_if(room.guests, [&](const Guest &g) { return g.number == number; });
        } else {
            room.guests.clear();
        }
        vacateIfEmpty(room);
        result.summary = "room " + utf8(roomNumber) + ": check-out of guest " + utf8(number) + ", " +
                         std::to_string(room.guests.size()) + " left";
    } else if (sameCommand(cmd, "VIPGuestRoomChange")) {
        if (!require("NewRoomNumber") || !require("OldRoomNumber")) return result;
        std::string oldNumber = m.value("OldRoomNumber"), newNumber = m.value("NewRoomNumber");
        std::string number = m.value("GuestNumber");
        Room &from = rooms_[oldNumber];
        Guest guest;
        guest.number = number;
        auto it = std::find_if(from.guests.begin(), from.guests.end(), [&](const Guest &g) { return g.number == number; });
        if (it != from.guests.end()) {
            guest = *it;
            from.guests.erase(it);
        }
        guest.share = flagValue(m.value("NewShareFlag"));
        Room &to = rooms_[newNumber];
        seat(to.guests, std::move(guest));
        if (from.guests.empty()) {
            // The guest takes the room's orders along.
            to.wakeUp = from.wakeUp;
            queueWakeUp(newNumber);
            to.textMessages = from.textMessages;
            to.doNotDisturb = from.doNotDisturb;
            to.messageLamp = from.messageLamp;
            to.voiceMail = from.voiceMail;
            vacateIfEmpty(from);
        }
        result.summary = "guest " + utf8(number) + " moved from room " + utf8(oldNumber) + " to " + utf8(newNumber);
    } else if (sameCommand(cmd, "VIPGuestInfoChange")) {
        if (!require("RoomNumber")) return result;
        Room &room = rooms_[roomNumber];
        Guest update = guestFrom(m);
        auto it = std::find_if(room.guests.begin(), room.guests.end(),
                               [&](const Guest &g) { return g.number == update.number; });
        if (it != room.guests.end()) {
            update.share = it->share;
            update.swap = it->swap;
            *it = std::move(update);
        } else {
            update.share = !room.guests.empty();
            room.guests.push_back(std::move(update));
        }
        result.summary = "room " + utf8(roomNumber) + ": guest data of " + utf8(m.value("GuestNumber")) + " now \"" +
                         utf8(m.value("GuestDisplayName")) + "\"";
    } else if (sameCommand(cmd, "VIPSetWakeUp")) {
        if (!require("RoomNumber")) return result;
        std::string date = m.value("WakeUpDate"), time = m.value("WakeUpTime");
        if (equalsIgnoringCase(date, "NULL") || equalsIgnoringCase(time, "NULL")) {
            rooms_[roomNumber].wakeUp.reset();
            result.summary = "room " + utf8(roomNumber) + ": wake-up cleared";
        } else if (!parseExchangeDateTime(date, time)) {
            result.refusal = "Invalid wake-up time";
        } else {
            rooms_[roomNumber].wakeUp = WakeUpOrder{date, time, true};
            queueWakeUp(roomNumber);
            result.summary = "room " + utf8(roomNumber) + ": wake-up ordered for " + utf8(date) + " " + utf8(time);
        }
    } else if (sameCommand(cmd, "VIPSetLineStatus")) {
        if (!require("RoomNumber")) return result;
        rooms_[roomNumber].classOfService = m.value("LineStatus");
        result.summary = "room " + utf8(roomNumber) + ": class of service " + utf8(m.value("LineStatus"));
    } else if (sameCommand(cmd, "VIPDoNotDisturb") || sameCommand(cmd, "VIPMWILampStatus") ||
               sameCommand(cmd, "VIPVoiceMailNotification")) {
        if (!require("RoomNumber")) return result;
        Room &room = rooms_[roomNumber];
        struct Switch {
            const char *command, *field, *what;
            bool Room::*flag;
        };
        static const Switch kSwitches[] = {
            {"VIPDoNotDisturb", "DoNotDisturbFlag", "do-not-disturb", &Room::doNotDisturb},
            {"VIPMWILampStatus", "MWILampStatusFlag", "message lamp", &Room::messageLamp},
            {"VIPVoiceMailNotification", "VoiceMailFlag", "voice mail", &Room::voiceMail},
        };
        for (const Switch &s : kSwitches) {
            if (!sameCommand(cmd, s.command)) continue;
            room.*s.flag = flagValue(m.value(s.field));
            result.summary = "room " + utf8(roomNumber) + ": " + s.what + " " + onOff(room.*s.flag);
        }
    } else if (sameCommand(cmd, "VIPSendTextMessage")) {
        if (!require("RoomNumber") || !require("TextMessageId")) return result;
        rooms_[roomNumber].textMessages[messageKey(m.value("TextMessageId"))] = m.value("TextMessage");
        result.summary = "room " + utf8(roomNumber) + ": text message " + utf8(m.value("TextMessageId")) + " \"" +
                         utf8(m.value("TextMessage")) + "\"";
    } else if (sameCommand(cmd, "VIPDeleteTextMessage")) {
        if (!require("RoomNumber") || !require("TextMessageId")) return result;
        size_t erased = rooms_[roomNumber].textMessages.erase(messageKey(m.value("TextMessageId")));
        result.summary = "room " + utf8(roomNumber) + ": text message " + utf8(m.value("TextMessageId")) +
                         (erased ? " deleted" : " deleted (none held)");
    } else if (sameCommand(cmd, "VIPDatabaseResyncStart")) {
        resync_.emplace();
        result.summary = "resynchronisation started";
    } else if (sameCommand(cmd, "VIPDatabaseResyncEnd")) {
        if (!resync_) {
            result.summary = "resynchronisation end without a start (nothing replaced)";
            return result;
        }
        size_t guests = 0;
        for (auto &[number, room] : rooms_) room.guests.clear();
        for (auto &[number, list] : *resync_) {
            guests += list.size();
            rooms_[number].guests = std::move(list);
        }
        for (auto &[number, room] : rooms_) vacateIfEmpty(room);
        resync_.reset();
        ++resyncsCompleted_;
        result.summary = "resynchronisation ended: " + std::to_string(guests) + " guests now in the house";
    } else if (sameCommand(cmd, "VIPGuestBillItem")) {
        if (!require("RoomNumber")) return result;
        Room &room = rooms_[roomNumber];
        if (!room.billOpen) {
            room.bill.clear();
            room.balance.clear();
            room.billOpen = true;
        }
        room.bill.push_back({m.value("ItemDescription"), m.value("ItemAmount")});
        result.summary = "room " + utf8(roomNumber) + ": bill item \"" + utf8(m.value("ItemDescription")) + "\" " +
                         utf8(m.value("ItemAmount"));
    } else if (sameCommand(cmd, "VIPGuestBillBalance")) {
        if (!require("RoomNumber")) return result;
        Room &room = rooms_[roomNumber];
        if (!room.billOpen) room.bill.clear();
        room.billOpen = false;
        room.balance = m.value("BalanceAmount");
        result.summary = "room " + utf8(roomNumber) + ": bill balance " + utf8(room.balance) + " (" +
                         std::to_string(room.bill.size()) + " items)";
    } else if (sameCommand(cmd, "VIPGuestLocatorReport")) {
        if (!require("GuestNumber")) return result;
        bool found = flagValue(m.value("AnswerStatus"));
        locator_[m.value("GuestNumber")] = found ? roomNumber : std::string();
        result.summary = "guest " + utf8(m.value("GuestNumber")) +
                         (found ? " is in room " + utf8(roomNumber) : std::string(" is not in the house"));
    } else {
        result.known = false;
    }
    return result;
}

std::string RoomBook::summary() const {
    std::string out;
    for (const auto &[number, room] : rooms_) {
        std::string line = "room " + utf8(number) + ":";
        if (room.guests.empty()) line += " vacant";
        for (const Guest &g : room.guests) {
            line += " guest " + utf8(g.number) + " \"" + utf8(g.displayName) + "\"";
            if (g.share) line += " (sharing)";
        }
        if (!room.classOfService.empty()) line += "; class of service " + utf8(room.classOfService);
        if (room.doNotDisturb) line += "; do-not-disturb";
        if (room.messageLamp) line += "; message lamp";
        if (room.voiceMail) line += "; voice mail";
        if (room.wakeUp) line += "; wake-up " + utf8(room.wakeUp->date) + " " + utf8(room.wakeUp->time);
        if (!room.textMessages.empty()) line += "; " + std::to_string(room.textMessages.size()) + " text messages";
        if (!room.roomStatus.empty()) line += "; status " + utf8(room.roomStatus);
        if (room.charges > 0) {
            char amount[48];
            std::snprintf(amount, sizeof amount, "%lld.%02lld", static_cast<long long>(room.chargedCents / 100),
                          static_cast<long long>(room.chargedCents % 100));
            line += "; " + std::to_string(room.charges) + " calls charged " + amount;
        }
        if (!room.balance.empty()) line += "; bill balance " + utf8(room.balance);
        if (!room.wakeUpReports.empty()) line += "; wake-up calls " + std::to_string(room.wakeUpReports.size());
        out += line + '\n';
    }
    if (out.empty()) out = "no rooms\n";
    return out;
}

}  // namespace roomlink::exchange
