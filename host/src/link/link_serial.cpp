/*
 * Opens a serial device as a raw, non-blocking channel and answers which speeds and devices can be
 * used. A single table feeds the speed check, the list shown in messages and the value given to
 * termios, so a speed added there reaches all three. serialDeviceProblem merely probes a device
 * and closes it again, while openSerial configures it and hands the open descriptor to its caller.
 */
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "link/link.h"

namespace roomlink::host {
namespace {

// Every speed the daemon sets on a serial line: the configuration, the command line and the help take them from here.
const struct {
    int baud;
    speed_t speed;
} kSpeeds[] = {{1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},    {19200, B19200},
               {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400}};

// B0 serves as "not found" because no table entry uses it; in termios it would mean hanging up the
// line, so it must not reach cfsetospeed.
speed_t speedOf(int baud) {
    for (const auto &s : kSpeeds)
        if (s.baud == baud) return s.speed;
    return B0;
}

}  // namespace

bool serialSpeedSupported(int baud) { return speedOf(baud) != B0; }

std::string serialSpeedList() {
    std::string out;
    for (const auto &s : kSpeeds) out += (out.empty() ? "" : ", ") + std::to_string(s.baud);
    return out;
}

std::string serialDeviceProblem(const std::string &device) {
    int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // A device that is absent or busy gives an empty answer, as its state may change; other
    // failures, such as denied permission, are reported.
    if (fd < 0) return errno == ENOENT || errno == EBUSY || errno == EAGAIN ? "" : "cannot open " + device + ": " + strerror(errno);
    std::string why = isatty(fd) ? "" : device + " is no serial line";
    ::close(fd);
    return why;
}

// The caller owns the returned descriptor. Every failure after the open closes it first, so -1
// leaves nothing open.
int openSerial(const Endpoint &endpoint, std::string &error) {
    speed_t speed = speedOf(endpoint.baud);
    if (speed == B0) {
        error = "the serial line takes no speed " + std::to_string(endpoint.baud) + " (speeds: " + serialSpeedList() + ")";
        return -1;
    }
    int fd = ::open(endpoint.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + endpoint.device + ": " + strerror(errno);
        return -1;
    }
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        error = endpoint.device + " is no serial line: " + strerror(errno);
        ::close(fd);
        return -1;
    }
    // Raw 8N1: no echo, no line editing, no translation of CR or LF, no flow control.
    cfmakeraw(&t);
    // cfmakeraw leaves the stop bits, hardware flow control, IXOFF and IXANY as they were, so
    // settings of an earlier user of the device are cleared here.
    t.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // Set after cfmakeraw, which may write these two itself. With both at zero a read does not
    // wait for bytes; waiting is left to poll.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        error = "cannot set " + endpoint.device + " to raw 8N1: " + strerror(errno);
        ::close(fd);
        return -1;
    }
    // Discards what was queued in both directions before the new settings took effect.
    tcflush(fd, TCIOFLUSH);
    return fd;
}

}  // namespace roomlink::host
