/*
 * Drives both ends of a loopback connection from one thread: the socket never blocks, and each
 * wait loop steps the server between looks at it. Messages go out through composeText and
 * appendFrame to sendRaw; incoming bytes pass through readAvailable to the frame reader, and
 * frames that parse wait in the inbox for next(). connect() comes before any traffic.
 */
#include "scripted_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace roomlink::exchange::testing {
namespace {

// Monotonic, so setting the system's clock can't stretch or cut a wait; 3 s and 250,000,000 ns
// give 3250.
int64_t wallMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

ScriptedClient::~ScriptedClient() { close(); }

bool ScriptedClient::connect() {
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server_.port());
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    int rc = ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address);
    if (rc != 0 && errno != EINPROGRESS) return false;
    int64_t until = wallMs() + 2000;
    while (wallMs() < until) {
        server_.step(2);
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 2) > 0) {
            int error = 0;
            socklen_t length = sizeof error;
            // Writable means only that the attempt has ended; SO_ERROR tells success (0) from a
            // refusal.
            getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) return false;
            // Let the server take the connection in before the test talks.
            for (int i = 0; i < 5 && !server_.connected(); ++i) server_.step(2);
            return true;
        }
    }
    return false;
}

// Clears what the next link must not inherit: half a frame in reader_ would join the new bytes,
// and a set peerClosed_ would end next() early. raw_ and largestRead_ run on across reconnects.
void ScriptedClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    peerClosed_ = false;
    reader_ = FrameReader{};
    inbox_.clear();
}

void ScriptedClient::sendRaw(const std::string &bytes) {
    // Given up after some 2,000 passes of the server in a row that took nothing, not after a span of the wall
    // clock: a slow (sanitized) server whose passes take long still gets the whole frame, never a frame cut short.
    size_t sent = 0;
    int idlePasses = 0;
    while (sent < bytes.size() && idlePasses < 2000) {
        // Without MSG_NOSIGNAL, writing to a link the server has closed would raise SIGPIPE and by
        // default kill the test process.
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            idlePasses = 0;
        } else {
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
            pumpOnce(1);  // the server must drain for a large write to go on
            ++idlePasses;
        }
    }
}

void ScriptedClient::send(const Message &message) {
    std::string frame;
    appendFrame(frame, composeText(message), 0);
    sendRaw(frame);
}

void ScriptedClient::request(const std::string &command, int32_t sequence, std::vector<Field> fields) {
    send(Message{command, sequence, std::move(fields)});
}

// Only a read of 0 sets peerClosed_; an error, such as EAGAIN once the socket is empty, just ends
// the pass. raw_ also keeps the bytes of frames that don't parse.
void ScriptedClient::readAvailable() {
    if (fd_ < 0) return;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n == 0) {
            peerClosed_ = true;
            return;
        }
        if (n < 0) return;
        if (static_cast<size_t>(n) > largestRead_) largestRead_ = static_cast<size_t>(n);
        raw_.append(buffer, static_cast<size_t>(n));
        std::vector<FrameEvent> events;
        reader_.feed(std::string_view(buffer, static_cast<size_t>(n)), events);
        for (const FrameEvent &event : events) {
            Message message;
            std::string error;
            if (event.kind == FrameEvent::kFrame && parseMessage(event.text, message, error))
                inbox_.push_back(std::move(message));
        }
    }
}

void ScriptedClient::pumpOnce(int waitMs) {
    server_.step(waitMs);
    readAvailable();
}

void ScriptedClient::pumpFor(int ms) {
    int64_t until = wallMs() + ms;
    while (wallMs() < until) pumpOnce(2);
}

// A queued message is returned without pumping, even after the server has closed: if one read
// brought two, the second call takes the other at once.
std::optional<Message> ScriptedClient::next(int limitMs) {
    int64_t until = wallMs() + limitMs;
    while (inbox_.empty() && wallMs() < until && !peerClosed_) pumpOnce(2);
    if (inbox_.empty()) return std::nullopt;
    Message message = std::move(inbox_.front());
    inbox_.pop_front();
    return message;
}

// Takes whichever message is first, so an unread one in the inbox would pass for the answer.
std::optional<Message> ScriptedClient::bind(const std::string &user, const std::string &password) {
    request("VIPBind", 0,
            {{"Version", "11", "Numerical"}, {"UserName", user, "String"}, {"Password", password, "String"}});
    return next();
}

// Messages that arrive meanwhile stay in the inbox for next().
bool ScriptedClient::waitClosed(int limitMs) {
    int64_t until = wallMs() + limitMs;
    while (!peerClosed_ && wallMs() < until) pumpOnce(2);
    return peerClosed_;
}

}  // namespace roomlink::exchange::testing
