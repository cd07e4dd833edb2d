// The exchange protocol pieces not tied to a hotel operation: log-in, the acknowledgement wait, the
// link-status poll, log-out, and the driver's own acknowledgements.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "link/compose.h"
#include "roomlink/host_abi.h"
#include "xml/xml_document.h"

namespace roomlink {

// Result codes shared by every request sender.
enum RequestResult : int32_t {
    kAcknowledged = 0,   // positive acknowledgement (or negative with error code "2")
    kLinkLost = -1,      // the host reported the link lost (while sending, or a wait timed out on it)
    kNotAnswered = 1,    // stop requested, foreign sequence number, or no frame in time
    kRefused = 2,        // negative acknowledgement
    kSendFailed = 3,     // hostSendMessage failed ("Neuspjelo slanje paketa")
};

// Driver-wide: clock of the last send that restarts the poll interval, and the log-in credentials.
extern int64_t lastSendClock;
extern char userNameBuffer[256];
extern char passwordBuffer[256];

// One log line through the host.
void writeLog(const HostCallbacks &host, const HostDateTime &when, const char *text);

int32_t logIn(const HostCallbacks &host, std::string userName, std::string password);
int32_t awaitAcknowledgement(const HostCallbacks &host, int32_t sequence);

// Hands a composed request to the host and waits for its acknowledgement: -1 link lost, 3 sending failed
// (logged), otherwise the wait's verdict.
int32_t sendRequest(const HostCallbacks &host, std::string_view command, int32_t sequence, FieldList &&fields);

int32_t sendLinkStatus(const HostCallbacks &host);
int32_t sendUnbind(const HostCallbacks &host);
int32_t sendPositiveAck(const HostCallbacks &host, int32_t sequence);
int32_t sendNegativeAck(const HostCallbacks &host, int32_t sequence, int32_t errorCode, std::string_view errorText);

// How deep waits may nest before a further message is answered without being handled.
constexpr int kMaxWaitNesting = 16;

// What a document kept for the next message may hold: an ordinary message needs a few kilobytes. One that a
// larger frame left holding more gives its storage back once it is done with, so that what a run keeps
// between messages does not grow with the largest frame the exchange ever sent.
constexpr size_t kKeptDocumentBytes = 16 * 1024;
// The heap a document holds for its text, element index, names and tag stack.
size_t documentStorage(const XmlDocument &doc);

// While one lives (the main loop keeps one for its run), the acknowledgement waits read into documents of its
// own, one per level of nesting, each made once and parsed into again by every later wait on its level,
// instead of a new document for every request; a wait outside one makes its own. A level's document that a
// wait leaves holding more than kKeptDocumentBytes is freed then and made afresh by the next wait on that
// level. The run's messages are composed in its blocks. All of it is freed with it.
class WaitDocuments {
public:
    WaitDocuments();
    ~WaitDocuments();
    WaitDocuments(const WaitDocuments &) = delete;
    WaitDocuments &operator=(const WaitDocuments &) = delete;

    std::unique_ptr<XmlDocument> levels[kMaxWaitNesting];
    ComposeBlocks composeBlocks;

private:
    WaitDocuments *previous_;
};

}  // namespace roomlink
