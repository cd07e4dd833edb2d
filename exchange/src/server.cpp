#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace roomlink::exchange {
namespace {

bool setNonBlocking(int fd) {
    // The present flags are read first so that setting O_NONBLOCK does not wipe the others.
    int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

Server::Server(ServerConfig config, const Clock &clock, std::ostream *journal, std::ostream *console)
    : config_(std::move(config)),
      clock_(clock),
      journal_(journal),
      console_(console),
      calendar_(clock, config_.calendarStart, config_.clockSpeed > 0 ? config_.clockSpeed : 1, config_.summerTime),
      startMs_(clock.nowMs()) {
    if (config_.load.active())
        loadTotal_ = std::max<int64_t>(1, std::llround(config_.load.rate * config_.load.durationS));
}

Server::~Server() {
    // Connection holds a bare descriptor and does not close it itself, so whoever drops a
    // connection must close it first.
    if (conn_) ::close(conn_->fd);
    if (listenFd_ >= 0) ::close(listenFd_);
}

bool Server::start(std::string &error) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(config_.port);
    // Takes only a numeric address; a host name such as localhost is refused.
    if (inet_pton(AF_INET, config_.host.c_str(), &address.sin_addr) != 1) {
        error = "not an IPv4 address: " + config_.host;
        return false;
    }
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    int one = 1;
    // Lets the simulator restart on the same port while old connections still linger in TIME_WAIT.
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listenFd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listenFd_, 4) != 0 ||
        !setNonBlocking(listenFd_)) {
        // The message is built before close, which could change errno.
        error = "cannot listen on " + config_.host + ":" + std::to_string(config_.port) + ": " + std::strerror(errno);
        ::close(listenFd_);
        // Back to -1 so that the destructor does not close the same descriptor twice.
        listenFd_ = -1;
        return false;
    }
    // With port 0 the system picks a free one; reading the address back gives port() the real
    // number.
    socklen_t length = sizeof address;
    getsockname(listenFd_, reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
    console_.line(elapsedMs(), "listening on " + config_.host + ":" + std::to_string(port_) +
                                   (config_.faults.any() ? "; faults: " + config_.faults.describe() : "") +
                                   "; calendar starts " + formatCivil(calendar_.now()));
    return true;
}

void Server::acceptConnection() {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    char name[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, name, sizeof name);
    std::string who = std::string(name) + ":" + std::to_string(ntohs(peer.sin_port));
    // The extra connection is accepted and closed at once; left in the queue, it would keep the
    // listening socket readable and poll() would never sleep.
    if (conn_) {
        console_.line(elapsedMs(), "refused a second connection from " + who + " (one driver at a time)");
        ::close(fd);
        return;
    }
    int one = 1;
    // Sends small writes at once instead of letting the system gather them, which also matters for
    // split delivery.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    conn_ = std::make_unique<Connection>();
    conn_->fd = fd;
    // Ids are not reused, so a held-back answer or a half-handled batch can tell its own
    // connection from a successor.
    conn_->id = ++connectionIds_;
    ++counters_.connections;
    console_.line(elapsedMs(), "driver connected from " + who);
}

void Server::closeConnection(const std::string &why) {
    if (!conn_) return;
    counters_.unanswered += static_cast<int64_t>(conn_->outstanding.size() + conn_->waiting.size());
    for (const auto &[sequence, sent] : conn_->outstanding)
        if (sent.load) ++loadUnanswered_;
    for (const Waiting &w : conn_->waiting)
        if (w.load) ++loadUnanswered_;
    ::close(conn_->fd);
    conn_.reset();
    // What the driver owed on that link will not come.
    awaitingBalance_ = awaitingLocator_ = awaitingResyncEnd_ = 0;
    delayed_.clear();
    console_.line(elapsedMs(), "connection closed: " + why);
}

void Server::readConnection() {
    char buffer[65536];
    std::vector<FrameEvent> events;
    // Bounded, so one chatty peer cannot keep the timers from running.
    for (int round = 0; round < 16 && conn_; ++round) {
        ssize_t n = ::recv(conn_->fd, buffer, sizeof buffer, 0);
        // A driver that closes after its log-out with bytes of ours still unread (the log-out's answer, a poll)
        // ends the link with a reset rather than an orderly close: after the log-out both are its clean end.
        if (n == 0 || (n < 0 && errno == ECONNRESET && conn_->loggedOut)) {
            closeConnection(conn_->loggedOut ? "the driver closed the link after its log-out" : "the driver closed the link");
            return;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            closeConnection(std::string("receive failed: ") + std::strerror(errno));
            return;
        }
        events.clear();
        conn_->reader.feed(std::string_view(buffer, static_cast<size_t>(n)), events);
        uint64_t id = conn_->id;
        for (const FrameEvent &event : events) {
            if (!conn_ || conn_->id != id) break;  // dropped on purpose mid-batch
            handleFrame(event);
        }
    }
}

void Server::flushConnection() {
    if (!conn_ || conn_->out.empty()) return;
    // Split delivery: one byte per pass of the loop, so every byte leaves in a write of its own.
    if (config_.faults.splitBytes && byteSentThisStep_) return;
    size_t sent = 0;
    while (sent < conn_->out.size() && !(config_.faults.splitBytes && sent > 0)) {
        size_t chunk = config_.faults.splitBytes ? 1 : conn_->out.size() - sent;
        ssize_t n = ::send(conn_->fd, conn_->out.data() + sent, chunk, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
            conn_->out.erase(0, sent);
            if ((errno == ECONNRESET || errno == EPIPE) && conn_->loggedOut)
                closeConnection("the driver closed the link after its log-out");
            else
                closeConnection(std::string("send failed: ") + std::strerror(errno));
            return;
        }
        sent += static_cast<size_t>(n);
    }
    conn_->out.erase(0, sent);
    if (sent > 0) byteSentThisStep_ = true;
}

bool Server::idle() const {
    if (!delayed_.empty() || !resends_.empty() || awaitingBalance_ > 0 || awaitingLocator_ > 0 || awaitingResyncEnd_ > 0) return false;
    if (rooms_.inResync()) return false;
    return !conn_ || (conn_->outstanding.empty() && conn_->waiting.empty() && conn_->out.empty());
}

void Server::flushQueued() {
    // Bounded in wall time, whatever clock the simulator runs on.
    SteadyClock wall;
    int64_t until = wall.nowMs() + 1000;
    while (conn_ && !conn_->out.empty() && wall.nowMs() <= until) {
        pollfd p{conn_->fd, POLLOUT, 0};
        // Cleared on each turn, or split delivery would stop after its first byte.
        byteSentThisStep_ = false;
        if (::poll(&p, 1, 20) > 0) flushConnection();
    }
}

void Server::finish(const std::string &why) {
    if (finished_) return;
    flushQueued();
    if (conn_) {
        counters_.unanswered += static_cast<int64_t>(conn_->outstanding.size() + conn_->waiting.size());
        conn_->outstanding.clear();
        ::close(conn_->fd);
        conn_.reset();
    }
    finished_ = true;
    console_.line(elapsedMs(), "shutting down: " + why);
}

int64_t Server::nextDeadlineMs(int64_t nowMs) const {
    int64_t next = nowMs + 1000;
    for (const Delayed &d : delayed_) next = std::min(next, d.dueMs);
    if (loggedIn())
        for (const Resend &r : resends_) next = std::min(next, r.dueMs);
    if (conn_ && !conn_->sentOrder.empty()) next = std::min(next, conn_->sentOrder.front().sentUs / 1000 + config_.ackTimeoutMs);
    if (loggedIn()) {
        if (!waitingIdle_ && scenarioNext_ < config_.scenario.size()) {
            const ScenarioAction &a = config_.scenario[scenarioNext_];
            next = std::min(next, (a.relative ? lastActionMs_ : baseMs_) + a.offsetMs);
        }
        if (waitingIdle_) next = std::min(next, waitIdleDeadlineMs_);
        if (loadStartMs_ >= 0 && loadSent_ < loadTotal_)
            next = std::min(next, loadStartMs_ + static_cast<int64_t>(static_cast<double>(loadSent_) * 1000.0 /
                                                                      config_.load.rate));
        if (auto at = rooms_.nextWakeUpSeconds()) next = std::min(next, nowMs + calendar_.realMsUntil(*at));
    }
    if (graceDeadlineMs_ >= 0) next = std::min(next, graceDeadlineMs_);
    return next;
}

void Server::runTimers() {
    int64_t now = clock_.nowMs();
    for (size_t i = 0; i < delayed_.size();) {
        // An answer goes out only on the connection it was held back for. Erasing moves the next
        // entry into place, so i advances only when nothing was erased.
        if (delayed_[i].dueMs <= now && conn_ && conn_->id == delayed_[i].connection) {
            Message message = std::move(delayed_[i].message);
            bool logIn = delayed_[i].completesLogIn;
            delayed_.erase(delayed_.begin() + static_cast<std::ptrdiff_t>(i));
            queueMessage(message, "late");
            // The log-in is completed only after its answer has been queued, so that answer goes
            // out first.
            if (logIn) logInDone();
        } else {
            ++i;
        }
    }
    checkAckTimeouts();
    if (finished_) return;
    runWakeUps();
    runResends();
    runScenario();
    if (finished_) return;
    runLoad();

    bool planDone = scenarioDone() && (loadTotal_ == 0 || loadSent_ >= loadTotal_);
    // An empty scenario counts as done from the beginning; started_ keeps the run from ending
    // before the first log-in.
    if (config_.exitAfterScenario && started_ && planDone && !finished_) {
        // Set once, when the plan is first seen done, so later passes do not extend the grace
        // period.
        if (graceDeadlineMs_ < 0) graceDeadlineMs_ = clock_.nowMs() + config_.graceMs;
        if (idle()) {
            finish("the scenario has run and the driver has answered");
        } else if (clock_.nowMs() >= graceDeadlineMs_) {
            finish("the scenario has run; the grace period for answers is over");
        }
    }
}

bool Server::step(int maxWaitMs) {
    if (finished_) return false;
    byteSentThisStep_ = false;
    if (stopRequested_) {
        finish("stop requested");
        return false;
    }
    runTimers();
    flushConnection();
    if (finished_) return false;

    int64_t now = clock_.nowMs();
    // A deadline 40 ms past gives 0, and one 300 ms ahead with maxWaitMs 50 gives 50.
    int64_t wait = std::clamp<int64_t>(nextDeadlineMs(now) - now, 0, std::max(0, maxWaitMs));
    pollfd fds[2];
    nfds_t count = 0;
    fds[count++] = pollfd{listenFd_, POLLIN, 0};
    // POLLOUT is asked for only with bytes queued; an idle socket is nearly always writable and
    // would wake poll() at once.
    if (conn_) fds[count++] = pollfd{conn_->fd, static_cast<short>(POLLIN | (conn_->out.empty() ? 0 : POLLOUT)), 0};
    int ready = ::poll(fds, count, static_cast<int>(wait));
    if (ready < 0) return !finished_;  // EINTR: the caller looks at its signal flag
    // The second entry is filled only when a connection existed before the wait.
    if (count == 2 && conn_) {
        if (fds[1].revents & POLLOUT) flushConnection();
        // Hang-ups and errors also go to the reader, where recv tells what happened and closes the
        // link.
        if (conn_ && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) readConnection();
    }
    // Accepting comes after reading, so a driver that hung up and reconnected within one pass
    // finds the place free.
    if (fds[0].revents & POLLIN) acceptConnection();
    // A second round lets whatever the new input made due leave in this pass rather than after
    // another wait.
    runTimers();
    flushConnection();
    return !finished_;
}

}  // namespace roomlink::exchange
