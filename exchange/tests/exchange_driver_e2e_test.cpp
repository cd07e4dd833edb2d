// The real driver (its main loop, through a minimal TCP host) against the simulator program on loopback:
// a call charge, a bill request and a resynchronisation request go out, and the journal shows the
// driver's answers. The host stops the driver once they are in, or at a deadline.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "driver/main_loop.h"
#include "base/time_seam.h"
#include "journal_reader.h"
#include "process.h"
#include "roomlink/host_abi.h"

namespace roomlink::exchange {
namespace {

using testing::ChildProcess;
using testing::JournalEntry;

// Counted from an arbitrary start, not from the calendar: a change of the system's time cannot
// shorten or stretch a deadline. Values make sense only when compared with each other.
int64_t wallMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The driver's clock stays real; only the bill handler's 3 s pause is cut short.
int64_t seamMonotonic(void *) { return wallMs(); }
// The C library counts years from 1900 and months from 0, so both are shifted: 124 and 0 become
// 2024 and 1.
LocalTime seamLocal(void *) {
    time_t now = time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    return LocalTime{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
}
// Returns at once, so every pause taken through the seam costs no time while the clock goes on as
// usual.
void seamSleep(void *, int32_t) {}

// The pointers refer to string literals, which live as long as the program. The number is what the
// driver's messages carry, while the id is the key used in the host's records.
struct GuestData {
    const char *room, *number, *first, *last;
    int32_t id;
};
// The first name is in Windows-1250, where \xD0 is the letter Đ. The log must show it later as
// "Djurdja". getGuestCount has to be kept in step with the length of this table.
const GuestData kGuests[] = {{"101", "1733", "\xD0urdja", "Horvat", 11}, {"214", "1802", "John", "Smith", 12}};

// Everything the callbacks share. They get it through the context pointer, so it must stay at one
// address while the main loop runs. The inbox holds received bytes, with inboxAt marking the next
// one to hand out. A test sets fd, deadlineMs and done before the loop starts, since calling an
// empty done would throw. The vectors and counters collect what the driver did, for checks
// afterwards.
struct TcpHost {
    int fd = -1;
    std::string inbox;
    size_t inboxAt = 0;
    uint32_t frames = 0;
    std::string journalPath;
    int64_t deadlineMs = 0;
    bool checkInQueued = true;
    std::vector<std::string> logs;
    std::vector<std::string> charges;
    int32_t linkDownReports = 0;
    int32_t roomStatusPosts = 0;
    std::function<bool()> done;
};

// A plain text search, because the simulator is still writing and the last line may be incomplete.
// It relies on the journal's fixed order of keys, with dir directly before command. Both answers
// must be there, as the balance closes the bill and the end message closes the resynchronisation.
bool answersIn(const std::string &journalPath) {
    std::string text = testing::readFile(journalPath);
    return text.find("\"dir\":\"in\",\"command\":\"VIPDatabaseResyncEnd\"") != std::string::npos &&
           text.find("\"dir\":\"in\",\"command\":\"VIPGuestBillBalance\"") != std::string::npos;
}

TcpHost &hostOf(void *context) { return *static_cast<TcpHost *>(context); }

// Hands out one byte and returns 0, returns 1 when nothing has arrived yet, and -99 when the link
// is closed. Bytes are fetched in blocks of up to 4096 and served from the inbox, which saves a
// system call for each byte.
int32_t readByte(void *context, uint8_t *byte) {
    TcpHost &h = hostOf(context);
    // Refilled only when the last byte has been handed out, so nothing unread is lost by the
    // clear.
    if (h.inboxAt >= h.inbox.size()) {
        h.inbox.clear();
        h.inboxAt = 0;
        pollfd p{h.fd, POLLIN, 0};
        // The wait ends after 20 ms at the latest, so the caller regains control on a silent link
        // and can ask whether it should stop.
        if (::poll(&p, 1, 20) <= 0) return 1;
        char buffer[4096];
        ssize_t n = ::recv(h.fd, buffer, sizeof buffer, 0);
        // A result of 0 means that the other side closed the connection in an orderly way. Waiting
        // longer would bring no more bytes.
        if (n == 0) return -99;
        if (n < 0) return 1;
        h.inbox.assign(buffer, static_cast<size_t>(n));
    }
    *byte = static_cast<uint8_t>(h.inbox[h.inboxAt++]);
    return 0;
}

// Does the host's part of the framing: STX, two digits, the text, ETX. The text is taken by its
// length and not up to a zero byte. The counter runs on, and only its last two digits are sent, so
// 100 goes out as "00".
int32_t sendMessage(void *context, const char *text, int32_t length) {
    TcpHost &h = hostOf(context);
    char number[3];
    std::snprintf(number, sizeof number, "%02u", h.frames++ % 100);
    std::string frame = std::string("\x02") + number + std::string(text, static_cast<size_t>(length)) + "\x03";
    size_t sent = 0;
    // A send may take only part of the frame. The loop goes on from where it stopped, as a gap
    // would spoil this frame and could spoil the next.
    while (sent < frame.size()) {
        // Without MSG_NOSIGNAL, writing to a closed link would raise SIGPIPE and end the whole
        // test program instead of returning an error.
        ssize_t n = ::send(h.fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return -99;
        sent += static_cast<size_t>(n);
    }
    return 0;
}

// The deadline is tested first, so the done condition, which may read the whole journal, is no
// longer evaluated once time is up. Either one is enough to stop the driver.
int32_t isStopRequested(void *context) {
    TcpHost &h = hostOf(context);
    return wallMs() >= h.deadlineMs || h.done() ? 1 : 0;
}

// snprintf cuts the text to the buffer and ends it with a zero byte. The name must equal the one
// given to the simulator in its environment, or the log-in is refused.
int32_t getUserName(void *, char *buffer, int32_t capacity) {
    std::snprintf(buffer, static_cast<size_t>(capacity), "%s", "hotel");
    return 0;
}
// An unmistakable word, which the first test searches for in the journal to prove that the
// password is never written there.
int32_t getPassword(void *, char *buffer, int32_t capacity) {
    std::snprintf(buffer, static_cast<size_t>(capacity), "%s", "e2e-secret");
    return 0;
}

// The length is in bytes, which is right for Windows-1250 names, where a character takes one byte.
void assign(HostText &text, const char *value) { rlTextAssign(&text, value, static_cast<int32_t>(std::strlen(value))); }

int32_t getGuestCount(void *, int32_t *count) {
    *count = 2;
    return 0;
}
// The index goes straight into the table, so it must lie below the count reported by
// getGuestCount: 0 or 1.
int32_t getGuestEntry(void *, int32_t index, HostEvent *entry) {
    const GuestData &g = kGuests[index];
    assign(entry->commandCode, "76");
    assign(entry->roomNumber, g.room);
    entry->guestId = g.id;
    entry->shareFlag = 0;
    return 0;
}
// Finds the guest by room or by id, and so reads the record's guestId before filling the rest. The
// id matters for the check-in from fetchEvent: room 305 is not in the table, but id 12 still leads
// to John Smith. With no match the names stay as they were and the result is still 0.
int32_t getGuestRecord(void *, HostText room, GuestRecord *guest) {
    for (const GuestData &g : kGuests)
        if (std::strcmp(rlTextChars(room), g.room) == 0 || guest->guestId == g.id) {
            assign(guest->guestNumber, g.number);
            assign(guest->firstName, g.first);
            assign(guest->lastName, g.last);
            break;
        }
    // The room text was passed by value and is released here, after the loop, so that it happens
    // with or without a match.
    rlTextRelease(&room);
    return 0;
}
int32_t getGuestAccount(void *, HostText guestNumber, int32_t *account) {
    *account = 7;
    rlTextRelease(&guestNumber);
    return 0;
}
// The same two items for any account. The caller's array must have space for both. Their sum,
// 12.50 + 3.25 = 15.75, is the balance expected in the journal.
int32_t getBillItems(void *, int32_t, BillItem *items, int32_t *count) {
    assign(items[0].description, "Minibar");
    items[0].amount = 12.5;
    assign(items[1].description, "Telefon");
    items[1].amount = 3.25;
    *count = 2;
    return 0;
}
// The text passed in is released and the room is written to the caller's text, so each string
// keeps a single owner.
int32_t getGuestLocator(void *, HostText guestNumber, HostText *room) {
    rlTextRelease(&guestNumber);
    assign(*room, "214");
    return 0;
}
int32_t getTextMessage(void *, TextMessageRecord *) { return 0; }
// Delivers a single check-in and then answers 1, for no event. The flag is cleared before the
// event is filled in, so the driver gets it once however often it asks. Room 305 is in no guest
// entry, which keeps this check-in distinct from those of the resynchronisation.
int32_t fetchEvent(void *context, HostEvent *event) {
    TcpHost &h = hostOf(context);
    if (!h.checkInQueued) return 1;
    h.checkInQueued = false;
    assign(event->commandCode, "76");
    assign(event->roomNumber, "305");
    event->guestId = 12;
    return 0;
}
int32_t completeEvent(void *, HostEvent *) { return 0; }
int32_t failEvent(void *, const char *, HostEvent *) { return 0; }
// Keeps the room, the digits and the length in seconds as one string, which a test can compare in
// one step. The cost is not recorded.
int32_t postCharge(void *context, int32_t, const HostDateTime *, const HostDateTime *, const HostTimeSpan *duration,
                   const char *room, int32_t, double, const char *digits) {
    hostOf(context).charges.push_back(std::string(room) + " " + digits + " " + std::to_string(rlTimeSpanSeconds(*duration)));
    return 0;
}
// Only the number of calls counts: the first test uses it to tell a link with unsolicited messages
// from one without.
int32_t postRoomStatus(void *context, const char *, const HostDateTime *, const HostDateTime *, const char *,
                       const char *, const char *) {
    ++hostOf(context).roomStatusPosts;
    return 0;
}
int32_t postWakeUp(void *, const char *, const HostDateTime *, const HostDateTime *, const char *,
                   const HostDateTime *, const char *) {
    return 0;
}
int32_t writeLog(void *context, const HostDateTime *, const char *text) {
    hostOf(context).logs.emplace_back(text);
    return 0;
}
// A status of 0 means that the link is up, so anything else is counted as a report of a lost link.
int32_t setLinkStatus(void *context, int32_t status) {
    if (status != 0) ++hostOf(context).linkDownReports;
    return 0;
}
int32_t pollLinkState(void *) { return 0; }
int32_t reportTimeout(void *) { return 0; }

// Fills the whole table, so that the driver finds a function behind each callback set here. The
// context points to the caller's host and is not a copy, so that host must outlive the main loop.
HostCallbacks callbacksFor(TcpHost &host) {
    HostCallbacks cb{};
    cb.hostContext = &host;
    cb.hostGetGuestEntry = getGuestEntry;
    cb.hostGetGuestCount = getGuestCount;
    cb.hostGetUserName = getUserName;
    cb.hostGetPassword = getPassword;
    cb.hostGetGuestRecord = getGuestRecord;
    cb.hostGetGuestAccount = getGuestAccount;
    cb.hostGetGuestLocator = getGuestLocator;
    cb.hostGetBillItems = getBillItems;
    cb.hostGetTextMessage = getTextMessage;
    cb.hostFetchEvent = fetchEvent;
    cb.hostCompleteEvent = completeEvent;
    cb.hostFailEvent = failEvent;
    cb.hostReadByte = readByte;
    cb.hostSendMessage = sendMessage;
    cb.hostIsStopRequested = isStopRequested;
    cb.hostPostCharge = postCharge;
    cb.hostPostRoomStatus = postRoomStatus;
    cb.hostPostWakeUp = postWakeUp;
    cb.hostWriteLog = writeLog;
    cb.hostSetLinkStatus = setLinkStatus;
    cb.hostPollLinkState = pollLinkState;
    cb.hostReportTimeout = reportTimeout;
    return cb;
}

int connectTo(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    // On failure the socket is closed here, so a caller that gets -1 has nothing to release.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    // Frames are small and each side waits for the other's answer. With this option they leave at
    // once instead of being held back to be joined with later data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Connects to the simulator once it says where it listens; -1 (with the test failed) when it does not.
int connectToListening(ChildProcess &exchange) {
    // The simulator picks its own port, so its first line of output is both the sign that it is
    // ready and the only source of the number.
    auto line = exchange.readLine(10000);
    if (!line) {
        ADD_FAILURE() << "the simulator did not listen: " << exchange.err();
        return -1;
    }
    unsigned port = 0;
    if (std::sscanf(line->c_str(), "listening on 127.0.0.1:%u", &port) != 1) {
        ADD_FAILURE() << "unexpected first line: " << *line;
        return -1;
    }
    return connectTo(static_cast<uint16_t>(port));
}

// Only builds the name, with the process id to keep parallel runs apart. The file is created by
// whoever writes to it first.
std::string tempPath(const char *name) {
    const char *dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/" + name + "." + std::to_string(getpid());
}

// The first match at or after the given index, or null. The pointer leads into the caller's vector
// and is valid as long as that vector is not changed.
const JournalEntry *find(const std::vector<JournalEntry> &entries, const char *dir, const char *command, size_t from = 0) {
    for (size_t i = from; i < entries.size(); ++i)
        if (entries[i].dir == dir && entries[i].command == command) return &entries[i];
    return nullptr;
}

// The matches in journal order, again as pointers into the caller's vector.
std::vector<const JournalEntry *> all(const std::vector<JournalEntry> &entries, const char *dir, const char *command) {
    std::vector<const JournalEntry *> out;
    for (const JournalEntry &e : entries)
        if (e.dir == dir && e.command == command) out.push_back(&e);
    return out;
}

// The driver's acknowledgement of one message of ours.
const JournalEntry *ackOf(const std::vector<JournalEntry> &entries, const JournalEntry *sent) {
    // The sequence number alone is not enough, as an acknowledgement of an earlier message may
    // carry the same one. The time condition leaves out those that came before the message was
    // sent.
    for (const JournalEntry &e : entries)
        if (e.dir == "in" && e.command == "VIPAcknowledgement" && e.sequence == sent->sequence && e.tMs >= sent->tMs)
            return &e;
    return nullptr;
}

// The same day on a clean link, on a link with noise between frames and every byte written alone, and with
// unsolicited messages arriving while the driver waits for its acknowledgements.
class DriverAgainstSimulator : public ::testing::TestWithParam<std::vector<std::string>> {};

// Each list is added to the simulator's command line, and the test runs once for each. The test
// looks at the first argument to recognise the flood, so --flood has to stay in front.
INSTANTIATE_TEST_SUITE_P(Links, DriverAgainstSimulator,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"--noise", "--split-bytes"},
                                           std::vector<std::string>{"--flood", "2"}));

TEST_P(DriverAgainstSimulator, ChargeBillAndResynchronisationAreAnsweredAndJournalled) {
    std::string scenario = tempPath("roomlink-e2e.scenario"), journal = tempPath("roomlink-e2e.jsonl");
    {
        std::ofstream file(scenario);
        // The charge lasts 3725 seconds, that is 1 hour, 2 minutes and 5 seconds. The bill and the
        // resynchronisation are separate steps, with a wait after each for the driver's answers.
        file << "@0s charge 118 0123456789 3725 14.70\n"
                "+0s bill 204 1733\n"
                "+0s wait-idle 20s\n"
                "+0s resync\n"
                "+0s wait-idle 20s\n";
    }
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--scenario", scenario, "--journal", journal};
    args.insert(args.end(), GetParam().begin(), GetParam().end());
    ChildProcess exchange(ROOMLINK_EXCHANGE_BINARY, args,
                          {"ROOMLINK_EXCHANGE_USER=hotel", "ROOMLINK_EXCHANGE_PASSWORD=e2e-secret"});
    ASSERT_TRUE(exchange.started());

    TcpHost host;
    host.fd = connectToListening(exchange);
    ASSERT_GE(host.fd, 0);
    host.journalPath = journal;
    // Only a bound for a run that goes wrong: a good one ends as soon as both answers are in the
    // journal.
    host.deadlineMs = wallMs() + 40000;
    host.done = [&] { return answersIn(journal); };
    HostCallbacks callbacks = callbacksFor(host);
    TimeSeam seam{nullptr, seamMonotonic, seamLocal, seamSleep};
    // The driver gets a pointer to a local object, so the seam must be taken out again before this
    // function returns. The line after the main loop does that.
    installTimeSeam(&seam);
    // Blocks until isStopRequested says yes, and calls the callbacks in the meantime. All checks
    // on the host's records therefore come after it.
    EXPECT_EQ(runMainLoop(callbacks), 0);
    installTimeSeam(nullptr);
    EXPECT_LT(wallMs(), host.deadlineMs) << "stopped by the deadline, not by the answers";

    // The driver's log-out reaches the journal before the simulator is stopped.
    for (int64_t until = wallMs() + 3000; wallMs() < until;) {
        // The log-out is sent as the driver stops but is journalled by another process, a little
        // later. Closing the socket or sending the signal too early could lose it, so the journal
        // is read every 10 ms for up to 3 s.
        if (testing::readFile(journal).find("\"command\":\"VIPUnbind\"") != std::string::npos) break;
        usleep(10000);
    }
    ::close(host.fd);
    exchange.signal(SIGTERM);
    EXPECT_EQ(exchange.wait(10000), std::optional<int>(0)) << exchange.err();
    EXPECT_NE(exchange.err().find("room state at the end:"), std::string::npos) << exchange.err();

    // Read only after the simulator has exited, so the journal is complete and its last line is
    // whole.
    std::vector<JournalEntry> entries = testing::readJournal(testing::readFile(journal));
    // One damaged line would otherwise go unnoticed, because the searches below would simply pass
    // over it.
    for (const JournalEntry &e : entries) EXPECT_TRUE(e.parsed) << e.command;
    const JournalEntry *bind = find(entries, "in", "VIPBind");
    ASSERT_NE(bind, nullptr);
    EXPECT_EQ(bind->fields.at("Password"), "***");
    EXPECT_EQ(bind->fields.at("UserName"), "hotel");
    // The search covers the whole file, so a password in some other field or message would be
    // found too.
    EXPECT_EQ(testing::readFile(journal).find("e2e-secret"), std::string::npos);

    // Our three messages, each acknowledged positively with its own number.
    for (const char *command : {"VIPPhoneChargePosting", "VIPGuestBillRequest", "VIPDatabaseResynRequest"}) {
        const JournalEntry *sent = find(entries, "out", command);
        ASSERT_NE(sent, nullptr) << command;
        // Goes by number and time, so an acknowledgement of another message cannot pass for this
        // one.
        const JournalEntry *ack = ackOf(entries, sent);
        ASSERT_NE(ack, nullptr) << command;
        EXPECT_EQ(ack->fields.at("Success"), "TRUE") << command;
    }
    ASSERT_EQ(host.charges.size(), 1u);
    // The length comes back as 3725 seconds, so it has survived the way from the scenario through
    // the driver to the host unchanged.
    EXPECT_EQ(host.charges[0], "118 0123456789 3725");

    // The bill: both items and their balance.
    auto items = all(entries, "in", "VIPGuestBillItem");
    // Exactly two: a repeated or lost item would show here even if the balance were right.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]->fields.at("ItemDescription"), "Minibar");
    EXPECT_EQ(items[0]->fields.at("ItemAmount"), "12.50");
    EXPECT_EQ(items[1]->fields.at("ItemAmount"), "3.25");
    const JournalEntry *balance = find(entries, "in", "VIPGuestBillBalance");
    ASSERT_NE(balance, nullptr);
    EXPECT_EQ(balance->fields.at("RoomNumber"), "204");
    EXPECT_EQ(balance->fields.at("GuestNumber"), "1733");
    EXPECT_EQ(balance->fields.at("BalanceAmount"), "15.75");

    // The resynchronisation: start, a check-in per guest with the swap flag, end; all acknowledged by us.
    const JournalEntry *start = find(entries, "in", "VIPDatabaseResyncStart");
    ASSERT_NE(start, nullptr);
    std::vector<std::string> rooms;
    // The check-in for room 305 is ordinary hotel business and may fall before or after the start.
    // The time and the swap flag pick out the check-ins that belong to the resynchronisation,
    // which must come in the order of the guest table.
    for (const JournalEntry *e : all(entries, "in", "VIPGuestCheckIn"))
        if (e->tMs >= start->tMs && e->fields.at("SwapFlag") == "TRUE") rooms.push_back(e->fields.at("RoomNumber"));
    EXPECT_EQ(rooms, (std::vector<std::string>{"101", "214"}));
    ASSERT_NE(find(entries, "in", "VIPDatabaseResyncEnd"), nullptr);
    for (const JournalEntry &e : entries)
        if (e.dir == "in" && e.command != "VIPAcknowledgement") {
            // Every request of the driver needs an acknowledgement from the simulator with the
            // same number and no earlier time. The driver's own acknowledgements are left out,
            // since nobody answers those.
            bool answered = false;
            for (const JournalEntry &a : entries)
                answered |= a.dir == "out" && a.command == "VIPAcknowledgement" && a.sequence == e.sequence && a.tMs >= e.tMs;
            EXPECT_TRUE(answered) << e.command << " #" << e.sequence;
        }
    // The guest name went through the composer's ASCII rule and the journal's UTF-8.
    EXPECT_NE(exchange.err().find("Djurdja Horvat"), std::string::npos) << exchange.err();
    EXPECT_EQ(host.linkDownReports, 0);
    bool flood = !GetParam().empty() && GetParam()[0] == "--flood";
    // Compares two truth values, so it works both ways: room statuses must arrive with the flood
    // and must not arrive without it.
    EXPECT_EQ(host.roomStatusPosts > 0, flood);
    std::remove(scenario.c_str());
    std::remove(journal.c_str());
}

TEST(DriverAgainstFaults, ErrorCodeOneMakesTheDriverLogInAgainAtOnce) {
    std::string journal = tempPath("roomlink-e2e-nak.jsonl");
    // Code 1 means "not logged in" to the driver. It is given only for check-ins, so the log-in
    // itself still succeeds.
    ChildProcess exchange(ROOMLINK_EXCHANGE_BINARY,
                          {"--listen", "127.0.0.1:0", "--journal", journal, "--nak-with", "1:VIPGuestCheckIn"},
                          {"ROOMLINK_EXCHANGE_USER=hotel", "ROOMLINK_EXCHANGE_PASSWORD=e2e-secret"});
    TcpHost host;
    host.fd = connectToListening(exchange);
    ASSERT_GE(host.fd, 0);
    host.deadlineMs = wallMs() + 20000;
    // The second log-in in the journal is the sign that the driver has reacted. The journal is
    // read afresh on each call, because the simulator is still adding to it.
    auto bindsAfterRefusal = [&] {
        auto entries = testing::readJournal(testing::readFile(journal));
        int binds = 0;
        for (const JournalEntry &e : entries) binds += e.dir == "in" && e.command == "VIPBind";
        return binds >= 2;
    };
    host.done = bindsAfterRefusal;
    HostCallbacks callbacks = callbacksFor(host);
    EXPECT_EQ(runMainLoop(callbacks), 0);
    ::close(host.fd);
    EXPECT_LT(wallMs(), host.deadlineMs);
    exchange.signal(SIGTERM);
    EXPECT_EQ(exchange.wait(10000), std::optional<int>(0)) << exchange.err();

    // check-in, refused with 1, then at once the log-in again, accepted; the check-in is not repeated.
    std::vector<JournalEntry> entries = testing::readJournal(testing::readFile(journal));
    std::vector<std::string> flow;
    // Reduces the journal to what matters here: polls and positive answers with a number other
    // than 0 are left out, as their place depends on timing. Answers to the log-in carry number 0
    // and stay, and so does the refusal with its code 1.
    for (const JournalEntry &e : entries)
        if (e.command != "VIPLinkStatus" && !(e.dir == "out" && e.sequence != 0 && e.fields.count("ErrorCode") &&
                                              e.fields.at("ErrorCode") == "0"))
            flow.push_back(e.dir + " " + e.command + (e.fields.count("ErrorCode") ? " " + e.fields.at("ErrorCode") : ""));
    std::vector<std::string> expected = {"in VIPBind", "out VIPAcknowledgement 0", "in VIPGuestCheckIn",
                                         "out VIPAcknowledgement 1", "in VIPBind", "out VIPAcknowledgement 0"};
    // Checked first, because the comparison below takes the first six entries and would run past
    // the end of a shorter list. What follows them, such as the log-out, is left open.
    ASSERT_GE(flow.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(flow.begin(), flow.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
    // Counted over the whole run and not just the first six entries, so a repetition after the
    // second log-in would be noticed.
    EXPECT_EQ(std::count(flow.begin(), flow.end(), "in VIPGuestCheckIn"), 1);
    std::remove(journal.c_str());
}

TEST(DriverUnderLoad, LoadOfCallChargesIsCarriedAndReportedAndTheRunEndsByItself) {
    // 200 messages a second for one second make the 200 charges checked below.
    ChildProcess exchange(ROOMLINK_EXCHANGE_BINARY,
                          {"--listen", "127.0.0.1:0", "--load", "200", "--load-duration", "1", "--load-kind", "charge",
                           "--exit-after-scenario", "--grace", "5"},
                          {"ROOMLINK_EXCHANGE_USER=hotel", "ROOMLINK_EXCHANGE_PASSWORD=e2e-secret"});
    TcpHost host;
    host.fd = connectToListening(exchange);
    ASSERT_GE(host.fd, 0);
    // No check-in is wanted here, so the charges are the only hotel business on the link.
    host.checkInQueued = false;
    host.deadlineMs = wallMs() + 30000;
    // The simulator ends the run itself; the host stops once it has.
    host.done = [&] { return exchange.wait(0).has_value(); };
    HostCallbacks callbacks = callbacksFor(host);
    EXPECT_EQ(runMainLoop(callbacks), 0);
    ::close(host.fd);
    EXPECT_LT(wallMs(), host.deadlineMs);
    // The exit was already seen by the stop condition if all went well. This call asks for the
    // code, and also covers a run that ended by the deadline.
    EXPECT_EQ(exchange.wait(10000), std::optional<int>(0)) << exchange.err();
    // Counted at the host, beyond the simulator's own report: each charge must have passed through
    // the driver exactly once.
    EXPECT_EQ(host.charges.size(), 200u);
    // The three figures add up to the number sent, so no charge is left without an outcome.
    EXPECT_NE(exchange.err().find("load: 200 of 200 charge messages sent at 200.0/s: 200 acknowledged, 0 refused, 0 unanswered"),
              std::string::npos)
        << exchange.err();
}

}  // namespace
}  // namespace roomlink::exchange
