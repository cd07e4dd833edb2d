// The exchange's own messages: the scenario's actions, generated load, wake-up calls when their time
// comes, and the bookkeeping of what the driver owes us.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "codepage.h"
#include "server.h"

namespace roomlink::exchange {
namespace {

std::string callTypeFor(const std::string &digits) {
    if (digits.rfind("00", 0) == 0 || digits.rfind("+", 0) == 0) return "3";  // international
    if (digits.rfind("0", 0) == 0) return "2";                                // national
    return "1";                                                               // local
}

int64_t centsOf(const std::string &cost) {
    // Costs are checked to read "digits.dd" before they get here.
    size_t point = cost.find('.');
    int64_t whole = std::atoll(cost.substr(0, point).c_str());
    int64_t cents = point == std::string::npos ? 0 : std::atoll(cost.substr(point + 1).c_str());
    return whole * 100 + cents;
}

}  // namespace

int32_t Server::send(Message message, bool load, std::string_view again) {
    if (!conn_) return -1;
    // Every number of the window awaits an answer: the message waits for one to be answered or given up.
    if (conn_->outstanding.size() >= static_cast<size_t>(kSequenceWindow) || !conn_->waiting.empty()) {
        conn_->waiting.push_back({std::move(message), load, std::string(again)});
        return -1;
    }
    return transmit(std::move(message), load, again);
}

int32_t Server::transmit(Message message, bool load, std::string_view again) {
    int32_t sequence = conn_->nextSequence;
    while (conn_->outstanding.count(sequence) != 0) sequence = sequence >= kSequenceWindow - 1 ? 0 : sequence + 1;
    conn_->nextSequence = sequence >= kSequenceWindow - 1 ? 0 : sequence + 1;
    message.sequence = sequence;
    // A console line per load message would drown everything else; the journal has them.
    queueMessage(message, {}, !load, again);
    uint64_t token = ++conn_->sendings;
    int64_t nowUs = clock_.nowUs();
    conn_->outstanding.emplace(sequence, Outstanding{std::move(message), nowUs, load, token});
    conn_->sentOrder.push_back({nowUs, sequence, token});
    return sequence;
}

Message Server::chargeMessage(const std::string &room, const std::string &digits, int64_t seconds,
                              const std::string &cost, const std::string &callType) {
    CivilTime now = calendar_.now();
    Message m{"VIPPhoneChargePosting", 0, {}};
    m.add("RoomNumber", room, "String")
        .add("DialedDigits", digits, "String")
        .add("Duration", std::to_string(seconds), "Numerical")
        .add("TotalCost", cost, "Numerical")
        .add("PostingDate", exchangeDate(now), "String")
        .add("PostingTime", exchangeTime(now), "String")
        .add("PostingCallType", callType.empty() ? callTypeFor(digits) : callType, "Numerical")
        .add("Pulse", std::to_string((seconds + 59) / 60), "Numerical");
    return m;
}

void Server::checkAckTimeouts() {
    if (!conn_) return;
    int64_t nowUs = clock_.nowUs();
    // Oldest first, up to the first message that still awaits its answer in time.
    while (!conn_->sentOrder.empty()) {
        const Sent &oldest = conn_->sentOrder.front();
        auto it = conn_->outstanding.find(oldest.sequence);
        bool answered = it == conn_->outstanding.end() || it->second.token != oldest.token;
        if (!answered && nowUs - oldest.sentUs < config_.ackTimeoutMs * 1000) break;
        if (!answered) {
            giveUp(it->second, oldest.sequence);
            conn_->outstanding.erase(it);
        }
        conn_->sentOrder.pop_front();
    }
    sendWaiting();
}

void Server::sendWaiting() {
    while (conn_ && !conn_->waiting.empty() && conn_->outstanding.size() < static_cast<size_t>(kSequenceWindow)) {
        Waiting w = std::move(conn_->waiting.front());
        conn_->waiting.pop_front();
        transmit(std::move(w.message), w.load, w.again);
    }
}

void Server::giveUp(const Outstanding &sent, int32_t sequence) {
    ++counters_.unanswered;
    if (sent.load) {
        ++loadUnanswered_;
        return;
    }
    console_.line(elapsedMs(), "no acknowledgement for " + sent.message.command + " #" + std::to_string(sequence) + " within " +
                                   std::to_string(config_.ackTimeoutMs / 1000) + " s");
}

void Server::runResends() {
    if (!loggedIn() || resends_.empty()) return;
    int64_t now = clock_.nowMs();
    std::vector<Resend> due;
    for (size_t i = 0; i < resends_.size();) {
        if (resends_[i].dueMs <= now) {
            due.push_back(std::move(resends_[i]));
            resends_.erase(resends_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    for (Resend &r : due) {
        ++counters_.resent;
        if (!r.load) console_.line(elapsedMs(), "sending " + r.message.command + " again: " + r.why);
        send(std::move(r.message), r.load, r.why);
    }
}

void Server::runWakeUps() {
    if (!loggedIn()) return;
    std::vector<std::string> due = rooms_.dueWakeUps(calendar_.nowSeconds());
    for (const std::string &number : due) {
        std::optional<WakeUpOrder> order = rooms_.clearWakeUp(number);
        // A room set to miss its first calls: the calls it has had so far are its reports.
        std::string answer = config_.wakeUpAnswer;
        if (auto it = config_.roomAnswers.find(number); it != config_.roomAnswers.end()) {
            const Room *r = rooms_.room(number);
            if (r == nullptr || static_cast<int64_t>(r->wakeUpReports.size()) < it->second.tries) answer = it->second.status;
        }
        Message m{"VIPWakeUpReport", 0, {}};
        m.add("RoomNumber", number, "String")
            .add("WakeUpDate", order->date, "String")
            .add("WakeUpTime", order->time, "String")
            .add("AnswerStatus", answer, "String");
        rooms_.recordWakeUpReport(number, answer);
        console_.line(elapsedMs(), "wake-up call for room " + cp1250ToUtf8(number) + " at " +
                                       formatCivil(calendar_.now()) + " (simulated clock)");
        send(std::move(m));
    }
}

void Server::checkWakeUpInFuture(const std::string &room) {
    const Room *r = rooms_.room(room);
    if (r == nullptr || !r->wakeUp) return;
    auto at = parseExchangeDateTime(r->wakeUp->date, r->wakeUp->time);
    if (at && civilToSeconds(*at) > calendar_.nowSeconds()) return;
    rooms_.disarmWakeUp(room);
    console_.line(elapsedMs(), "wake-up order for room " + cp1250ToUtf8(room) + " is already past on the simulated clock (" +
                                   formatCivil(calendar_.now()) + "); it will not ring");
}

void Server::sendFlood() {
    std::string room = rooms_.rooms().empty() ? std::string("101") : rooms_.rooms().begin()->first;
    for (int32_t i = 0; i < config_.faults.flood; ++i) {
        Message m{"VIPRoomStatus", 0, {}};
        m.add("RoomNumber", room, "String").add("RoomStatus", std::to_string(1 + i % 4), "String");
        send(std::move(m));
    }
}

void Server::runScenario() {
    if (!started_) return;
    while (!finished_ && scenarioNext_ < config_.scenario.size()) {
        int64_t now = clock_.nowMs();
        if (waitingIdle_) {
            if (!idle() && now < waitIdleDeadlineMs_) return;
            if (!idle()) console_.line(elapsedMs(), "wait-idle: gave up waiting for the driver's answers");
            waitingIdle_ = false;
            lastActionMs_ = now;
            ++scenarioNext_;
            continue;
        }
        const ScenarioAction &action = config_.scenario[scenarioNext_];
        int64_t due = (action.relative ? lastActionMs_ : baseMs_) + action.offsetMs;
        if (now < due) return;
        // Messages wait for a driver that is logged in; so does the rest of the script behind them.
        bool needsLink = action.verb != Verb::kSay && action.verb != Verb::kQuit && action.verb != Verb::kWaitIdle;
        if (needsLink && !loggedIn()) return;
        if (!runAction(action)) return;  // it waits now
        lastActionMs_ = std::max(now, due);
        ++scenarioNext_;
    }
}

bool Server::runAction(const ScenarioAction &action) {
    const std::vector<std::string> &a = action.args;
    auto sendOf = [&](std::string command, std::initializer_list<std::pair<const char *, std::string>> fields,
                      const char *types) {
        Message m{std::move(command), 0, {}};
        size_t k = 0;
        for (const auto &[name, value] : fields) m.add(name, value, types[k++] == 'N' ? "Numerical" : "String");
        send(std::move(m));
    };
    CivilTime now = calendar_.now();
    switch (action.verb) {
        case Verb::kCharge: {
            rooms_.recordCharge(a[0], centsOf(a[3]));
            send(chargeMessage(a[0], a[1], std::atoll(a[2].c_str()), a[3], a.size() > 4 ? a[4] : std::string()));
            break;
        }
        case Verb::kWakeUpReport: {
            std::optional<WakeUpOrder> order = rooms_.clearWakeUp(a[0]);
            WakeUpOrder when = order ? *order : WakeUpOrder{exchangeDate(now), exchangeTime(now), true};
            rooms_.recordWakeUpReport(a[0], a[1]);
            sendOf("VIPWakeUpReport",
                   {{"RoomNumber", a[0]}, {"WakeUpDate", when.date}, {"WakeUpTime", when.time}, {"AnswerStatus", a[1]}},
                   "SSSS");
            break;
        }
        case Verb::kWakeUpSet: {
            WakeUpOrder order{a.size() > 2 ? a[1] : std::string(), a.size() > 2 ? a[2] : std::string(), true};
            if (a.size() == 2) {
                // "+30m": that long from now on the simulated clock
                int64_t ms = 0;
                parseDuration(std::string_view(a[1]).substr(1), ms);
                CivilTime at = secondsToCivil(calendar_.nowSeconds() + ms / 1000);
                order.date = exchangeDate(at);
                order.time = exchangeTime(at);
            }
            rooms_.setWakeUp(a[0], order);
            checkWakeUpInFuture(a[0]);
            sendOf("VIPSetWakeUp", {{"RoomNumber", a[0]}, {"WakeUpDate", order.date}, {"WakeUpTime", order.time}}, "SSS");
            break;
        }
        case Verb::kWakeUpClear: {
            std::optional<WakeUpOrder> order = rooms_.clearWakeUp(a[0]);
            WakeUpOrder was = order ? *order : WakeUpOrder{};
            sendOf("VIPClearWakeUp", {{"RoomNumber", a[0]}, {"WakeUpDate", was.date}, {"WakeUpTime", was.time}}, "SSS");
            break;
        }
        case Verb::kRoomStatus:
            rooms_.recordRoomStatus(a[0], a[1]);
            sendOf("VIPRoomStatus", {{"RoomNumber", a[0]}, {"RoomStatus", a[1]}}, "SS");
            break;
        case Verb::kBill:
            ++awaitingBalance_;
            sendOf("VIPGuestBillRequest", {{"RoomNumber", a[0]}, {"GuestNumber", a[1]}}, "SN");
            break;
        case Verb::kLocate:
            ++awaitingLocator_;
            sendOf("VIPGuestLocatorRequest", {{"GuestNumber", a[0]}}, "N");
            break;
        case Verb::kResync:
            ++awaitingResyncEnd_;
            sendOf("VIPDatabaseResynRequest", {}, "");
            break;
        case Verb::kPoll:
            sendOf("VIPLinkStatus", {}, "");
            break;
        case Verb::kEmailCharge:
            sendOf("VIPEmailChargePosting",
                   {{"RoomNumber", a[0]}, {"PostingDate", exchangeDate(now)}, {"PostingTime", exchangeTime(now)}}, "SSS");
            break;
        case Verb::kUnknown:
            sendOf(a[0], {{"RoomNumber", "101"}}, "S");
            break;
        case Verb::kWaitIdle: {
            int64_t limit = config_.waitIdleMs;
            if (!a.empty()) parseDuration(a[0], limit);
            waitingIdle_ = true;
            waitIdleDeadlineMs_ = clock_.nowMs() + limit;
            return false;
        }
        case Verb::kDrop:
            flushQueued();
            closeConnection("dropped by the scenario (line " + std::to_string(action.line) + ")");
            break;
        case Verb::kSay:
            console_.line(elapsedMs(), "scenario: " + cp1250ToUtf8(a[0]));
            break;
        case Verb::kQuit:
            finish("the scenario says quit (line " + std::to_string(action.line) + ")");
            break;
    }
    return true;
}

void Server::runLoad() {
    if (loadStartMs_ < 0 || !loggedIn()) return;
    int64_t now = clock_.nowMs();
    while (loadSent_ < loadTotal_ &&
           now >= loadStartMs_ + static_cast<int64_t>(static_cast<double>(loadSent_) * 1000.0 / config_.load.rate)) {
        int64_t i = loadSent_++;
        std::string room = std::to_string(101 + i % 20);
        std::string guest = std::to_string(1000 + i % 20);
        switch (config_.load.kind) {
            case LoadKind::kCharge: {
                char cost[32];
                std::snprintf(cost, sizeof cost, "%lld.%02lld", static_cast<long long>(i % 40),
                              static_cast<long long>(i * 7 % 100));
                char digits[32];
                std::snprintf(digits, sizeof digits, "0%lld", static_cast<long long>(1000000 + i % 9000000));
                rooms_.recordCharge(room, centsOf(cost));
                send(chargeMessage(room, digits, 30 + i % 600, cost, {}), true);
                break;
            }
            case LoadKind::kBill: {
                Message m{"VIPGuestBillRequest", 0, {}};
                m.add("RoomNumber", room, "String").add("GuestNumber", guest, "Numerical");
                ++awaitingBalance_;
                send(std::move(m), true);
                break;
            }
            case LoadKind::kLocate: {
                Message m{"VIPGuestLocatorRequest", 0, {}};
                m.add("GuestNumber", guest, "Numerical");
                ++awaitingLocator_;
                send(std::move(m), true);
                break;
            }
            case LoadKind::kPoll:
                send(Message{"VIPLinkStatus", 0, {}}, true);
                break;
        }
    }
}

std::string Server::report() const {
    std::string out = "room state at the end:\n";
    std::string table = rooms_.summary();
    size_t start = 0;
    while (start < table.size()) {
        size_t end = table.find('\n', start);
        out += "  " + table.substr(start, end - start) + "\n";
        start = end + 1;
    }
    const Counters &c = counters_;
    out += "messages: " + std::to_string(c.messagesIn) + " in, " + std::to_string(c.messagesOut) + " out; " +
           std::to_string(c.connections) + " connections, " + std::to_string(c.logins) + " log-ins (" +
           std::to_string(c.refusedLogins) + " refused); our messages: " + std::to_string(c.acknowledged) +
           " acknowledged, " + std::to_string(c.refusedByDriver) + " refused, " + std::to_string(c.unanswered) +
           " unanswered; " + std::to_string(c.unreadableFrames) + " unreadable frames" +
           (c.resent > 0 ? "; " + std::to_string(c.resent) + " refused postings sent again" : "") + "\n";
    if (loadTotal_ > 0) {
        static const char *kKinds[] = {"charge", "bill", "locate", "poll"};
        std::vector<int64_t> sorted = loadLatencyUs_;
        std::sort(sorted.begin(), sorted.end());
        char line[512];
        std::snprintf(line, sizeof line, "load: %lld of %lld %s messages sent at %.1f/s: %lld acknowledged, %lld refused, %lld unanswered",
                      static_cast<long long>(loadSent_), static_cast<long long>(loadTotal_),
                      kKinds[static_cast<int>(config_.load.kind)], config_.load.rate,
                      static_cast<long long>(loadAcked_), static_cast<long long>(loadRefused_),
                      static_cast<long long>(loadUnanswered_));
        out += line;
        if (!sorted.empty()) {
            auto at = [&](double q) {
                size_t k = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size()))) - 1;
                return static_cast<double>(sorted[std::min(k, sorted.size() - 1)]) / 1000.0;
            };
            double sum = 0;
            for (int64_t v : sorted) sum += static_cast<double>(v);
            std::snprintf(line, sizeof line,
                          "; acknowledgement round trip ms: min %.3f, mean %.3f, p50 %.3f, p95 %.3f, p99 %.3f, max %.3f",
                          static_cast<double>(sorted.front()) / 1000.0, sum / static_cast<double>(sorted.size()) / 1000.0,
                          at(0.50), at(0.95), at(0.99), static_cast<double>(sorted.back()) / 1000.0);
            out += line;
        }
        out += "\n";
    }
    return out;
}

}  // namespace roomlink::exchange
