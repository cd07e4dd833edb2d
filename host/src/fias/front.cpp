#include "fias/front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "diagnostics.h"
#include "store/store.h"

namespace roomlink::host::fias {
namespace {

using std::chrono::milliseconds;

int openSocket(const std::string &host, int port, bool listening, std::string &error, std::string *bound = nullptr) {
    addrinfo hints{}, *found = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (listening) hints.ai_flags = AI_PASSIVE;
    std::string service = std::to_string(port);
    if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        error = host + ": " + gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    for (addrinfo *a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        int one = 1;
        if (listening) {
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 4) != 0) {
                error = std::string(strerror(errno));
                close(fd);
                fd = -1;
                continue;
            }
            if (bound != nullptr) {
                sockaddr_storage ss{};
                socklen_t len = sizeof ss;
                getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
                char name[INET6_ADDRSTRLEN] = "";
                int p = 0;
                if (ss.ss_family == AF_INET6) {
                    auto *s6 = reinterpret_cast<sockaddr_in6 *>(&ss);
                    inet_ntop(AF_INET6, &s6->sin6_addr, name, sizeof name);
                    p = ntohs(s6->sin6_port);
                    bound->assign(1, '[').append(name).append("]:").append(std::to_string(p));
                } else {
                    auto *s4 = reinterpret_cast<sockaddr_in *>(&ss);
                    inet_ntop(AF_INET, &s4->sin_addr, name, sizeof name);
                    p = ntohs(s4->sin_port);
                    bound->assign(name).append(":").append(std::to_string(p));
                }
            }
        } else {
            // A PMS that does not answer within two seconds is tried again after the back-off.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            int rc = connect(fd, a->ai_addr, a->ai_addrlen);
            if (rc != 0 && errno == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                int soError = ETIMEDOUT;
                socklen_t len = sizeof soError;
                if (poll(&p, 1, 2000) == 1) getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
                rc = soError == 0 ? 0 : -1;
                errno = soError;
            }
            if (rc != 0) {
                error = std::string(strerror(errno));
                close(fd);
                fd = -1;
                continue;
            }
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    freeaddrinfo(found);
    return fd;
}

}  // namespace

std::string parseRole(const std::string &text, bool &listen) {
    if (text.empty() || text == "listen") listen = true;
    else if (text == "connect") listen = false;
    else return "is listen (the PMS connects to roomlink) or connect (roomlink connects to the PMS), not '" + text + "'";
    return {};
}

Front::Front(FrontOptions options, std::string dbPath, std::function<void()> wake)
    : options_(std::move(options)), dbPath_(std::move(dbPath)), wake_(std::move(wake)) {
    address_ = options_.host + ":" + std::to_string(options_.port);
}

Front::~Front() { stop(); }

bool Front::start(std::string &error) {
    if (options_.listen) {
        listenFd_ = openSocket(options_.host, options_.port, true, error, &address_);
        if (listenFd_ < 0) {
            error = "fias: cannot listen on " + options_.host + ":" + std::to_string(options_.port) + ": " + error;
            return false;
        }
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void Front::stop() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
}

void Front::run() {
    pthread_setname_np(pthread_self(), "fias");
    try {
        Store store(dbPath_, false);
        store.database().retryLocksSoon(2000);
        Session session(store, options_.session, SteadyTime{}, wake_);
        int fd = -1;
        auto backoff = milliseconds(1000);
        auto nextAttempt = std::chrono::steady_clock::now();
        std::string lastError;
        char buffer[65536];
        auto drop = [&](const std::string &why) {
            if (fd < 0) return;
            close(fd);
            fd = -1;
            session.disconnected();
            reportWarning("the PMS's FIAS link is down: " + why);
            nextAttempt = std::chrono::steady_clock::now() + backoff;
            backoff = std::min(backoff * 2, milliseconds(30000));
        };
        while (!stopping_.load()) {
            if (!options_.listen && fd < 0 && std::chrono::steady_clock::now() >= nextAttempt) {
                std::string error;
                fd = openSocket(options_.host, options_.port, false, error);
                if (fd < 0) {
                    if (error != lastError) reportWarning("the PMS at " + address_ + " cannot be reached: " + error + "; retrying");
                    lastError = error;
                    nextAttempt = std::chrono::steady_clock::now() + backoff;
                    backoff = std::min(backoff * 2, milliseconds(30000));
                } else {
                    lastError.clear();
                    session.connected();
                }
            }
            pollfd fds[2];
            nfds_t n = 0;
            if (fd >= 0) fds[n++] = {fd, static_cast<short>(POLLIN | (session.output().empty() ? 0 : POLLOUT)), 0};
            if (listenFd_ >= 0) fds[n++] = {listenFd_, POLLIN, 0};
            if (poll(fds, n, 20) < 0 && errno != EINTR) break;
            if (listenFd_ >= 0 && (fds[n - 1].revents & POLLIN) != 0) {
                int accepted = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (accepted >= 0) {
                    // A PMS that connects again has restarted: its new connection replaces the old.
                    if (fd >= 0) drop("the PMS connected anew");
                    fd = accepted;
                    int one = 1;
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    session.connected();
                }
            }
            if (fd >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                ssize_t got = recv(fd, buffer, sizeof buffer, 0);
                if (got > 0) session.received(buffer, static_cast<size_t>(got));
                else if (got == 0) drop("the PMS closed the connection");
                else if (errno != EAGAIN && errno != EINTR) drop(strerror(errno));
            }
            if (fd >= 0) {
                session.tick();
                if (session.state() == Session::kUp) backoff = milliseconds(1000);
            }
            while (fd >= 0 && !session.output().empty()) {
                ssize_t sent = ::send(fd, session.output().data(), session.output().size(), MSG_NOSIGNAL);
                if (sent > 0) session.output().erase(0, static_cast<size_t>(sent));
                else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) break;
                else drop(strerror(errno));
            }
            if (fd >= 0 && session.resetWanted()) drop("reset");
        }
        if (fd >= 0) {
            if (session.state() == Session::kUp) {
                std::string at = localTimeText();
                std::string end = formatRecord(Record{"LE", {}}.add("DA", fiasDate(at)).add("TI", fiasTime(at)));
                (void)!::send(fd, end.data(), end.size(), MSG_NOSIGNAL);
            }
            close(fd);
            session.disconnected();
        }
    } catch (const std::exception &e) {
        reportError(std::string("the FIAS front stopped: ") + e.what());
    }
}

}  // namespace roomlink::host::fias
