/*
 * Resolves the endpoint's host and tries its addresses in the resolver's order until one accepts,
 * giving each a limited time. The connected socket stays non-blocking and belongs to the caller.
 */
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "link/link.h"

namespace roomlink::host {

int openTcp(const Endpoint &endpoint, int timeoutMs, std::string &error) {
    addrinfo hints{};
    // Admits both IPv4 and IPv6 addresses.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    std::string port = std::to_string(endpoint.port);
    int rc = getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        error = "cannot resolve " + endpoint.host + ": " + gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    for (addrinfo *a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        // A connect that the exchange does not answer must not hold up the driver's thread for long.
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            // Starts as a timeout, so that a poll without an answer is reported as one; a
            // completed attempt overwrites it with its real result, 0 for success.
            int soError = ETIMEDOUT;
            socklen_t len = sizeof soError;
            // A writable socket says only that the attempt has ended; SO_ERROR tells whether it
            // succeeded. The limit applies per address: two silent ones at 2000 ms take about four
            // seconds.
            if (::poll(&p, 1, timeoutMs) == 1) getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
            errno = soError;
            if (soError == 0) break;
        }
        error = "cannot connect to " + endpoint.text() + ": " + strerror(errno);
        ::close(fd);
        // Resetting to -1 lets the loop go on to the next address.
        fd = -1;
    }
    freeaddrinfo(found);
    if (fd >= 0) {
        int one = 1;
        // Small frames go out without waiting to be merged, and keep-alive lets the system notice
        // a silent peer that has gone. The connection is used even if either option cannot be set.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    }
    return fd;
}

}  // namespace roomlink::host
