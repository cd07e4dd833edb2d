#include "incoming/dispatcher.h"

#include "base/time_seam.h"
#include "incoming/handlers.h"
#include "link/session.h"
#include "link/text_compare.h"

namespace roomlink {
namespace {

constexpr int32_t kUnsupportedCode = 255;

// What follows the positive acknowledgement of each known command (kAnswer: the answer's result is the
// dispatcher's).
enum class Then { kAnswer, kNothing, kReport, kLocator, kCharge };
using ReportHandler = void (*)(const HostCallbacks &, XmlDocument &);

struct IncomingCommand {
    const char *name;
    Then then;
    ReportHandler report;  // for kReport
};

// Compared in this order without regard to letter case; "Resyn" is how the exchange spells it.
constexpr IncomingCommand kIncomingCommands[] = {
    {"VIPLinkStatus", Then::kAnswer, nullptr},
    {"VIPWakeUpReport", Then::kReport, handleWakeUpReport},
    {"VIPSetWakeUp", Then::kReport, handleSetWakeUp},
    {"VIPClearWakeUp", Then::kReport, handleClearWakeUp},
    {"VIPRoomStatus", Then::kReport, handleRoomStatus},
    {"VIPGuestBillRequest", Then::kReport, handleGuestBillRequest},
    {"VIPDatabaseResynRequest", Then::kReport, handleDatabaseResync},
    {"VIPGuestLocatorRequest", Then::kLocator, nullptr},
    {"VIPPhoneChargePosting", Then::kCharge, nullptr},
    {"VIPEmailChargePosting", Then::kNothing, nullptr},
    {"VIPCiscoBBSMChargePosting", Then::kNothing, nullptr},
};

}  // namespace

int32_t dispatchIncomingMessage(const HostCallbacks &host, std::string text) {
    XmlDocument doc;
    setDocument(doc, std::string_view(text));
    findElement(doc, "VipMsg");
    const std::string command = getAttribute(doc, "Command");
    const int32_t sequence = leadingInteger(getAttribute(doc, "Sequence"));
    // An acknowledgement that no wait expected is neither answered nor logged.
    if (equalsIgnoringCase(command, "VIPAcknowledgement")) return 0;

    const HostDateTime receptionTime = localDateTimeNow();
    const std::string line = "Primljena je poruka " + command;
    writeLog(host, receptionTime, line.c_str());

    for (const IncomingCommand &row : kIncomingCommands) {
        if (!equalsIgnoringCase(command, row.name)) continue;
        // The exchange has its answer before any field is read or anything reaches the host.
        const int32_t acknowledged = sendPositiveAck(host, sequence);
        switch (row.then) {
            case Then::kAnswer: return acknowledged;
            case Then::kNothing: return 0;
            case Then::kReport: row.report(host, doc); return 0;
            case Then::kLocator: return handleGuestLocatorRequest(host, doc);
            case Then::kCharge: handlePhoneCharge(host, doc, receptionTime); return 0;
        }
    }
    return sendNegativeAck(host, sequence, kUnsupportedCode, "Unsupported command");
}

}  // namespace roomlink
