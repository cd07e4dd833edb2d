#include "incoming/dispatcher.h"

#include "base/short_text.h"
#include "base/time_seam.h"
#include "incoming/handlers.h"
#include "link/session.h"
#include "link/text_compare.h"

namespace roomlink {
namespace {

constexpr int32_t kUnsupportedCode = 255;
constexpr int32_t kNotStoredCode = 253;

// What each known command does. kAnswer: the positive acknowledgement's result is the dispatcher's;
// kRequest and kLocator run after the positive acknowledgement; kPosting runs first, and its answer says
// whether the host took the posting.
enum class Then { kAnswer, kNothing, kRequest, kLocator, kPosting };
using RequestHandler = void (*)(const HostCallbacks &, XmlDocument &);
using PostingHandler = int32_t (*)(const HostCallbacks &, XmlDocument &, const HostDateTime &);

struct IncomingCommand {
    const char *name;
    Then then;
    RequestHandler request;  // for kRequest
    PostingHandler posting;  // for kPosting
};

// Compared in this order without regard to letter case; "Resyn" is how the exchange spells it.
constexpr IncomingCommand kIncomingCommands[] = {
    {"VIPLinkStatus", Then::kAnswer, nullptr, nullptr},
    {"VIPWakeUpReport", Then::kPosting, nullptr, handleWakeUpReport},
    {"VIPSetWakeUp", Then::kPosting, nullptr, handleSetWakeUp},
    {"VIPClearWakeUp", Then::kPosting, nullptr, handleClearWakeUp},
    {"VIPRoomStatus", Then::kPosting, nullptr, handleRoomStatus},
    {"VIPGuestBillRequest", Then::kRequest, handleGuestBillRequest, nullptr},
    {"VIPDatabaseResynRequest", Then::kRequest, handleDatabaseResync, nullptr},
    {"VIPGuestLocatorRequest", Then::kLocator, nullptr, nullptr},
    {"VIPPhoneChargePosting", Then::kPosting, nullptr, handlePhoneCharge},
    {"VIPEmailChargePosting", Then::kNothing, nullptr, nullptr},
    {"VIPCiscoBBSMChargePosting", Then::kNothing, nullptr, nullptr},
};

// The reception line, made in a frame of its own: the handlers that follow may nest, and the line's room
// is not kept on the stack while they do.
[[gnu::noinline]] void logReception(const HostCallbacks &host, const HostDateTime &when, std::string_view command) {
    ShortText line;
    line.append("Primljena je poruka ").append(command);
    writeLog(host, when, line.c_str());
}

}  // namespace

int32_t dispatchIncomingMessage(const HostCallbacks &host, std::string text) {
    XmlDocument doc;
    setDocument(doc, std::string_view(text));
    findElement(doc, "VipMsg");
    return dispatchIncomingMessage(host, doc);
}

int32_t dispatchIncomingMessage(const HostCallbacks &host, XmlDocument &doc) {
    // Views into the message's text, which stays as it is while the message is handled.
    std::string commandDecoded, sequenceDecoded;
    const std::string_view command = attributeView(doc, doc.current, "Command", commandDecoded);
    const int32_t sequence = leadingInteger(attributeView(doc, doc.current, "Sequence", sequenceDecoded));
    // An acknowledgement that no wait expected is neither answered nor logged.
    if (equalsIgnoringCase(command, "VIPAcknowledgement")) return 0;

    const HostDateTime receptionTime = localDateTimeNow();
    logReception(host, receptionTime, command);

    for (const IncomingCommand &row : kIncomingCommands) {
        if (!equalsIgnoringCase(command, row.name)) continue;
        if (row.then == Then::kPosting) {
            // A posting is answered once the host has it: one the host could not store is refused, so the
            // exchange keeps it and sends it again instead of forgetting it.
            if (row.posting(host, doc, receptionTime) < 0)
                sendNegativeAck(host, sequence, kNotStoredCode, "Posting not stored");
            else
                sendPositiveAck(host, sequence);
            return 0;
        }
        // The exchange has its answer before any field is read or anything reaches the host.
        const int32_t acknowledged = sendPositiveAck(host, sequence);
        switch (row.then) {
            case Then::kAnswer: return acknowledged;
            case Then::kNothing: return 0;
            case Then::kRequest: row.request(host, doc); return 0;
            case Then::kLocator: return handleGuestLocatorRequest(host, doc);
            case Then::kPosting: return 0;
        }
    }
    return sendNegativeAck(host, sequence, kUnsupportedCode, "Unsupported command");
}

}  // namespace roomlink
