// The simulated exchange: one listening socket, one driver connection at a time, a single-threaded poll()
// loop that the caller drives step by step, so tests can run it with a clock of their own.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "clock.h"
#include "faults.h"
#include "framing.h"
#include "journal.h"
#include "message.h"
#include "rooms.h"
#include "scenario.h"

namespace roomlink::exchange {

// The exchange numbers its messages 0 to 16380 and wraps.
inline constexpr int32_t kSequenceWindow = 16381;

enum class LoadKind { kCharge, kBill, kLocate, kPoll };

struct LoadPlan {
    double rate = 0;        // messages per second
    double durationS = 0;
    LoadKind kind = LoadKind::kCharge;
    bool active() const { return rate > 0 && durationS > 0; }
};

// A room that does not answer (or whose line is busy) for its first tries wake-up calls.
struct RoomAnswers {
    int64_t tries = 0;
    std::string status = "NOANSWER";  // NOANSWER or BUSY
};

struct ServerConfig {
    std::string host = "127.0.0.1";
    uint16_t port = 5010;
    std::string user;
    std::string password;
    Faults faults;
    std::vector<ScenarioAction> scenario;
    LoadPlan load;
    bool exitAfterScenario = false;
    std::string wakeUpAnswer = "ANSWERED";
    std::map<std::string, RoomAnswers> roomAnswers;  // by room number (Windows-1250, as on the wire)
    CivilTime calendarStart;
    double clockSpeed = 1;
    bool summerTime = false;  // the calendar follows the changes of summer time of the process's zone (TZ)
    int64_t ackTimeoutMs = 11000;  // what the driver allows itself, too
    int64_t waitIdleMs = 30000;    // default bound of wait-idle
    int64_t graceMs = 15000;       // after the last action, for the driver's answers
    int64_t resendAfterMs = 1000;  // a posting the host could not store goes out again this much later
};

struct Counters {
    int64_t connections = 0;
    int64_t logins = 0;
    int64_t refusedLogins = 0;
    int64_t messagesIn = 0;
    int64_t messagesOut = 0;
    int64_t unreadableFrames = 0;
    int64_t acknowledged = 0;   // our messages the driver acknowledged positively
    int64_t refusedByDriver = 0;
    int64_t unanswered = 0;     // our messages with no acknowledgement in time (or lost with the link)
    int64_t strayAcks = 0;      // acknowledgements for no message of ours
    int64_t resent = 0;         // postings sent again after the driver said the host had not stored them
};

class Server {
public:
    Server(ServerConfig config, const Clock &clock, std::ostream *journal, std::ostream *console);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    bool start(std::string &error);
    uint16_t port() const { return port_; }

    // One pass: waits at most maxWaitMs for the sockets (less when a timer is due), handles what came and
    // what is due. False once the simulator has finished (quit, the end of the run, or a stop request).
    bool step(int maxWaitMs);
    void requestStop() { stopRequested_ = true; }
    bool finished() const { return finished_; }

    const RoomBook &rooms() const { return rooms_; }
    const Counters &counters() const { return counters_; }
    const SimulatedCalendar &calendar() const { return calendar_; }
    bool connected() const { return conn_ != nullptr; }
    bool loggedIn() const { return conn_ != nullptr && conn_->loggedIn; }
    bool scenarioDone() const { return scenarioNext_ >= config_.scenario.size(); }
    // Nothing of ours awaits an answer and no answer of ours is held back.
    bool idle() const;

    // Room table, counts and the load figures, for the end of the run.
    std::string report() const;

private:
    struct Outstanding {
        Message message;  // kept whole, so that a posting the host could not store can go out again
        int64_t sentUs = 0;
        bool load = false;
        uint64_t token = 0;  // which sending of its sequence number this is
    };
    struct Waiting {
        Message message;
        bool load;
        std::string again;
    };
    struct Sent {
        int64_t sentUs;
        int32_t sequence;
        uint64_t token;
    };
    struct Resend {
        int64_t dueMs;
        Message message;
        bool load;
        std::string why;  // the refusal it answers, for the journal and the console
    };
    struct Connection {
        int fd = -1;
        uint64_t id = 0;
        FrameReader reader;
        std::string out;
        uint32_t frameNumber = 0;
        bool loggedIn = false;
        bool loggedOut = false;  // answered a log-out: the driver may now close as it pleases
        int64_t received = 0;
        int32_t nextSequence = 1;
        // By sequence number: a number is not given again while its message awaits an answer.
        std::unordered_map<int32_t, Outstanding> outstanding;
        // The same messages in the order sent (and so of their time-outs); entries already answered are skipped.
        std::deque<Sent> sentOrder;
        uint64_t sendings = 0;
        std::deque<Waiting> waiting;  // messages for which no sequence number is free yet, in order
    };
    struct Delayed {
        int64_t dueMs;
        uint64_t connection;
        Message message;
        bool completesLogIn = false;
    };

    // sockets (server.cpp)
    void acceptConnection();
    void readConnection();
    void flushConnection();
    void closeConnection(const std::string &why);
    void finish(const std::string &why);
    // What is queued still goes out (within a second), before a drop or the end.
    void flushQueued();
    int64_t nextDeadlineMs(int64_t nowMs) const;
    void runTimers();
    int64_t elapsedMs() const { return clock_.nowMs() - startMs_; }

    // the driver's messages (session.cpp)
    void handleFrame(const FrameEvent &event);
    void handleMessage(const Message &message);
    void handleAcknowledgement(const Message &ack);
    void handleRequest(const Message &request);
    void queueMessage(const Message &message, std::string_view note = {}, bool show = true, std::string_view again = {});
    void logInDone();
    void onLogin();

    // the exchange's own messages (actions.cpp)
    int32_t send(Message message, bool load = false, std::string_view again = {});
    void runScenario();
    bool runAction(const ScenarioAction &action);
    void runLoad();
    void runResends();
    void runWakeUps();
    void checkAckTimeouts();
    void sendWaiting();
    int32_t transmit(Message message, bool load, std::string_view again);  // with a free number
    void giveUp(const Outstanding &sent, int32_t sequence);
    void sendFlood();
    void checkWakeUpInFuture(const std::string &room);
    Message chargeMessage(const std::string &room, const std::string &digits, int64_t seconds,
                          const std::string &cost, const std::string &callType);

    ServerConfig config_;
    const Clock &clock_;
    Journal journal_;
    Console console_;
    SimulatedCalendar calendar_;
    RoomBook rooms_;
    Counters counters_;
    int64_t startMs_;

    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::unique_ptr<Connection> conn_;
    uint64_t connectionIds_ = 0;
    std::vector<Delayed> delayed_;
    std::vector<Resend> resends_;
    uint32_t noiseState_ = 0x2545F491;

    bool byteSentThisStep_ = false;
    bool stopRequested_ = false;
    bool finished_ = false;

    // scenario
    bool started_ = false;  // first log-in seen
    int64_t baseMs_ = 0;
    int64_t lastActionMs_ = 0;
    size_t scenarioNext_ = 0;
    bool waitingIdle_ = false;
    int64_t waitIdleDeadlineMs_ = 0;
    int64_t graceDeadlineMs_ = -1;
    // answers the driver owes for requests of ours
    int32_t awaitingBalance_ = 0;
    int32_t awaitingLocator_ = 0;
    int32_t awaitingResyncEnd_ = 0;

    // load
    int64_t loadStartMs_ = -1;
    int64_t loadSent_ = 0;
    int64_t loadTotal_ = 0;
    int64_t loadAcked_ = 0;
    int64_t loadRefused_ = 0;
    int64_t loadUnanswered_ = 0;
    std::vector<int64_t> loadLatencyUs_;
};

}  // namespace roomlink::exchange
