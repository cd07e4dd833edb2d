// What the exchange keeps per room, as the driver's requests set it, and what its own actions record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "message.h"

namespace roomlink::exchange {

struct Guest {
    std::string number, firstName, lastName, title, language, originate, displayName;
    bool share = false;
    bool swap = false;
};

struct WakeUpOrder {
    std::string date;   // YYYYMMDD
    std::string time;   // HHMMSS
    bool armed = true;  // an order already past when given never rings
};

struct BillLine {
    std::string description;
    std::string amount;
};

struct Room {
    std::vector<Guest> guests;
    bool doNotDisturb = false;
    bool messageLamp = false;
    bool voiceMail = false;
    std::string classOfService;
    std::optional<WakeUpOrder> wakeUp;
    std::map<std::string, std::string> textMessages;  // by message number
    std::string roomStatus;                           // last code the exchange reported
    // The bill the driver sent back last, and the balance of it.
    std::vector<BillLine> bill;
    std::string balance;
    int32_t charges = 0;
    int64_t chargedCents = 0;
    std::vector<std::string> wakeUpReports;  // answer statuses reported, in order
    bool billOpen = false;                   // items came, the balance not yet
};

// What applying a request did.
struct Applied {
    bool known = true;    // the command is one the exchange takes
    std::string refusal;  // why the request is refused (a required field empty, a bad value); empty: taken
    std::string summary;  // what changed, one line for the console, UTF-8
};

class RoomBook {
public:
    // A request of the driver (not the log-in, poll or log-out).
    Applied apply(const Message &request);

    // The exchange's own side.
    void setWakeUp(const std::string &room, WakeUpOrder order);
    std::optional<WakeUpOrder> clearWakeUp(const std::string &room);
    void disarmWakeUp(const std::string &room);
    void recordRoomStatus(const std::string &room, const std::string &code) { rooms_[room].roomStatus = code; }
    void recordCharge(const std::string &room, int64_t cents);
    void recordWakeUpReport(const std::string &room, const std::string &status);

    // The rooms whose armed wake-up is due at `now` (simulated seconds), and when the next one is due: from a queue
    // of the orders given, not a walk over the rooms.
    std::vector<std::string> dueWakeUps(int64_t now);
    std::optional<int64_t> nextWakeUpSeconds() const;

    const std::map<std::string, Room> &rooms() const { return rooms_; }
    const Room *room(const std::string &number) const;
    bool inResync() const { return resync_.has_value(); }
    int32_t resyncsCompleted() const { return resyncsCompleted_; }
    // guest number -> room ("" when the driver reported the guest not in the house)
    const std::map<std::string, std::string> &locatorAnswers() const { return locator_; }

    // A readable table of every room with anything in it, UTF-8.
    std::string summary() const;

private:
    void vacateIfEmpty(Room &room);
    void queueWakeUp(const std::string &room);  // the room's order as it now is; older entries are skipped when due
    bool wakeUpStill(const std::pair<int64_t, std::string> &entry) const;

    std::map<std::string, Room> rooms_;
    // (when it is due, room): every armed order given; an entry that no longer matches its room's order is stale.
    std::set<std::pair<int64_t, std::string>> wakeUps_;
    std::optional<std::map<std::string, std::vector<Guest>>> resync_;  // guests collected inside a bracket
    int32_t resyncsCompleted_ = 0;
    std::map<std::string, std::string> locator_;
};

// "TRUE" (letter case ignored) is true, anything else false.
bool flagValue(const std::string &text);

}  // namespace roomlink::exchange
