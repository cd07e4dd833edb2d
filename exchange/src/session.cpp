// The driver's side of the conversation: its log-in, its requests and its acknowledgements of ours.
#include <algorithm>

#include "codepage.h"
#include "credentials.h"
#include "server.h"

namespace roomlink::exchange {
namespace {

// Error codes of this exchange (the driver gives "1" and "2" meanings of their own).
constexpr int32_t kNotLoggedIn = 1;     // the driver logs in again at once
constexpr int32_t kLoginRefused = 3;
constexpr int32_t kBadRequest = 4;
constexpr int32_t kUnsupported = 255;

bool isPosting(const std::string &command) {
    for (const char *posting : {"VIPPhoneChargePosting", "VIPWakeUpReport", "VIPSetWakeUp", "VIPClearWakeUp", "VIPRoomStatus"})
        if (sameCommand(command, posting)) return true;
    return false;
}

// Log-in, poll and log-out: no flood before these, they are no hotel business.
bool isSessionCommand(const std::string &command) {
    return sameCommand(command, "VIPBind") || sameCommand(command, "VIPLinkStatus") || sameCommand(command, "VIPUnbind");
}

}  // namespace

void Server::handleFrame(const FrameEvent &event) {
    if (event.kind == FrameEvent::kOversized) {
        ++counters_.unreadableFrames;
        journal_.unreadable(elapsedMs(), "frame longer than 1 MiB skipped");
        console_.line(elapsedMs(), "skipped a frame longer than 1 MiB");
        return;
    }
    if (event.kind == FrameEvent::kBroken) {
        ++counters_.unreadableFrames;
        journal_.unreadable(elapsedMs(), "frame broken off by a new STX");
        console_.line(elapsedMs(), "a frame was broken off by a new STX");
        return;
    }
    Message message;
    std::string error;
    if (!parseMessage(event.text, message, error)) {
        ++counters_.unreadableFrames;
        journal_.unreadable(elapsedMs(), error);
        console_.line(elapsedMs(), "unreadable frame (" + error + "): " + cp1250ToUtf8(event.text.substr(0, 120)));
        return;
    }
    handleMessage(message);
}

void Server::handleMessage(const Message &message) {
    ++counters_.messagesIn;
    ++conn_->received;
    journal_.message(elapsedMs(), Direction::kIn, message);
    if (config_.faults.dropAfter > 0 && conn_->received >= config_.faults.dropAfter) {
        console_.message(elapsedMs(), Direction::kIn, message, "dropping the link now");
        closeConnection("dropped on purpose after " + std::to_string(conn_->received) + " messages");
        return;
    }
    if (sameCommand(message.command, "VIPAcknowledgement")) {
        handleAcknowledgement(message);
    } else {
        handleRequest(message);
    }
}

void Server::handleAcknowledgement(const Message &ack) {
    // The oldest message awaiting this number: the driver answers in the order it receives.
    auto it = conn_->outstanding.find(ack.sequence);
    bool positive = sameCommand(ack.value("Success"), "TRUE");
    if (it == conn_->outstanding.end()) {
        ++counters_.strayAcks;
        console_.message(elapsedMs(), Direction::kIn, ack, "answers no message of ours");
        return;
    }
    Outstanding sent = std::move(it->second);
    conn_->outstanding.erase(it);
    sendWaiting();
    int64_t roundTripUs = clock_.nowUs() - sent.sentUs;
    positive ? ++counters_.acknowledged : ++counters_.refusedByDriver;
    // A posting the driver refused, whatever the code (253: its host could not store it), is not lost: the exchange
    // keeps it and sends it again after its pause.
    if (!positive)
        keepPosting(sent.message, sent.load,
                    "refused with " + cp1250ToUtf8(ack.value("ErrorCode") + " " + ack.value("ErrorMsg")) + " as sequence " +
                        std::to_string(ack.sequence));
    if (sent.load) {
        positive ? ++loadAcked_ : ++loadRefused_;
        loadLatencyUs_.push_back(roundTripUs);
        return;  // the journal has it; a console line per load message would drown the rest
    }
    console_.message(elapsedMs(), Direction::kIn, ack,
                     "for " + sent.message.command + ", " + std::to_string(roundTripUs / 1000) + " ms");
}

void Server::keepPosting(const Message &message, bool load, std::string why) {
    if (isPosting(message.command)) resends_.push_back({clock_.nowMs() + config_.resendAfterMs, message, load, std::move(why)});
}

void Server::handleRequest(const Message &request) {
    const Faults &faults = config_.faults;
    std::string note;
    Message ack = positiveAck(request.sequence);
    bool applies = false;  // whether the request may change the rooms
    std::string wakeUpToCheck;

    if (sameCommand(request.command, "VIPBind")) {
        conn_->loggedOut = false;
        bool userOk = constantTimeEquals(request.value("UserName"), config_.user);
        bool passwordOk = constantTimeEquals(request.value("Password"), config_.password);
        if (userOk && passwordOk) {
            note = "log-in accepted";
        } else {
            ++counters_.refusedLogins;
            ack = negativeAck(request.sequence, kLoginRefused, "Login refused");
            note = "log-in refused";
        }
    } else if (sameCommand(request.command, "VIPUnbind")) {
        note = "log-out";
        conn_->loggedOut = true;
    } else if (!conn_->loggedIn) {
        ack = negativeAck(request.sequence, kNotLoggedIn, "Not logged in");
        note = "refused before log-in";
    } else if (sameCommand(request.command, "VIPLinkStatus")) {
    } else {
        applies = true;
    }

    // A refused request changes nothing, so the rooms are updated only once the answer is settled.
    if (faults.refuses(request.command)) {
        ack = negativeAck(request.sequence, *faults.nakCode, "Refused on purpose");
        note = "refused on purpose";
        applies = false;
    }
    if (applies) {
        Applied applied = rooms_.apply(request);
        if (!applied.known) {
            ack = negativeAck(request.sequence, kUnsupported, "Unsupported command");
            note = "unsupported command";
        } else if (!applied.refusal.empty()) {
            ack = negativeAck(request.sequence, kBadRequest, applied.refusal);
            note = applied.refusal;
        } else {
            note = applied.summary;
            if (sameCommand(request.command, "VIPSetWakeUp")) wakeUpToCheck = request.value("RoomNumber");
            if (sameCommand(request.command, "VIPGuestBillBalance") && awaitingBalance_ > 0) --awaitingBalance_;
            if (sameCommand(request.command, "VIPGuestLocatorReport") && awaitingLocator_ > 0) --awaitingLocator_;
            if (sameCommand(request.command, "VIPDatabaseResyncEnd") && awaitingResyncEnd_ > 0) --awaitingResyncEnd_;
        }
    }
    console_.message(elapsedMs(), Direction::kIn, request, note);
    if (!wakeUpToCheck.empty()) checkWakeUpInFuture(wakeUpToCheck);

    bool accepted = sameCommand(request.command, "VIPBind") && sameCommand(ack.value("Success"), "TRUE");
    if (sameCommand(request.command, "VIPBind") || sameCommand(request.command, "VIPUnbind")) conn_->loggedIn = false;

    if (faults.ignores(request.command)) {
        console_.line(elapsedMs(), "   (no answer, on purpose)");
        return;
    }
    if (faults.foreignSequence && Faults::aims({}, request.command)) ack.sequence = (request.sequence + 1) % 16381;
    if (faults.flood > 0 && !isSessionCommand(request.command) && conn_->loggedIn) sendFlood();
    if (faults.answerLateMs > 0) {
        delayed_.push_back({clock_.nowMs() + faults.answerLateMs, conn_->id, std::move(ack), accepted});
        return;
    }
    queueMessage(ack);
    if (accepted) logInDone();
}

void Server::logInDone() {
    // Only now: the driver drops whatever reaches it before the answer to its log-in.
    conn_->loggedIn = true;
    onLogin();
}

void Server::queueMessage(const Message &message, std::string_view note, bool show, std::string_view again) {
    if (!conn_) return;
    std::string text = composeText(message);
    // The journal shows what went on the wire, trailer included, read back as the driver will read it.
    Message wire;
    std::string error;
    journal_.message(elapsedMs(), Direction::kOut, parseMessage(text, wire, error) ? wire : message, again);
    // Our acknowledgements show on the request's own line, unless something about them is worth a line.
    if (show && (!sameCommand(message.command, "VIPAcknowledgement") || !note.empty()))
        console_.message(elapsedMs(), Direction::kOut, message, note);
    if (config_.faults.noise) {
        // Bytes a receiver must drop: anything but STX, an ETX among them.
        static const char kNoise[] = "\x03#~ \x7f\xff*%\x03?";
        noiseState_ ^= noiseState_ << 13;
        noiseState_ ^= noiseState_ >> 17;
        noiseState_ ^= noiseState_ << 5;
        size_t count = 1 + noiseState_ % 6;
        for (size_t i = 0; i < count; ++i) conn_->out.push_back(kNoise[(noiseState_ >> (i * 3)) % (sizeof kNoise - 1)]);
    }
    appendFrame(conn_->out, text, conn_->frameNumber++);
    ++counters_.messagesOut;
}

void Server::onLogin() {
    ++counters_.logins;
    if (started_) return;
    started_ = true;
    baseMs_ = lastActionMs_ = clock_.nowMs();
    if (config_.load.active()) loadStartMs_ = clock_.nowMs();
    if (!config_.scenario.empty())
        console_.line(elapsedMs(), "scenario starts: " + std::to_string(config_.scenario.size()) + " actions");
}

}  // namespace roomlink::exchange
