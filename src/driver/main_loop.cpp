/*
 * Drives the link from the calling thread: each pass settles the link state and the log-in before
 * it sends a poll, hands over a host event or receives a frame. LoopState carries the log-in need,
 * the failure count and the parsed frame from one pass to the next, while lastSendClock and the
 * credential buffers are shared driver-wide. Most troubles only end the pass, and the loop tries
 * again; an unanswered poll ends the loop itself.
 */
#include "driver/main_loop.h"

#include <memory>
#include <string>

#include "base/time_seam.h"
#include "incoming/dispatcher.h"
#include "link/frame.h"
#include "link/session.h"
#include "outgoing/host_events.h"

namespace roomlink {
namespace {

constexpr int32_t kLinkDropped = -1;
constexpr int32_t kLinkBack = 1;
constexpr int32_t kStatusUp = 0;
constexpr int32_t kStatusDown = 1;
// The first six failed log-ins in a row pass quietly; the seventh and each later one is reported,
// as the count then stays at 6.
constexpr int32_t kSilentLogInFailures = 6;
constexpr int64_t kPollAfterSeconds = 4;  // a poll goes out once more than 4 whole seconds have passed

const char kNotAnswering[] = "Istek vremena za odgovor: Telefonska Centrala se ne odaziva";

struct LoopState {
    bool needLogIn = true;
    int32_t logInFailures = 0;
    // The received frame, parsed once for the loop and the dispatcher; made again after a large frame.
    std::unique_ptr<XmlDocument> frame;
};

void log(const HostCallbacks &host, const char *text) { writeLog(host, localDateTimeNow(), text); }

void reportNotAnswering(const HostCallbacks &host) {
    log(host, kNotAnswering);
    host.hostSetLinkStatus(host.hostContext, kStatusDown);
    host.hostReportTimeout(host.hostContext);
}

// Runs before every log-in attempt, so a retry uses what the host supplies at that moment.
void fetchCredentials(const HostCallbacks &host) {
    host.hostGetUserName(host.hostContext, userNameBuffer, ROOMLINK_CREDENTIAL_CAPACITY);
    host.hostGetPassword(host.hostContext, passwordBuffer, ROOMLINK_CREDENTIAL_CAPACITY);
    // The host may fill all 256 bytes; terminate so the texts stay inside the buffers.
    userNameBuffer[sizeof userNameBuffer - 1] = 0;
    passwordBuffer[sizeof passwordBuffer - 1] = 0;
}

enum class PassEnd { kNext, kLeaveLoop };

PassEnd runPass(const HostCallbacks &host, LoopState &state) {
    switch (host.hostPollLinkState(host.hostContext)) {
        case kLinkDropped:
            log(host, "Prekinuta je veza sa telefonskom centralom");
            host.hostSetLinkStatus(host.hostContext, kStatusDown);
            state.logInFailures = 0;
            state.needLogIn = true;
            return PassEnd::kNext;
        case kLinkBack:
            // The status is reported after the next successful log-in.
            log(host, "Ponovo je uspostavljena veza sa telefonskom centralom");
            state.logInFailures = 0;
            state.needLogIn = true;
            return PassEnd::kNext;
        default: break;
    }

    if (state.needLogIn) {
        fetchCredentials(host);
        if (logIn(host, userNameBuffer, passwordBuffer) != kAcknowledged) {
            if (state.logInFailures < kSilentLogInFailures) ++state.logInFailures;
            else reportNotAnswering(host);
            return PassEnd::kNext;
        }
        state.logInFailures = 0;
        host.hostSetLinkStatus(host.hostContext, kStatusUp);
        state.needLogIn = false;
    }

    const int64_t now = clockMs();
    // The division drops the fraction: 4999 ms gives 4 and sends nothing, 5000 ms gives 5 and
    // polls.
    if ((now - lastSendClock) / 1000 > kPollAfterSeconds) {
        lastSendClock = now;
        log(host, "Poslana je provjera statusa komunikacije");
        if (sendLinkStatus(host) != kAcknowledged) {
            reportNotAnswering(host);
            return PassEnd::kLeaveLoop;
        }
    }

    // Ends the pass before receiving; needLogIn is left as it was, so the next pass logs in only
    // if the host's link state calls for it.
    if (dispatchHostEvent(host) == kLinkLost) return PassEnd::kNext;

    if (!state.frame) state.frame = std::make_unique<XmlDocument>();
    XmlDocument &frame = *state.frame;
    const int32_t received = receiveFrame(host, frame);
    if (received == 0) {
        host.hostSetLinkStatus(host.hostContext, kStatusUp);
        state.logInFailures = 0;
        // Unlike a failed poll, a missing answer here marks the link down but neither leaves the
        // loop nor asks for a new log-in.
        if (dispatchIncomingMessage(host, frame) == kNotAnswered) reportNotAnswering(host);
        else host.hostSetLinkStatus(host.hostContext, kStatusUp);
    }
    // A frame (or the part of an overlong one) that grew the document: its storage is not kept for the next.
    if (documentStorage(frame) > kKeptDocumentBytes) state.frame.reset();
    // Only the result code is used from here on, since the document behind frame may just have
    // been released.
    switch (received) {
        case 0: break;
        case -1:
            state.needLogIn = true;
            log(host, kNotAnswering);
            host.hostSetLinkStatus(host.hostContext, kStatusDown);
            state.logInFailures = 0;
            host.hostReportTimeout(host.hostContext);
            break;
        default: break;
    }
    return PassEnd::kNext;
}

}  // namespace

int32_t runMainLoop(const HostCallbacks &host) {
    // Starts the poll interval at entry, so a value left from before cannot trigger an early poll.
    lastSendClock = clockMs();
    WaitDocuments waitDocuments;
    LoopState state;
    while (host.hostIsStopRequested(host.hostContext) == 0) {
        if (runPass(host, state) == PassEnd::kLeaveLoop) break;
    }
    // Reached on both ways out, a stop request and an unanswered poll alike.
    sendUnbind(host);
    return 0;
}

}  // namespace roomlink
