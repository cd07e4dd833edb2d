#include "support/tcp_cutter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace roomlink::host::testing {

TcpCutter::TcpCutter(int targetPort) : targetPort_(targetPort) {
    listenOn();
    thread_ = std::thread([this] { run(); });
}

TcpCutter::~TcpCutter() {
    stopping_ = true;
    thread_.join();
    cut();
}

void TcpCutter::listenOn() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return;
    }
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    port_ = ntohs(a.sin_port);
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = fd;
}

void TcpCutter::cut() {
    std::lock_guard<std::mutex> lock(mutex_);
    cut_ = true;
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
    for (auto &[c, t] : pairs_) {
        shutdown(c, SHUT_RDWR);
        close(c);
        close(t);
    }
    pairs_.clear();
}

void TcpCutter::rejoin() {
    cut_ = false;
    listenOn();
}

void TcpCutter::run() {
    char buffer[65536];
    while (!stopping_) {
        std::vector<pollfd> fds;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
            for (auto &[c, t] : pairs_) {
                fds.push_back({c, POLLIN, 0});
                fds.push_back({t, POLLIN, 0});
            }
        }
        if (fds.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        if (poll(fds.data(), fds.size(), 20) <= 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        if (cut_) continue;
        size_t i = 0;
        if (listener_ >= 0 && fds[0].fd == listener_) {
            if (fds[0].revents & POLLIN) {
                int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons(static_cast<uint16_t>(targetPort_));
                if (c >= 0 && connect(t, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
                    pairs_.emplace_back(c, t);
                } else {
                    if (c >= 0) close(c);
                    close(t);
                }
            }
            i = 1;
        }
        // The pairs as they were when polled; one whose side ended is closed on both.
        std::vector<std::pair<int, int>> ended;
        for (; i + 1 < fds.size(); i += 2) {
            for (int side = 0; side < 2; ++side) {
                const pollfd &f = fds[i + static_cast<size_t>(side)];
                if ((f.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                int to = side == 0 ? fds[i + 1].fd : fds[i].fd;
                ssize_t n = read(f.fd, buffer, sizeof buffer);
                bool ok = n > 0;
                for (ssize_t sent = 0; ok && sent < n;) {
                    ssize_t w = write(to, buffer + sent, static_cast<size_t>(n - sent));
                    if (w <= 0) ok = false;
                    else sent += w;
                }
                if (!ok) ended.emplace_back(fds[i].fd, fds[i + 1].fd);
            }
        }
        for (auto &e : ended)
            for (size_t k = 0; k < pairs_.size(); ++k)
                if (pairs_[k] == e) {
                    close(e.first);
                    close(e.second);
                    pairs_.erase(pairs_.begin() + static_cast<long>(k));
                    break;
                }
    }
}

}  // namespace roomlink::host::testing
