// The test host: every host operation on a real HostCallbacks record, scripted bytes from the exchange,
// scripted answers, host data, and a trace of every call in order. It also owns the driver's clock while it
// lives: time passes only when an idle read, a sleep or the test itself says so.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/time_seam.h"
#include "roomlink/host_abi.h"

namespace roomlink::testing {

// One step of what the link delivers to hostReadByte.
struct ReadStep {
    enum Kind { kByte, kNoByte, kLinkLost, kDelay } kind = kByte;
    uint8_t byte = 0;
    int64_t delayMs = 0;
};

// A host event (or guest-list entry) as the test writes it.
struct EventSpec {
    std::string commandCode;
    std::string roomNumber;
    std::string oldRoomNumber;
    int32_t guestId = 0;
    bool shareFlag = false;
    bool oldShareFlag = false;
    bool switchFlag = false;
    std::string lineStatus;
    std::string messageId;
    HostDateTime eventDate{0, 0};
    HostDateTime eventTime{0, 0};
};

struct GuestSpec {
    std::string guestNumber;
    std::string firstName;
    std::string lastName;
    std::string title;
    std::string language;
    std::string originate;
};

struct BillItemSpec {
    std::string description;
    double amount = 0;
};

struct LogLine {
    HostDateTime when;
    std::string text;
};

struct ChargePost {
    int32_t command;
    HostDateTime posted, postedAgain;
    HostTimeSpan duration;
    std::string room;
    int32_t zero;
    double cost;
    std::string digits;
};

struct WakeUpPost {
    std::string code;
    HostDateTime now, wakeUp, wakeUpAgain;
    std::string room, status;
};

struct RoomStatusPost {
    std::string code;
    HostDateTime now, nowAgain;
    std::string room, fixed, status;
};

// The command and sequence of a composed message (found by plain text search, independent of the driver).
std::string commandOf(std::string_view message);
int32_t sequenceOf(std::string_view message);
// The Value of the first VipData field with this name, or "<absent>".
std::string fieldOf(std::string_view message, std::string_view field);

// Exchange-side messages for scripts.
std::string exchangeMessage(std::string_view command, int32_t sequence,
                            const std::vector<std::pair<std::string, std::string>> &fields = {});
std::string ackMessage(int32_t sequence, bool success = true, std::string_view errorCode = "0",
                       std::string_view errorMessage = "OK");
// STX, two bytes, the text, ETX.
std::string frame(std::string_view text, char first = '0', char second = '0');

class TestHost {
public:
    // Starts the fake clock at this local moment (3 March 2021, 14:05:09 unless told otherwise).
    explicit TestHost(LocalTime start = LocalTime{2021, 3, 3, 14, 5, 9});
    ~TestHost();
    TestHost(const TestHost &) = delete;
    TestHost &operator=(const TestHost &) = delete;

    const HostCallbacks *callbacks() const { return &callbacks_; }
    HostCallbacks &mutableCallbacks() { return callbacks_; }
    // Calls the driver's Run through the core library.
    int32_t run();

    // ---- time ----
    int64_t nowMs() const { return clockMs_; }
    void advanceMs(int64_t ms) { clockMs_ += ms; }
    LocalTime localTime() const;
    // Seconds that the local date and time move on with every reading the driver takes, so that a line
    // stamped with one reading can be told from one stamped with another. 0: it follows the clock alone.
    int64_t localStepSeconds = 0;
    // How long an idle hostReadByte waits before it reports "no byte".
    int64_t idleReadMs = 100;

    // ---- the link ----
    void queueFrame(std::string_view message, char first = '0', char second = '0');
    void queueBytes(std::string_view bytes);
    void queueNoByte(int count = 1);
    void queueLinkLost(int count = 1);
    // Time that passes before the next scripted step is delivered.
    void queueDelay(int64_t ms);
    // A peer that never stops: once the script has run out, every read takes its byte from here (false: no
    // byte). Such a scenario ends through stopWhen or stopAnswers.
    std::function<bool(uint8_t &)> linkWithoutEnd;
    // Queues a message that the main loop reads once it has logged in: the first call answers the log-in
    // from the script (so the frame is not read, and dropped, by the log-in's own wait).
    void queueAfterLogIn(std::string_view message);
    // Scripts the log-in's positive answer now, so that whatever is queued next reaches the main loop.
    void answerLogIn();
    // Called with every message the driver sends, after it is recorded; the default answers as below.
    std::function<void(TestHost &, const std::string &)> onSend;
    // Default answers: every request but an acknowledgement is acknowledged positively, unless a rule for
    // its command says otherwise. A rule answers one message, then the next rule for that command applies.
    struct Reply {
        enum Kind { kPositive, kNegative, kSilent, kForeignSequence } kind = kPositive;
        std::string errorCode = "0";
        std::string errorMessage = "OK";
        int32_t sequenceOffset = 0;
        std::vector<std::string> before;  // messages the exchange sends first (as frames), e.g. nested requests
    };
    bool autoAcknowledge = true;
    void replyTo(std::string_view command, Reply reply);
    void refuse(std::string_view command, std::string_view code, std::string_view message = "Error");
    void ignore(std::string_view command);
    // Results of hostSendMessage in order; 0 once they run out.
    std::deque<int32_t> sendResults;
    // Results of hostPostCharge, hostPostRoomStatus and hostPostWakeUp in order; 0 once they run out.
    std::deque<int32_t> postResults;

    // ---- stop questions ----
    // Stop once the link script has run out and the driver reads on (the usual end of a scenario).
    bool stopWhenIdle = true;
    // Answers in order before any other rule; non-zero asks to stop. A stop request, once made, stands.
    std::deque<int32_t> stopAnswers;
    std::function<bool(const TestHost &)> stopWhen;
    int stopQuestions = 0;

    // ---- link state and log-in ----
    std::deque<int32_t> linkStates;  // hostPollLinkState answers; 0 once they run out
    std::string userName = "hotel";
    std::string password = "secret";
    bool fillWholeCredentialBuffer = false;  // writes 256 bytes with no terminating zero

    // ---- host data ----
    std::deque<EventSpec> events;
    std::vector<EventSpec> guestList;
    std::map<std::string, GuestSpec> guests;  // by room
    std::map<std::string, int32_t> accounts;  // by guest number
    std::map<int32_t, std::vector<BillItemSpec>> billItems;  // by account
    int32_t billCountOverride = -1000;  // when set (> -1000), the count written whatever the items
    std::map<std::string, std::string> locator;  // guest number -> room
    std::map<std::string, std::string> textMessages;  // message id -> text

    // ---- what the driver did ----
    std::vector<std::string> trace;  // every call but reads and stop questions, one line each
    std::vector<std::string> sent;
    std::vector<LogLine> logs;
    std::vector<int32_t> linkStatuses;
    int timeouts = 0;
    std::vector<ChargePost> charges;
    std::vector<WakeUpPost> wakeUps;
    std::vector<RoomStatusPost> roomStatuses;
    std::vector<EventSpec> completed;
    std::vector<std::pair<std::string, EventSpec>> failed;
    std::vector<HostDateTime> fetchTimes;
    int fetches = 0;
    int reads = 0;
    int32_t lastBillCountOnEntry = 0;
    int32_t lastAccountAsked = 0;

    std::vector<std::string> logTexts() const;
    std::vector<std::string> sentCommands() const;
    // The trace lines that start with this prefix.
    std::vector<std::string> traceOf(std::string_view prefix) const;

private:
    void answer(const std::string &message);

    HostCallbacks callbacks_{};
    TimeSeam seam_{};
    int64_t clockMs_ = 1000000;
    int64_t localDriftSeconds_ = 0;
    LocalTime start_;
    std::deque<ReadStep> link_;
    std::map<std::string, std::deque<Reply>, std::less<>> replies_;
    bool idle_ = false;
    bool logInScripted_ = false;
    bool stopStands_ = false;

    friend struct Ops;
};

// Date-time helpers for assertions.
HostDateTime dateTime(int32_t year, int32_t month, int32_t day, int32_t hour = 0, int32_t minute = 0,
                      int32_t second = 0);
std::string describe(const HostDateTime &value);  // "2024-04-02 10:15:30" or "invalid"
// The Date and Time trailer of a composed message as one date-time.
HostDateTime sentAt(std::string_view message);
// b - a in whole seconds.
int64_t secondsBetween(const HostDateTime &a, const HostDateTime &b);

}  // namespace roomlink::testing
