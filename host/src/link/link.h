// The byte link to the exchange: one open channel (a TCP connection or a serial line), buffered reads, framed
// writes, and reconnection with back-off while it is down.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace roomlink::host {

struct Endpoint {
    enum Kind { kTcp, kSerial } kind = kTcp;
    std::string host;    // tcp
    int port = 0;        // tcp
    std::string device;  // serial
    int baud = 9600;     // serial
    std::string text() const;
};

// "tcp:HOST:PORT" or "serial:DEVICE[:BAUD]"; throws std::invalid_argument with a readable reason.
Endpoint parseEndpoint(const std::string &text);

// The speeds of a serial line, in their one table (link_serial.cpp): whether one is there, and all of them.
bool serialSpeedSupported(int baud);
std::string serialSpeedList();

// Why the device can never carry the link (it exists but is no serial line), or nothing. A device that is
// missing may yet appear (a USB adapter plugged in later) and is not refused.
std::string serialDeviceProblem(const std::string &device);

// Opens a channel: a file descriptor ready for non-blocking reads and writes, or -1 with a reason.
int openTcp(const Endpoint &endpoint, int timeoutMs, std::string &error);
int openSerial(const Endpoint &endpoint, std::string &error);

class Link {
public:
    static constexpr int kReadWaitMs = 20;  // how long hostReadByte waits for a byte outside a frame
    static constexpr int kLost = -99;
    static constexpr int kWoken = 2;  // no byte: the wake-up descriptor became readable first

    explicit Link(Endpoint endpoint);
    ~Link();
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    bool connect();           // one attempt now; true when up
    bool up() const { return fd_ >= 0; }
    // 0, kLost, 1 (no byte came within waitMs) or kWoken (wakeFd, when given, became readable first).
    int readByte(uint8_t &byte, int waitMs = kReadWaitMs, int wakeFd = -1);
    // The next byte already read from the channel, without a system call or a clock reading; false when none.
    bool takeBuffered(uint8_t &byte) {
        if (next_ >= have_) return false;
        byte = buffer_[next_++];
        return true;
    }
    // Whether the next frame has arrived whole (its ETX is in the buffer), and whether any byte is buffered.
    bool frameBuffered() const;
    bool anyBuffered() const { return next_ < have_; }
    int sendFramed(const char *text, int32_t length);  // 0 or kLost
    // While held, framed messages wait in order in the send buffer: an acknowledgement leaves only once what it
    // acknowledges is on disk. release writes them (0 or kLost); discardHeld drops them with the connection.
    void hold() { holding_ = true; }
    bool holding() const { return holding_; }
    int release();
    void discardHeld(const std::string &why);
    int pollState();                                    // -1 dropped, 1 back, 0 no change (once each)
    void close();
    const std::string &lastError() const { return error_; }
    int reconnects() const { return reconnects_; }
    const Endpoint &endpoint() const { return endpoint_; }

private:
    void drop(const std::string &why);
    void tryReconnect();  // when down and the back-off has passed
    int writeAll(const char *data, size_t size);

    Endpoint endpoint_;
    int fd_ = -1;
    unsigned char buffer_[4096];
    size_t have_ = 0, next_ = 0;
    unsigned frameNumber_ = 0;
    std::vector<char> frame_;  // the frame being written, kept for its capacity
    std::vector<char> held_;
    bool holding_ = false;
    bool pendingDrop_ = false, pendingBack_ = false, everUp_ = false;
    std::chrono::steady_clock::time_point nextAttempt_{};
    std::chrono::milliseconds backoff_{250};
    std::string error_;
    int reconnects_ = 0;
};

}  // namespace roomlink::host
