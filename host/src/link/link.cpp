#include "link/link.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace roomlink::host {
namespace {

constexpr std::chrono::milliseconds kFirstBackoff{250};
constexpr std::chrono::milliseconds kMaxBackoff{5000};
constexpr int kWriteTimeoutMs = 5000;
constexpr int kConnectTimeoutMs = 2000;

int parsePort(const std::string &text, int low, int high, const char *what) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 7)
        throw std::invalid_argument(std::string("bad ") + what + " '" + text + "'");
    int value = std::stoi(text);
    if (value < low || value > high) throw std::invalid_argument(std::string(what) + " " + text + " out of range");
    return value;
}

}  // namespace

std::string Endpoint::text() const {
    return kind == kTcp ? "tcp:" + host + ":" + std::to_string(port) : "serial:" + device + ":" + std::to_string(baud);
}

Endpoint parseEndpoint(const std::string &text) {
    Endpoint e;
    if (text.rfind("tcp:", 0) == 0) {
        std::string rest = text.substr(4);
        size_t colon = rest.rfind(':');
        if (colon == std::string::npos || colon == 0) throw std::invalid_argument("expected tcp:HOST:PORT, got '" + text + "'");
        e.kind = Endpoint::kTcp;
        e.host = rest.substr(0, colon);
        if (e.host.size() > 2 && e.host.front() == '[' && e.host.back() == ']') e.host = e.host.substr(1, e.host.size() - 2);
        e.port = parsePort(rest.substr(colon + 1), 1, 65535, "port");
        return e;
    }
    if (text.rfind("serial:", 0) == 0) {
        std::string rest = text.substr(7);
        e.kind = Endpoint::kSerial;
        size_t colon = rest.rfind(':');
        if (colon != std::string::npos && colon + 1 < rest.size() &&
            rest.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
            std::string speed = rest.substr(colon + 1);
            if (speed.size() > 7 || !serialSpeedSupported(std::stoi(speed)))
                throw std::invalid_argument("the serial line takes no speed " + speed + " (speeds: " + serialSpeedList() + ")");
            e.baud = std::stoi(speed);
            rest = rest.substr(0, colon);
        }
        if (rest.empty()) throw std::invalid_argument("expected serial:DEVICE[:BAUD], got '" + text + "'");
        e.device = rest;
        return e;
    }
    throw std::invalid_argument("the exchange is tcp:HOST:PORT or serial:DEVICE[:BAUD], not '" + text + "'");
}

Link::Link(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}

Link::~Link() { close(); }

bool Link::connect() {
    std::string error;
    int fd = endpoint_.kind == Endpoint::kTcp ? openTcp(endpoint_, kConnectTimeoutMs, error) : openSerial(endpoint_, error);
    if (fd < 0) {
        error_ = error;
        nextAttempt_ = std::chrono::steady_clock::now() + backoff_;
        backoff_ = std::min(backoff_ * 2, kMaxBackoff);
        return false;
    }
    fd_ = fd;
    have_ = next_ = 0;
    held_.clear();  // a new connection carries nothing of the last one
    holding_ = false;
    frameNumber_ = 0;  // frame numbers count per connection
    backoff_ = kFirstBackoff;
    if (everUp_) {
        pendingBack_ = true;
        ++reconnects_;
    }
    everUp_ = true;
    error_.clear();
    return true;
}

void Link::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void Link::drop(const std::string &why) {
    close();
    held_.clear();
    holding_ = false;
    error_ = why;
    pendingDrop_ = true;
    pendingBack_ = false;
    backoff_ = kFirstBackoff;
    nextAttempt_ = std::chrono::steady_clock::now() + backoff_;
}

void Link::tryReconnect() {
    if (fd_ >= 0 || std::chrono::steady_clock::now() < nextAttempt_) return;
    connect();
}

int Link::readByte(uint8_t &byte, int waitMs, int wakeFd) {
    if (next_ < have_) {
        byte = buffer_[next_++];
        return 0;
    }
    if (fd_ < 0) {
        tryReconnect();
        // Pace the driver's waits while the link is down instead of letting them spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(kReadWaitMs));
        return kLost;
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int r = ::poll(p, wakeFd >= 0 ? 2 : 1, waitMs);
    if (r < 0) return errno == EINTR ? 1 : (drop(std::string("poll: ") + strerror(errno)), kLost);
    if (r == 0) return 1;
    if (p[0].revents == 0) return kWoken;
    ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
    if (n > 0) {
        have_ = static_cast<size_t>(n);
        next_ = 1;
        byte = buffer_[0];
        return 0;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 1;
    drop(n == 0 ? "the exchange closed the connection" : std::string("read: ") + strerror(errno));
    return kLost;
}

int Link::sendFramed(const char *text, int32_t length) {
    if (fd_ < 0) {
        // A log-in sent into a dead link would wait out its whole time limit; a short back-off is cheaper.
        auto wait = nextAttempt_ - std::chrono::steady_clock::now();
        if (wait > std::chrono::steady_clock::duration::zero() && wait <= std::chrono::seconds(1)) std::this_thread::sleep_for(wait);
        tryReconnect();
    }
    if (fd_ < 0) return kLost;
    std::vector<char> &frame = holding_ ? held_ : frame_;
    if (!holding_) frame.clear();
    frame.reserve(frame.size() + static_cast<size_t>(length) + 4);
    frame.push_back(0x02);
    frame.push_back(static_cast<char>('0' + frameNumber_ / 10));
    frame.push_back(static_cast<char>('0' + frameNumber_ % 10));
    frame.insert(frame.end(), text, text + length);
    frame.push_back(0x03);
    frameNumber_ = (frameNumber_ + 1) % 100;
    return holding_ ? 0 : writeAll(frame.data(), frame.size());
}

bool Link::frameBuffered() const {
    return next_ < have_ && memchr(buffer_ + next_, 0x03, have_ - next_) != nullptr;
}

int Link::release() {
    holding_ = false;
    if (held_.empty()) return 0;
    if (fd_ < 0) {
        held_.clear();
        return kLost;
    }
    int r = writeAll(held_.data(), held_.size());
    held_.clear();
    return r;
}

void Link::discardHeld(const std::string &why) {
    if (fd_ >= 0) drop(why);
    held_.clear();
    holding_ = false;
}

int Link::writeAll(const char *data, size_t size) {
    size_t done = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
    while (done < size) {
        ssize_t n = ::write(fd_, data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            pollfd p{fd_, POLLOUT, 0};
            if (left > 0 && ::poll(&p, 1, static_cast<int>(left)) >= 0) continue;
            drop("the exchange takes no more data");
            return kLost;
        }
        drop(std::string("write: ") + strerror(errno));
        return kLost;
    }
    return 0;
}

int Link::pollState() {
    if (pendingDrop_) {
        pendingDrop_ = false;
        return -1;
    }
    tryReconnect();
    if (pendingBack_) {
        pendingBack_ = false;
        return 1;
    }
    return 0;
}

}  // namespace roomlink::host
