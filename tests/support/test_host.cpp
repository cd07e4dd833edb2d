/*
 * Plays the host's side of a session from scripts held in memory and on a simulated clock, so the
 * main loop runs without a real link or real waiting. A test fills the queues, then calls run();
 * the loop calls back into Ops, which finds its TestHost through the context pointer, records the
 * call and takes the next scripted result. Sent messages feed the link: sendMessage passes them to
 * answer(), whose framed acknowledgements readByte hands out byte by byte. Empty reads, sleeps and
 * scripted delays move the clock, and isStopRequested ends the session once the script is used up.
 */
#include "support/test_host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/main_loop.h"

namespace roomlink::testing {
namespace {

// Copies the characters by length and leaves the HostText with its owner; a callback that has to
// release the text does so after this copy.
std::string textOf(HostText text) { return std::string(rlTextChars(text), static_cast<size_t>(rlTextLength(text))); }

void assign(HostText &text, const std::string &value) {
    rlTextAssign(&text, value.data(), static_cast<int32_t>(value.size()));
}

// Folds only ASCII a to z, by subtracting 32, so the result does not depend on the process locale
// and bytes above 0x7F must match exactly.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
        if (up(a[i]) != up(b[i])) return false;
    }
    return true;
}

// Takes the text between the quotes after the first name=" in the message, and returns an empty
// string when there is none. For Sequence="42" it yields 42. If the closing quote is missing, end
// is npos and substr stops at the end of the message, so the rest of it is returned.
std::string attributeOf(std::string_view message, std::string_view name) {
    std::string key = std::string(name) + "=\"";
    size_t at = message.find(key);
    if (at == std::string_view::npos) return {};
    at += key.size();
    size_t end = message.find('"', at);
    return std::string(message.substr(at, end - at));
}

// Copies an event into plain strings and bools so that the record outlives the loop's HostEvent.
// fetchTime is not part of the copy; completeEvent stores it separately.
EventSpec specOf(const HostEvent &e) {
    EventSpec s;
    s.commandCode = textOf(e.commandCode);
    s.roomNumber = textOf(e.roomNumber);
    s.oldRoomNumber = textOf(e.oldRoomNumber);
    s.guestId = e.guestId;
    s.shareFlag = e.shareFlag != 0;
    s.oldShareFlag = e.oldShareFlag != 0;
    s.switchFlag = e.switchFlag != 0;
    s.lineStatus = textOf(e.lineStatus);
    s.messageId = textOf(e.messageId);
    s.eventDate = e.eventDate;
    s.eventTime = e.eventTime;
    return s;
}

// The reverse of specOf. It leaves fetchTime as the caller has it, so a time found there at
// completion did not come from the script.
void fillEvent(HostEvent &e, const EventSpec &s) {
    assign(e.commandCode, s.commandCode);
    assign(e.roomNumber, s.roomNumber);
    assign(e.oldRoomNumber, s.oldRoomNumber);
    e.guestId = s.guestId;
    e.shareFlag = s.shareFlag;
    e.oldShareFlag = s.oldShareFlag;
    e.switchFlag = s.switchFlag;
    assign(e.lineStatus, s.lineStatus);
    assign(e.messageId, s.messageId);
    e.eventDate = s.eventDate;
    e.eventTime = s.eventTime;
}

TestHost &self(void *context) { return *static_cast<TestHost *>(context); }

// Takes results in the order they were queued and falls back to 0 when none are left, so a test
// scripts only the calls up to the last one that must differ. With {0, 5} the second call gets 5
// and the third gets 0.
int32_t nextResult(std::deque<int32_t> &results) {
    if (results.empty()) return 0;
    const int32_t result = results.front();
    results.pop_front();
    return result;
}

}  // namespace

std::string describe(const HostDateTime &value) {
    RoomlinkDateParts p;
    if (rlDateTimeToParts(value, &p) != 0) return "invalid";
    char out[64];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute,
                  p.second);
    return out;
}

HostDateTime dateTime(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second) {
    return rlDateTimeFromParts(year, month, day, hour, minute, second);
}

// Reads the stamp that a message carries in its Date and Time fields, cut by position: 20210303
// and 140509 become 2021-03-03 14:05:09. A field of the wrong length gives the invalid date-time
// instead of a partly read one.
HostDateTime sentAt(std::string_view message) {
    const std::string date = fieldOf(message, "Date");
    const std::string time = fieldOf(message, "Time");
    if (date.size() != 8 || time.size() != 6) return HostDateTime{0, ROOMLINK_DT_INVALID};
    auto number = [](const std::string &text, size_t at, size_t length) {
        return static_cast<int32_t>(std::atoi(text.substr(at, length).c_str()));
    };
    return rlDateTimeFromParts(number(date, 0, 4), number(date, 4, 2), number(date, 6, 2), number(time, 0, 2),
                               number(time, 2, 2), number(time, 4, 2));
}

// Positive when b is later than a. Dates are fractions of a day held as doubles, so one second may
// come out as 0.99999; adding or subtracting a half before the cast rounds to the nearest second
// on both sides of zero, where the cast alone would cut it to 0.
int64_t secondsBetween(const HostDateTime &a, const HostDateTime &b) {
    const double seconds = (b.days - a.days) * 86400.0;
    return static_cast<int64_t>(seconds >= 0 ? seconds + 0.5 : seconds - 0.5);
}

std::string commandOf(std::string_view message) { return attributeOf(message, "Command"); }

// A message without a Sequence attribute gives 0, because atol reads the empty string as 0; the
// result cannot tell that case from a real sequence of 0.
int32_t sequenceOf(std::string_view message) {
    return static_cast<int32_t>(std::atol(attributeOf(message, "Sequence").c_str()));
}

// Matches the exact spelling that exchangeMessage writes, with Field before Value and one space
// between them. The marker <absent> keeps a field that is missing apart from one that is present
// with an empty value.
std::string fieldOf(std::string_view message, std::string_view field) {
    std::string key = "<VipData Field=\"" + std::string(field) + "\" Value=\"";
    size_t at = message.find(key);
    if (at == std::string_view::npos) return "<absent>";
    at += key.size();
    return std::string(message.substr(at, message.find('"', at) - at));
}

// The given fields go in ahead of the fixed Date and Time. Since fieldOf returns the first match,
// a Date or Time passed by the caller is the one it finds. Values are inserted as they stand, so a
// caller who needs escaped markup characters must pass them already escaped.
std::string exchangeMessage(std::string_view command, int32_t sequence,
                            const std::vector<std::pair<std::string, std::string>> &fields) {
    std::string out = "<VipMsg Command=\"" + std::string(command) + "\" Sequence=\"" + std::to_string(sequence) + "\">";
    for (const auto &[name, value] : fields)
        out += "<VipData Field=\"" + name + "\" Value=\"" + value + "\" Type=\"String\"/>";
    out += "<VipData Field=\"Date\" Value=\"20210303\" Type=\"String\"/>";
    out += "<VipData Field=\"Time\" Value=\"140509\" Type=\"String\"/></VipMsg>";
    return out;
}

std::string ackMessage(int32_t sequence, bool success, std::string_view errorCode, std::string_view errorMessage) {
    return exchangeMessage("VIPAcknowledgement", sequence,
                           {{"Success", success ? "TRUE" : "FALSE"},
                            {"ErrorCode", std::string(errorCode)},
                            {"ErrorMsg", std::string(errorMessage)}});
}

// Wraps the text as 0x02, the two given characters, the text and 0x03, which is the 4 extra bytes
// reserved: a text of 10 bytes makes a frame of 14. The text is not scanned, so a 0x03 inside it
// goes through unchanged.
std::string frame(std::string_view text, char first, char second) {
    std::string out;
    out.reserve(text.size() + 4);
    out.push_back('\x02');
    out.push_back(first);
    out.push_back(second);
    out.append(text);
    out.push_back('\x03');
    return out;
}

// The host operations, each recording its call.
struct Ops {
    // An index outside the list leaves the entry untouched and still returns 0, so the loop sees
    // whatever it had put there. The request is traced either way.
    static int32_t getGuestEntry(void *c, int32_t index, HostEvent *entry) {
        TestHost &h = self(c);
        h.trace.push_back("guest-entry " + std::to_string(index));
        if (index >= 0 && static_cast<size_t>(index) < h.guestList.size()) fillEvent(*entry, h.guestList[static_cast<size_t>(index)]);
        return 0;
    }
    static int32_t getGuestCount(void *c, int32_t *count) {
        TestHost &h = self(c);
        h.trace.push_back("guest-count");
        *count = static_cast<int32_t>(h.guestList.size());
        return 0;
    }
    // Both branches may write capacity + 1 bytes, so capacity counts characters without the
    // terminator. With capacity 4 the value "abcdef" becomes "abcd" and a zero in the fifth byte.
    // The fill branch puts an x in that fifth byte too and leaves no terminator, which tests how
    // the caller copes with a completely full buffer.
    static int32_t credential(TestHost &h, const std::string &value, char *buffer, int32_t capacity) {
        if (h.fillWholeCredentialBuffer) {
            std::memset(buffer, 'x', static_cast<size_t>(capacity) + 1);
        } else {
            size_t n = std::min(value.size(), static_cast<size_t>(capacity));
            std::memcpy(buffer, value.data(), n);
            buffer[n] = 0;
        }
        return 0;
    }
    static int32_t getUserName(void *c, char *buffer, int32_t capacity) {
        TestHost &h = self(c);
        h.trace.push_back("user-name " + std::to_string(capacity));
        return credential(h, h.userName, buffer, capacity);
    }
    static int32_t getPassword(void *c, char *buffer, int32_t capacity) {
        TestHost &h = self(c);
        h.trace.push_back("password " + std::to_string(capacity));
        return credential(h, h.password, buffer, capacity);
    }
    // The room text arrives by value and is released here, so its characters must be copied into
    // key first. An unknown room leaves the record as the caller prepared it and still returns 0,
    // so "no such guest" shows only in fields that stay unset.
    static int32_t getGuestRecord(void *c, HostText room, GuestRecord *guest) {
        TestHost &h = self(c);
        std::string key = textOf(room);
        rlTextRelease(&room);
        h.trace.push_back("guest-record " + key + " id=" + std::to_string(guest->guestId));
        auto it = h.guests.find(key);
        if (it != h.guests.end()) {
            assign(guest->guestNumber, it->second.guestNumber);
            assign(guest->firstName, it->second.firstName);
            assign(guest->lastName, it->second.lastName);
            assign(guest->title, it->second.title);
            assign(guest->language, it->second.language);
            assign(guest->originate, it->second.originate);
        }
        return 0;
    }
    // Like getGuestRecord, it copies the text before releasing it. An unknown guest number leaves
    // *account unchanged and reports no error.
    static int32_t getGuestAccount(void *c, HostText guestNumber, int32_t *account) {
        TestHost &h = self(c);
        std::string key = textOf(guestNumber);
        rlTextRelease(&guestNumber);
        h.trace.push_back("guest-account " + key);
        auto it = h.accounts.find(key);
        if (it != h.accounts.end()) *account = it->second;
        return 0;
    }
    static int32_t getGuestLocator(void *c, HostText guestNumber, HostText *room) {
        TestHost &h = self(c);
        std::string key = textOf(guestNumber);
        rlTextRelease(&guestNumber);
        h.trace.push_back("guest-locator " + key);
        auto it = h.locator.find(key);
        if (it != h.locator.end()) assign(*room, it->second);
        return 0;
    }
    // On entry *count is the room in items, on return the number filled in. With room for 2 and a
    // list of 3, two items are written and 2 is reported. A billCountOverride above -1000 replaces
    // only the reported number, not what was written, so a test can return a count that disagrees
    // with the items, including zero and small negative ones.
    static int32_t getBillItems(void *c, int32_t account, BillItem *items, int32_t *count) {
        TestHost &h = self(c);
        h.trace.push_back("bill-items " + std::to_string(account));
        h.lastAccountAsked = account;
        h.lastBillCountOnEntry = *count;
        const auto &list = h.billItems[account];
        int32_t n = 0;
        for (const auto &item : list) {
            if (n >= *count) break;
            assign(items[n].description, item.description);
            items[n].amount = item.amount;
            ++n;
        }
        *count = h.billCountOverride > -1000 ? h.billCountOverride : n;
        return 0;
    }
    // The texts belong to the caller's record, so they are read but not released here, unlike the
    // by-value arguments of getGuestRecord. An unknown id leaves messageText as it was.
    static int32_t getTextMessage(void *c, TextMessageRecord *message) {
        TestHost &h = self(c);
        std::string id = textOf(message->messageId);
        h.trace.push_back("text-message " + id + " room=" + textOf(message->roomNumber) +
                          " id=" + std::to_string(message->guestId));
        auto it = h.textMessages.find(id);
        if (it != h.textMessages.end()) assign(message->messageText, it->second);
        return 0;
    }
    // Returns 1 when no event is waiting. Such empty polls are counted in fetches but kept out of
    // the trace, so the trace does not depend on how often the loop asks.
    static int32_t fetchEvent(void *c, HostEvent *event) {
        TestHost &h = self(c);
        ++h.fetches;
        if (h.events.empty()) return 1;
        h.trace.push_back("fetch " + h.events.front().commandCode + " " + h.events.front().roomNumber);
        fillEvent(*event, h.events.front());
        h.events.pop_front();
        h.idle_ = false;  // an event handed out is played out before the scenario counts as finished
        return 0;
    }
    // Records the event as the loop hands it back, not as it was scripted, so changes made by the
    // loop in between are visible to the test. completed and fetchTimes grow together and share
    // their indexes.
    static int32_t completeEvent(void *c, HostEvent *event) {
        TestHost &h = self(c);
        EventSpec s = specOf(*event);
        h.trace.push_back("complete " + s.commandCode + " " + s.roomNumber);
        h.completed.push_back(s);
        h.fetchTimes.push_back(event->fetchTime);
        return 0;
    }
    static int32_t failEvent(void *c, const char *code, HostEvent *event) {
        TestHost &h = self(c);
        EventSpec s = specOf(*event);
        h.trace.push_back(std::string("fail ") + code + " " + s.commandCode + " " + s.roomNumber);
        h.failed.emplace_back(code, s);
        return 0;
    }
    // Returns 0 with a byte, 1 when there is none and -99 for a lost link. The queued steps come
    // first; linkWithoutEnd is asked only when they have run out.
    static int32_t readByte(void *c, uint8_t *byte) {
        TestHost &h = self(c);
        ++h.reads;
        // Delays are used up inside the read that meets them and do not count as a result: with
        // 500 ms and 300 ms queued before a byte, this one call moves the clock 800 ms and returns
        // the byte.
        while (!h.link_.empty() && h.link_.front().kind == ReadStep::kDelay) {
            h.clockMs_ += h.link_.front().delayMs;
            h.link_.pop_front();
        }
        if (h.link_.empty() && h.linkWithoutEnd && h.linkWithoutEnd(*byte)) return 0;
        if (h.link_.empty()) {
            // Only a read that finds nothing left marks the host idle. The clock still moves by
            // idleReadMs, since otherwise a loop waiting for a timeout would read for ever at the
            // same moment.
            h.idle_ = true;
            h.clockMs_ += h.idleReadMs;
            return 1;
        }
        ReadStep step = h.link_.front();
        h.link_.pop_front();
        switch (step.kind) {
            case ReadStep::kByte: *byte = step.byte; return 0;
            case ReadStep::kNoByte: h.clockMs_ += h.idleReadMs; return 1;
            case ReadStep::kLinkLost: return -99;
            case ReadStep::kDelay: break;
        }
        return 1;
    }
    // The message is recorded even when the scripted result is a failure, so sent holds attempts
    // and not just deliveries. A failed send gets no reply, as the other side would not have seen
    // it. An onSend hook takes the place of the automatic answer entirely.
    static int32_t sendMessage(void *c, const char *text, int32_t length) {
        TestHost &h = self(c);
        std::string message(text, static_cast<size_t>(length));
        int32_t result = 0;
        if (!h.sendResults.empty()) {
            result = h.sendResults.front();
            h.sendResults.pop_front();
        }
        h.trace.push_back("send " + message + (result != 0 ? " -> " + std::to_string(result) : ""));
        h.sent.push_back(message);
        if (result == 0) {
            if (h.onSend) h.onSend(h, message);
            else h.answer(message);
        }
        return result;
    }
    // Sources are asked in order: scripted answers, then stopWhen, then the idle rule. While
    // stopAnswers has entries, a 0 there means "go on" and the other two are not consulted, so {0,
    // 0, 1} stops at the third question at the latest and not before it.
    static int32_t isStopRequested(void *c) {
        TestHost &h = self(c);
        ++h.stopQuestions;
        if (h.stopStands_) return 1;
        int32_t answer = 0;
        if (!h.stopAnswers.empty()) {
            answer = h.stopAnswers.front();
            h.stopAnswers.pop_front();
        } else if (h.stopWhen && h.stopWhen(h)) {
            // The idle rule needs all queues empty as well as idle_, because a reply may have been
            // queued, or an event may be waiting, after the last empty read.
            answer = 1;
        } else if (h.stopWhenIdle && h.idle_ && h.link_.empty() && h.events.empty() && h.linkStates.empty()) {
            answer = 1;
        }
        // Once given, a stop stands: later questions return 1 without consulting the script, so
        // the loop may ask again while it is logging out.
        h.stopStands_ = answer != 0;
        return answer;
    }
    // The pointed-to values are copied into the record, as they belong to the caller. The charge
    // is recorded whatever the result. postResults is shared with postRoomStatus and postWakeUp,
    // so its entries go to posts in call order, whichever kind each one is.
    static int32_t postCharge(void *c, int32_t command, const HostDateTime *posted, const HostDateTime *again,
                              const HostTimeSpan *duration, const char *room, int32_t zero, double cost,
                              const char *digits) {
        TestHost &h = self(c);
        h.trace.push_back(std::string("charge ") + room);
        h.charges.push_back({command, *posted, *again, *duration, room, zero, cost, digits});
        return nextResult(h.postResults);
    }
    static int32_t postRoomStatus(void *c, const char *code, const HostDateTime *now, const HostDateTime *again,
                                  const char *room, const char *fixed, const char *status) {
        TestHost &h = self(c);
        h.trace.push_back(std::string("room-status ") + code + " " + room + " " + status);
        h.roomStatuses.push_back({code, *now, *again, room, fixed, status});
        return nextResult(h.postResults);
    }
    static int32_t postWakeUp(void *c, const char *code, const HostDateTime *now, const HostDateTime *wake,
                              const char *room, const HostDateTime *again, const char *status) {
        TestHost &h = self(c);
        h.trace.push_back(std::string("wake-up ") + code + " " + room + " " + status);
        h.wakeUps.push_back({code, *now, *wake, *again, room, status});
        return nextResult(h.postResults);
    }
    static int32_t writeLog(void *c, const HostDateTime *when, const char *text) {
        TestHost &h = self(c);
        h.trace.push_back(std::string("log ") + text);
        h.logs.push_back({*when, text});
        return 0;
    }
    static int32_t setLinkStatus(void *c, int32_t status) {
        TestHost &h = self(c);
        h.trace.push_back("link-status " + std::to_string(status));
        h.linkStatuses.push_back(status);
        return 0;
    }
    // Returns 0 without a trace line when no change is scripted, which keeps routine polling out
    // of the trace.
    static int32_t pollLinkState(void *c) {
        TestHost &h = self(c);
        if (h.linkStates.empty()) return 0;
        int32_t state = h.linkStates.front();
        h.linkStates.pop_front();
        h.idle_ = false;  // a scenario's link changes are played out before it counts as finished
        h.trace.push_back("link-state " + std::to_string(state));
        return state;
    }
    static int32_t reportTimeout(void *c) {
        TestHost &h = self(c);
        h.trace.push_back("timeout");
        ++h.timeouts;
        return 0;
    }
};

// Ops and the seam get this object's address as their context, so the host must stay at the same
// address while they are in use.
TestHost::TestHost(LocalTime start) : start_(start) {
    callbacks_.hostContext = this;
    callbacks_.hostGetGuestEntry = Ops::getGuestEntry;
    callbacks_.hostGetGuestCount = Ops::getGuestCount;
    callbacks_.hostGetUserName = Ops::getUserName;
    callbacks_.hostGetPassword = Ops::getPassword;
    callbacks_.hostGetGuestRecord = Ops::getGuestRecord;
    callbacks_.hostGetGuestAccount = Ops::getGuestAccount;
    callbacks_.hostGetGuestLocator = Ops::getGuestLocator;
    callbacks_.hostGetBillItems = Ops::getBillItems;
    callbacks_.hostGetTextMessage = Ops::getTextMessage;
    callbacks_.hostFetchEvent = Ops::fetchEvent;
    callbacks_.hostCompleteEvent = Ops::completeEvent;
    callbacks_.hostFailEvent = Ops::failEvent;
    callbacks_.hostReadByte = Ops::readByte;
    callbacks_.hostSendMessage = Ops::sendMessage;
    callbacks_.hostIsStopRequested = Ops::isStopRequested;
    callbacks_.hostPostCharge = Ops::postCharge;
    callbacks_.hostPostRoomStatus = Ops::postRoomStatus;
    callbacks_.hostPostWakeUp = Ops::postWakeUp;
    callbacks_.hostWriteLog = Ops::writeLog;
    callbacks_.hostSetLinkStatus = Ops::setLinkStatus;
    callbacks_.hostPollLinkState = Ops::pollLinkState;
    callbacks_.hostReportTimeout = Ops::reportTimeout;

    seam_.context = this;
    seam_.monotonicMs = [](void *c) { return self(c).clockMs_; };
    // The drift is added before the time is read, so a nonzero localStepSeconds already shows in
    // the first answer. With a step of 1, successive questions see the wall clock move a second
    // each while the monotonic clock stands still.
    seam_.localNow = [](void *c) {
        TestHost &h = self(c);
        h.localDriftSeconds_ += h.localStepSeconds;
        return h.localTime();
    };
    // No real time passes; the sleep is traced and added to the clock, so long waits cost a test
    // nothing.
    seam_.sleepMs = [](void *c, int32_t ms) {
        TestHost &h = self(c);
        h.trace.push_back("sleep " + std::to_string(ms));
        h.clockMs_ += ms;
    };
    installTimeSeam(&seam_);
}

// The installed seam points into this object, so it has to be taken out before the object goes
// away.
TestHost::~TestHost() { installTimeSeam(nullptr); }

int32_t TestHost::run() { return runMainLoop(callbacks_); }

// The wall clock follows the simulated one: a clockMs_ of 1000000 stands for start_, and 1065000
// with no drift is 65 seconds later. Whole seconds are added as a fraction of a day, and the
// conversion back to parts carries them over midnight and month ends.
LocalTime TestHost::localTime() const {
    HostDateTime base = rlDateTimeFromParts(start_.year, start_.month, start_.day, start_.hour, start_.minute,
                                            start_.second);
    int64_t seconds = (clockMs_ - 1000000) / 1000 + localDriftSeconds_;
    base.days += static_cast<double>(seconds) / 86400.0;
    RoomlinkDateParts p;
    rlDateTimeToParts(base, &p);
    return LocalTime{p.year, p.month, p.day, p.hour, p.minute, p.second};
}

void TestHost::queueFrame(std::string_view message, char first, char second) { queueBytes(frame(message, first, second)); }

// Clears idle_, as the other queue methods do, so new input has to be read to its end before the
// idle rule can stop the session.
void TestHost::queueBytes(std::string_view bytes) {
    for (char c : bytes) link_.push_back(ReadStep{ReadStep::kByte, static_cast<uint8_t>(c)});
    idle_ = false;
}

void TestHost::queueNoByte(int count) {
    for (int i = 0; i < count; ++i) link_.push_back(ReadStep{ReadStep::kNoByte, 0});
    idle_ = false;
}

void TestHost::queueLinkLost(int count) {
    for (int i = 0; i < count; ++i) link_.push_back(ReadStep{ReadStep::kLinkLost, 0});
    idle_ = false;
}

// The delay takes its place among the bytes and costs time only when a read reaches it, so it
// separates what was queued before it from what follows.
void TestHost::queueDelay(int64_t ms) {
    ReadStep step;
    step.kind = ReadStep::kDelay;
    step.delayMs = ms;
    link_.push_back(step);
    idle_ = false;
}

// Puts the log-in acknowledgement on the link before the session starts, so frames queued
// afterwards are read behind it. The automatic reply to VIPBind is silenced first; otherwise a
// second acknowledgement would arrive after those frames. The flag makes repeated calls harmless,
// so queueAfterLogIn can call this every time.
void TestHost::answerLogIn() {
    if (logInScripted_) return;
    ignore("VIPBind");
    queueFrame(ackMessage(0));
    logInScripted_ = true;
}

void TestHost::queueAfterLogIn(std::string_view message) {
    answerLogIn();
    queueFrame(message);
}

// Replies queue up per command and serve one message each: two calls for the same command script
// its first and second sending, and later ones get the default reply.
void TestHost::replyTo(std::string_view command, Reply reply) {
    replies_[std::string(command)].push_back(std::move(reply));
}

void TestHost::refuse(std::string_view command, std::string_view code, std::string_view message) {
    Reply reply;
    reply.kind = Reply::kNegative;
    reply.errorCode = std::string(code);
    reply.errorMessage = std::string(message);
    replyTo(command, std::move(reply));
}

void TestHost::ignore(std::string_view command) {
    Reply reply;
    reply.kind = Reply::kSilent;
    replyTo(command, std::move(reply));
}

// Acknowledgements get no answer, since answering them would set off an endless exchange. For
// other commands it takes the next scripted reply, or a default one when none is left.
void TestHost::answer(const std::string &message) {
    std::string command = commandOf(message);
    if (!autoAcknowledge || sameIgnoringCase(command, "VIPAcknowledgement")) return;
    int32_t sequence = sequenceOf(message);
    Reply reply;
    auto it = replies_.find(command);
    if (it != replies_.end() && !it->second.empty()) {
        reply = std::move(it->second.front());
        it->second.pop_front();
    }
    // These messages go on the link ahead of the acknowledgement, so the loop meets them while it
    // is still waiting for its answer.
    for (const auto &before : reply.before) queueFrame(before);
    switch (reply.kind) {
        case Reply::kPositive: queueFrame(ackMessage(sequence)); break;
        case Reply::kNegative: queueFrame(ackMessage(sequence, false, reply.errorCode, reply.errorMessage)); break;
        case Reply::kSilent: break;
        // Acknowledges a different sequence from the one sent: with sequence 7 and an offset of
        // 100 the reply carries 107.
        case Reply::kForeignSequence: queueFrame(ackMessage(sequence + reply.sequenceOffset)); break;
    }
}

std::vector<std::string> TestHost::logTexts() const {
    std::vector<std::string> out;
    for (const auto &line : logs) out.push_back(line.text);
    return out;
}

// Lists failed sends too, because sendMessage records a message before it looks at the result.
std::vector<std::string> TestHost::sentCommands() const {
    std::vector<std::string> out;
    for (const auto &message : sent) out.push_back(commandOf(message));
    return out;
}

// Keeps the order of the trace and compares only the start of a line: "guest-" selects the entry,
// count, record, account and locator calls together, and an empty prefix returns the whole trace.
std::vector<std::string> TestHost::traceOf(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto &line : trace)
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
    return out;
}

}  // namespace roomlink::testing
