/*
 * Opens a serial device, switches it to raw mode at the endpoint's speed and returns a
 * non-blocking descriptor that the caller must close. The speed is checked before the device is
 * touched, and each later failure closes the descriptor and leaves its reason in error.
 */
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "link.h"

namespace roomlink::host {
namespace {

// Maps the number to its termios constant; B0 marks a speed outside the list, so 9600 gives B9600
// and 9601 gives B0.
speed_t speedOf(int baud) {
    switch (baud) {
        case 1200: return B1200;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        case 230400: return B230400;
        default: return B0;
    }
}

}  // namespace

int openSerial(const Endpoint &endpoint, std::string &error) {
    speed_t speed = speedOf(endpoint.baud);
    if (speed == B0) {
        error = "unsupported baud rate " + std::to_string(endpoint.baud) + " (1200 to 230400)";
        return -1;
    }
    // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the line
    // from becoming the process's controlling terminal.
    int fd = ::open(endpoint.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + endpoint.device + ": " + strerror(errno);
        return -1;
    }
    termios t{};
    // Fails for anything that is not a terminal device, such as a plain file, which opens without
    // complaint.
    if (tcgetattr(fd, &t) != 0) {
        error = endpoint.device + " is no serial line: " + strerror(errno);
        ::close(fd);
        return -1;
    }
    // Raw 8N1: no echo, no line editing, no translation of CR or LF, no flow control.
    cfmakeraw(&t);
    // Parity, two stop bits and hardware flow control are cleared by hand, since cfmakeraw does
    // not cover them all. CSIZE is a mask and must be cleared before CS8 is set.
    t.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE | CRTSCTS);
    // CLOCAL ignores the modem control lines, and CREAD enables the receiver.
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        error = "cannot set " + endpoint.device + " to raw 8N1: " + strerror(errno);
        ::close(fd);
        return -1;
    }
    // Input received under the old settings could be garbled, so both queues are emptied before
    // the first use.
    tcflush(fd, TCIOFLUSH);
    return fd;
}

}  // namespace roomlink::host
