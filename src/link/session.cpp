#include "link/session.h"

#include <cstring>
#include <iterator>
#include <memory>

#include "base/time_seam.h"
#include "incoming/dispatcher.h"
#include "link/frame.h"
#include "link/message_fields.h"
#include "link/text_compare.h"
#include "xml/xml_document.h"

namespace roomlink {

int64_t lastSendClock = 0;
char userNameBuffer[256] = {};
char passwordBuffer[256] = {};

namespace {

constexpr int32_t kHostLinkLost = -99;
constexpr int64_t kWaitLimitSeconds = 10;  // a wait ends once more than 10 whole seconds have passed
constexpr int32_t kNestingRefusedCode = 254;
// Room for the text of an ordinary message, so that receiving one does not grow the buffer block by block.
constexpr size_t kFrameTextReserve = 1024;

// How many acknowledgement waits are open on the driver's thread right now.
int openWaits = 0;

// The documents of the run in progress, when one is open.
WaitDocuments *runDocuments = nullptr;

// One open wait and the document it reads into: its level's document of the run when a run is open, made the
// first time that level waits; its own otherwise.
class WaitScope {
public:
    WaitScope() : level_(openWaits++) {}
    ~WaitScope() {
        --openWaits;
        // A level's document that a large frame grew is not kept for the next wait on that level.
        if (held_ != nullptr && *held_ && documentStorage(**held_) > kKeptDocumentBytes) held_->reset();
    }
    WaitScope(const WaitScope &) = delete;
    WaitScope &operator=(const WaitScope &) = delete;

    XmlDocument &document() {
        std::unique_ptr<XmlDocument> *held = &own_;
        if (runDocuments != nullptr && static_cast<size_t>(level_) < std::size(runDocuments->levels))
            held = &runDocuments->levels[level_];
        if (!*held) {
            *held = std::make_unique<XmlDocument>();
            (*held)->text.reserve(kFrameTextReserve);
        }
        held_ = held;
        return **held;
    }

private:
    int level_;
    std::unique_ptr<XmlDocument> *held_ = nullptr;
    std::unique_ptr<XmlDocument> own_;
};

bool waitExpired(int64_t start) { return (clockMs() - start) / 1000 > kWaitLimitSeconds; }

struct Acknowledgement {
    bool positive = false;  // an acknowledgement without Success counts as negative
    std::string errorCode;
    std::string errorMessage;
};

Acknowledgement readAcknowledgement(XmlDocument &doc) {
    Acknowledgement ack;
    forEachField(doc, [&ack](std::string_view field, std::string_view value) {
        if (equalsIgnoringCase(field, "Success")) ack.positive = equalsIgnoringCase(value, "True");
        else if (equalsIgnoringCase(field, "ErrorCode")) ack.errorCode = value;
        else if (equalsIgnoringCase(field, "ErrorMsg")) ack.errorMessage = value;
    });
    return ack;
}

void logNegative(const HostCallbacks &host, const HostDateTime &when, const Acknowledgement &ack) {
    std::string line = "Primljen je odgovor gre\x9Ake ";
    line.append(ack.errorCode).append(":").append(ack.errorMessage);
    writeLog(host, when, line.c_str());
}

// 0 sent; -1 link lost; 3 sending failed (logged).
int32_t sendText(const HostCallbacks &host, std::string_view text) {
    int32_t result = host.hostSendMessage(host.hostContext, text.data(), static_cast<int32_t>(text.size()));
    if (result == 0) return kAcknowledged;
    if (result == kHostLinkLost) return kLinkLost;
    writeLog(host, localDateTimeNow(), "Neuspjelo slanje paketa");
    return kSendFailed;
}

bool isAcknowledgement(std::string_view command) { return equalsIgnoringCase(command, "VIPAcknowledgement"); }

// The next framed message of a wait, parsed into doc and positioned on its VipMsg element (0); otherwise the
// wait's end: 1 when the host asks to stop or the frame holds no message, or the last read's result once the
// time limit has passed without a frame.
int32_t nextMessage(const HostCallbacks &host, int64_t start, XmlDocument &doc) {
    for (;;) {
        if (host.hostIsStopRequested(host.hostContext) != 0) return kNotAnswered;
        if (int32_t r = receiveFrame(host, doc); r != 0) {
            if (waitExpired(start)) return r;
            continue;
        }
        return 0;
    }
}

// Logs the verdict of an acknowledgement; true when it is positive.
bool logVerdict(const HostCallbacks &host, const HostDateTime &when, const Acknowledgement &ack) {
    if (ack.positive) {
        writeLog(host, when, "Primljen je ACK");
        return true;
    }
    logNegative(host, when, ack);
    return false;
}

// The verdict of the awaited acknowledgement, logged; in a frame of its own, so that the texts it reads are not
// kept on the stack by every wait while it hands other messages on.
[[gnu::noinline]] int32_t waitVerdict(const HostCallbacks &host, const HostDateTime &when, XmlDocument &doc) {
    const Acknowledgement ack = readAcknowledgement(doc);
    if (logVerdict(host, when, ack)) return kAcknowledged;
    if (equalsIgnoringCase(ack.errorCode, "2")) return kAcknowledged;
    if (equalsIgnoringCase(ack.errorCode, "1")) return logIn(host, userNameBuffer, passwordBuffer);
    return kRefused;
}

}  // namespace

size_t documentStorage(const XmlDocument &doc) {
    size_t bytes = doc.text.capacity() + doc.errorText.capacity() +
                   static_cast<size_t>(doc.index.capacity) * sizeof(ElementRecord) +
                   static_cast<size_t>(doc.index.segmentSlots) * sizeof(ElementRecord *) +
                   doc.nameEnds.capacity() * sizeof(int32_t) + doc.tagStack.capacity() * sizeof(TagStackEntry);
    if (bytes > kKeptDocumentBytes) return bytes;
    // Names too long to sit inside their entry hold blocks of their own; few entries are left to look at here.
    const size_t inside = std::string().capacity();
    for (const TagStackEntry &entry : doc.tagStack)
        if (entry.text.capacity() > inside) bytes += entry.text.capacity() + 1;
    return bytes;
}

WaitDocuments::WaitDocuments() : previous_(runDocuments) { runDocuments = this; }
WaitDocuments::~WaitDocuments() { runDocuments = previous_; }

void writeLog(const HostCallbacks &host, const HostDateTime &when, const char *text) {
    host.hostWriteLog(host.hostContext, &when, text);
}

int32_t logIn(const HostCallbacks &host, std::string userName, std::string password) {
    sequenceCounter = 1;
    const HostDateTime when = localDateTimeNow();
    writeLog(host, when, "Poslan je VIPBind");
    FieldList fields;
    fields.add("Version", "11", "Numerical");
    fields.add("UserName", userName, "String");
    fields.add("Password", password, "String");
    const std::string_view request = fields.composeInPlace("VIPBind", 0);
    // The answer is awaited whatever the send reported.
    host.hostSendMessage(host.hostContext, request.data(), static_cast<int32_t>(request.size()));

    const int64_t start = clockMs();
    XmlDocument doc;
    for (;;) {
        if (int32_t end = nextMessage(host, start, doc); end != 0) return end;
        // Until the log-in is answered, nothing else the exchange sends is taken up.
        if (!isAcknowledgement(getAttribute(doc, "Command")) || leadingInteger(getAttribute(doc, "Sequence")) != 0)
            continue;
        const Acknowledgement ack = readAcknowledgement(doc);
        if (logVerdict(host, when, ack)) return kAcknowledged;
        return ack.errorCode == "2" ? kAcknowledged : kRefused;
    }
}

int32_t awaitAcknowledgement(const HostCallbacks &host, int32_t sequence) {
    WaitScope scope;
    const HostDateTime when = localDateTimeNow();
    const int64_t start = clockMs();
    std::string decoded;
    XmlDocument &doc = scope.document();
    for (;;) {
        if (int32_t end = nextMessage(host, start, doc); end != 0) return end;
        const int32_t received = leadingInteger(attributeView(doc, doc.current, "Sequence", decoded));
        if (!isAcknowledgement(attributeView(doc, doc.current, "Command", decoded))) {
            if (openWaits < kMaxWaitNesting) {
                dispatchIncomingMessage(host, doc);
            } else {
                // Every nested wait costs stack; past the bound a message is refused, so the exchange knows
                // it was not taken up and may send it again.
                sendNegativeAck(host, received, kNestingRefusedCode, "Busy: too many nested requests");
            }
            continue;
        }
        if (received != sequence) return kNotAnswered;
        return waitVerdict(host, when, doc);
    }
}

int32_t sendRequest(const HostCallbacks &host, std::string_view command, int32_t sequence, FieldList &&fields) {
    int32_t sent = sendText(host, fields.composeInPlace(command, sequence));
    return sent != kAcknowledged ? sent : awaitAcknowledgement(host, sequence);
}

int32_t sendLinkStatus(const HostCallbacks &host) {
    lastSendClock = clockMs();
    return sendRequest(host, "VIPLinkStatus", nextSequenceNumber(), FieldList{});
}

int32_t sendUnbind(const HostCallbacks &host) {
    return sendRequest(host, "VIPUnbind", nextSequenceNumber(), FieldList{});
}

int32_t sendPositiveAck(const HostCallbacks &host, int32_t sequence) {
    lastSendClock = clockMs();
    FieldList fields;
    fields.add("Success", "TRUE", "Boolean");
    fields.add("ErrorCode", "0", "Numerical");
    fields.add("ErrorMsg", "OK", "String");
    return sendText(host, fields.composeInPlace("VIPAcknowledgement", sequence));
}

int32_t sendNegativeAck(const HostCallbacks &host, int32_t sequence, int32_t errorCode, std::string_view errorText) {
    FieldList fields;
    fields.add("Success", "FALSE", "Boolean");
    fields.add("ErrorCode", std::to_string(errorCode), "Numerical");
    fields.add("ErrorMsg", errorText, "String");
    return sendText(host, fields.composeInPlace("VIPAcknowledgement", sequence));
}

}  // namespace roomlink
