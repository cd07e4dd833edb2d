// The front's connection loop (epoll, level-triggered), its deadlines and caps, and its worker pool.
#include "http/front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "http/chunked_body.h"

namespace roomlink::host::http {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kReparseStep = 4 * 1024;      // a head without a new line end is read again after this many bytes
constexpr auto kSweepInterval = 100ms;         // how often deadlines are looked at
constexpr auto kLingerTime = 2s;               // a closing connection's unread bytes are drained this long
constexpr size_t kLingerBytes = 1024 * 1024;   // and at most this many
constexpr uint64_t kListenerId = 0, kWakeId = 1;

struct StatusText {
    int status;
    const char *text;
};
constexpr StatusText kStatusTexts[] = {
    {100, "Continue"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"}, {304, "Not Modified"},
    {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
    {408, "Request Timeout"}, {409, "Conflict"}, {411, "Length Required"}, {413, "Content Too Large"},
    {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {421, "Misdirected Request"},
    {431, "Request Header Fields Too Large"}, {500, "Internal Server Error"}, {503, "Service Unavailable"},
};

std::string addressText(const sockaddr_storage &a, int &port) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (a.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(a);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(a);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    }
    return text;
}

bool hasToken(const std::string *list, std::string_view token) {
    if (list == nullptr) return false;
    std::string_view rest(*list);
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (sameToken(item, token)) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

// Whether the connection may carry another request after this one.
bool keepsAlive(const RequestHead &head) {
    const std::string *connection = head.field("Connection");
    if (hasToken(connection, "close")) return false;
    return head.minorVersion == 1 || hasToken(connection, "keep-alive");
}

std::string serialise(const Answer &answer, bool close, bool headOnly, bool http10KeepAlive) {
    std::string out;
    size_t size = 128 + answer.body.size();
    for (const auto &h : answer.headers) size += h.first.size() + h.second.size() + 4;
    out.reserve(size);
    out += "HTTP/1.1 ";
    out += std::to_string(answer.status);
    out += ' ';
    out += reasonPhrase(answer.status);
    out += "\r\n";
    for (const auto &h : answer.headers) {
        out += h.first;
        out += ": ";
        out += h.second;
        out += "\r\n";
    }
    if (answer.status != 204 && answer.status != 304) {
        out += "Content-Length: ";
        out += std::to_string(answer.body.size());
        out += "\r\n";
    }
    if (close) out += "Connection: close\r\n";
    else if (http10KeepAlive) out += "Connection: keep-alive\r\n";
    out += "\r\n";
    if (!headOnly) out += answer.body;
    return out;
}

}  // namespace

size_t defaultWorkers() {
    unsigned cores = std::thread::hardware_concurrency();
    size_t n = cores == 0 ? 8 : static_cast<size_t>(cores) * 2;
    return n < 8 ? 8 : (n > 64 ? 64 : n);
}

const char *reasonPhrase(int status) {
    for (const StatusText &s : kStatusTexts)
        if (s.status == status) return s.text;
    return status < 400 ? "OK" : (status < 500 ? "Bad Request" : "Internal Server Error");
}

struct Front::Impl {
    enum class Phase { kHead, kIdle, kBody, kBusy, kWriting, kDraining };
    struct Connection {
        uint64_t id = 0;
        int fd = -1;
        Peer peer;
        bool counted = true;  // counts against the caps (a connection refused for them does not)
        Phase phase = Phase::kHead;
        bool freshStart = true;   // nothing read yet on this connection
        bool peerGone = false;    // hung up while a worker had its request
        Clock::time_point deadline;
        std::string in;
        size_t scanned = 0, parsedAt = 0;  // how far the head's bytes were looked at for a line end, and parsed
        RequestHead head;
        Admission admission;
        std::string body;
        uint64_t bodyLeft = 0;
        std::optional<ChunkedBody> chunked;
        std::string out;
        size_t outAt = 0;
        bool closeAfter = false;
        size_t drained = 0;
    };
    struct Job {
        uint64_t id;
        RequestHead head;
        std::string body;
        Peer peer;
        bool close;
    };
    struct Done {
        uint64_t id;
        std::string out;
        bool close;
    };

    FrontSettings settings;
    FrontHooks hooks;
    int listener = -1, epoll = -1, wake = -1;
    std::atomic<bool> stopping{false};
    std::thread loop;
    std::vector<std::thread> workers;

    // The front's thread only.
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections;
    std::unordered_map<std::string, size_t> perAddress;
    size_t counted = 0, uncounted = 0;
    uint64_t nextId = 2;
    Clock::time_point lastSweep{};
    std::vector<uint64_t> pending;  // connections with a next request already read

    std::mutex jobsMutex;
    std::condition_variable jobsReady;
    std::deque<Job> jobs;
    bool jobsClosed = false;
    std::mutex doneMutex;
    std::vector<Done> done;

    std::atomic<uint64_t> open{0};
    std::array<std::atomic<uint64_t>, kRefusalKinds> refused{};

    Clock::time_point now() const { return settings.time.now(); }

    void watch(Connection &c, uint32_t events) {
        epoll_event e{};
        e.events = events;
        e.data.u64 = c.id;
        epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &e);
    }

    void close(Connection &c) {
        ::close(c.fd);
        if (c.counted) {
            --counted;
            auto it = perAddress.find(c.peer.address);
            if (it != perAddress.end() && --it->second == 0) perAddress.erase(it);
        } else {
            --uncounted;
        }
        open.store(counted);
        connections.erase(c.id);
    }

    // Closes after the answer is out: the write side first, then what the client still sends is read and dropped
    // for a while, so that the answer reaches it rather than a reset.
    void linger(Connection &c) {
        shutdown(c.fd, SHUT_WR);
        c.phase = Phase::kDraining;
        c.deadline = now() + kLingerTime;
        c.in.clear();
        c.in.shrink_to_fit();
        watch(c, EPOLLIN);
    }

    void finishWriting(Connection &c) {
        c.out.clear();
        c.outAt = 0;
        if (c.closeAfter || stopping.load()) return linger(c);
        c.phase = Phase::kIdle;
        c.deadline = now() + settings.idleTimeout;
        c.head = RequestHead{};
        c.body.clear();
        c.chunked.reset();
        c.scanned = c.parsedAt = 0;
        watch(c, EPOLLIN);
        if (!c.in.empty()) pending.push_back(c.id);  // a pipelined request, looked at from the loop
    }

    // Returns false when the connection was closed.
    bool flush(Connection &c) {
        while (c.outAt < c.out.size()) {
            ssize_t n = send(c.fd, c.out.data() + c.outAt, c.out.size() - c.outAt, MSG_NOSIGNAL);
            if (n > 0) {
                c.outAt += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                c.phase = Phase::kWriting;
                c.deadline = now() + settings.idleTimeout;
                watch(c, EPOLLOUT);
                return true;
            }
            close(c);
            return false;
        }
        finishWriting(c);
        return true;
    }

    void answer(Connection &c, const Answer &a, bool close) {
        bool headOnly = c.head.method == "HEAD";
        c.out = serialise(a, close, headOnly, !close && c.head.minorVersion == 0);
        c.outAt = 0;
        c.closeAfter = close;
        flush(c);
    }

    void refuse(Connection &c, int status, const std::string &detail, Refusal why) {
        refused[static_cast<size_t>(why)].fetch_add(1);
        answer(c, hooks.refuse(status, detail), true);
    }

    void submit(Connection &c) {
        c.phase = Phase::kBusy;
        watch(c, 0);
        bool close = !keepsAlive(c.head);
        Job job{c.id, std::move(c.head), std::move(c.body), c.peer, close};
        c.head = RequestHead{};
        c.head.method = job.head.method;
        c.head.minorVersion = job.head.minorVersion;
        {
            std::lock_guard<std::mutex> lock(jobsMutex);
            jobs.push_back(std::move(job));
        }
        jobsReady.notify_one();
    }

    void bodyComplete(Connection &c) {
        if (c.admission.kind == Admission::kAnswerAfterBody) {
            c.body.clear();
            return answer(c, c.admission.answer, c.admission.answer.close || !keepsAlive(c.head));
        }
        submit(c);
    }

    void startBody(Connection &c) {
        const RequestHead &h = c.head;
        if (h.framing == BodyFraming::kLength && h.contentLength > c.admission.maxBody && c.admission.kind == Admission::kServe)
            return refuse(c, 413, "this route takes at most " + std::to_string(c.admission.maxBody) + " bytes", Refusal::kHeaders);
        bool hasBody = h.framing == BodyFraming::kChunked || (h.framing == BodyFraming::kLength && h.contentLength > 0);
        if (hasBody && hasToken(h.field("Expect"), "100-continue")) {
            static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            // Small enough for any socket buffer; a client that cannot take it is cut off by its deadline.
            (void)send(c.fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL);
        }
        // A body that would only be dropped is not waited for past the cap either.
        if (c.admission.kind == Admission::kAnswerAfterBody && h.framing == BodyFraming::kLength && h.contentLength > c.admission.maxBody)
            return answer(c, c.admission.answer, true);
        c.phase = Phase::kBody;
        c.deadline = now() + settings.headerTimeout;
        c.bodyLeft = h.framing == BodyFraming::kLength ? h.contentLength : 0;
        // A body that is dropped is bounded as one that is served.
        if (h.framing == BodyFraming::kChunked) c.chunked.emplace(c.admission.maxBody, settings.limits.maxFieldLine, settings.limits.maxHeadBytes);
        if (c.admission.kind == Admission::kServe && h.framing == BodyFraming::kLength) c.body.reserve(static_cast<size_t>(h.contentLength));
    }

    // Moves the connection on with what it has read; stops when it needs more bytes or has handed the request on.
    void process(Connection &c) {
        for (;;) {
            if (c.phase == Phase::kIdle) {
                if (c.in.empty()) return;
                c.phase = Phase::kHead;
                c.deadline = now() + settings.headerTimeout;
            }
            if (c.phase == Phase::kHead) {
                if (c.in.empty()) return;
                bool lineEnded = c.in.find('\n', c.scanned) != std::string::npos;
                c.scanned = c.in.size();
                if (!lineEnded && c.in.size() < c.parsedAt + kReparseStep) return;
                c.parsedAt = c.in.size();
                switch (readRequestHead(c.in, settings.limits, c.head)) {
                    case HeadResult::kIncomplete: return;
                    case HeadResult::kBadFraming: return refuse(c, 400, c.head.problem, Refusal::kFraming);
                    case HeadResult::kLengthRequired: return refuse(c, 411, c.head.problem, Refusal::kFraming);
                    case HeadResult::kLineTooLong: return refuse(c, 414, c.head.problem, Refusal::kHeaders);
                    case HeadResult::kHeadTooLarge: return refuse(c, 431, c.head.problem, Refusal::kHeaders);
                    case HeadResult::kComplete: break;
                }
                c.in.erase(0, c.head.consumed);
                c.admission = Admission{};
                hooks.admit(c.head, c.peer, c.admission);
                if (c.admission.kind == Admission::kAnswerAndClose) return answer(c, c.admission.answer, true);
                startBody(c);
                if (c.phase != Phase::kBody) return;
            }
            if (c.phase != Phase::kBody) return;
            bool keep = c.admission.kind == Admission::kServe;
            if (c.chunked) {
                size_t used = 0;
                std::string dropped;
                ChunkedBody::Result r = c.chunked->feed(c.in, keep ? c.body : dropped, used);
                c.in.erase(0, used);
                if (r == ChunkedBody::Result::kMalformed) return refuse(c, 400, "the chunked body is malformed", Refusal::kFraming);
                if (r == ChunkedBody::Result::kTooLarge)
                    return refuse(c, 413, "this route takes at most " + std::to_string(c.admission.maxBody) + " bytes", Refusal::kHeaders);
                if (r == ChunkedBody::Result::kMore) return;
            } else {
                size_t take = c.in.size() < c.bodyLeft ? c.in.size() : static_cast<size_t>(c.bodyLeft);
                if (keep) c.body.append(c.in, 0, take);
                c.in.erase(0, take);
                c.bodyLeft -= take;
                if (c.bodyLeft > 0) return;
            }
            bodyComplete(c);
            return;  // the next request, if any, is looked at once this one is answered
        }
    }

    void readable(Connection &c) {
        char buffer[kReadChunk];
        for (int rounds = 0; rounds < 16; ++rounds) {
            ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) return close(c);
            if (c.phase == Phase::kDraining) {
                c.drained += static_cast<size_t>(n);
                if (c.drained > kLingerBytes) return close(c);
                continue;
            }
            c.freshStart = false;
            if (c.phase == Phase::kBody && c.admission.kind != Admission::kServe && c.in.empty() && !c.chunked) {
                // Bytes of a dropped body go straight away, unless they run past it.
                size_t take = static_cast<size_t>(n) < c.bodyLeft ? static_cast<size_t>(n) : static_cast<size_t>(c.bodyLeft);
                c.bodyLeft -= take;
                c.in.append(buffer + take, static_cast<size_t>(n) - take);
            } else {
                c.in.append(buffer, static_cast<size_t>(n));
            }
            if (c.phase == Phase::kBody) c.deadline = now() + settings.headerTimeout;
            uint64_t id = c.id;
            process(c);
            // The connection may be gone (ids are never reused), or waiting on a worker or on its answer's write:
            // read no further now.
            if (connections.find(id) == connections.end()) return;
            if (c.phase != Phase::kHead && c.phase != Phase::kBody && c.phase != Phase::kIdle) return;
        }
    }

    void accept() {
        for (int rounds = 0; rounds < 64; ++rounds) {
            sockaddr_storage from{};
            socklen_t size = sizeof from;
            int fd = accept4(listener, reinterpret_cast<sockaddr *>(&from), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto c = std::make_unique<Connection>();
            c->id = nextId++;
            c->fd = fd;
            c->peer.address = addressText(from, c->peer.port);
            sockaddr_storage local{};
            size = sizeof local;
            int localPort = 0;
            if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &size) == 0) c->peer.localAddress = addressText(local, localPort);
            size_t &mine = perAddress[c->peer.address];
            bool excess = counted >= settings.maxConnections || mine >= settings.maxConnectionsPerAddress;
            if (excess && uncounted >= settings.maxConnections) {
                // Beyond even the refusals that are let drain: closed unanswered.
                if (mine == 0) perAddress.erase(c->peer.address);
                ::close(fd);
                refused[static_cast<size_t>(Refusal::kLimit)].fetch_add(1);
                continue;
            }
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u64 = c->id;
            epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e);
            Connection &ref = *c;
            connections.emplace(c->id, std::move(c));
            if (excess) {
                if (mine == 0) perAddress.erase(ref.peer.address);
                ref.counted = false;
                ++uncounted;
                refused[static_cast<size_t>(Refusal::kLimit)].fetch_add(1);
                Answer a = hooks.refuse(503, "too many connections");
                a.headers.emplace_back("Retry-After", "1");
                ref.out = serialise(a, true, false, false);
                ref.closeAfter = true;
                flush(ref);
                continue;
            }
            ++mine;
            ++counted;
            open.store(counted);
            ref.phase = Phase::kHead;
            ref.deadline = now() + settings.headerTimeout;
        }
    }

    void collectDone() {
        uint64_t count = 0;
        (void)read(wake, &count, sizeof count);
        std::vector<Done> finished;
        {
            std::lock_guard<std::mutex> lock(doneMutex);
            finished.swap(done);
        }
        for (Done &d : finished) {
            auto it = connections.find(d.id);
            if (it == connections.end()) continue;
            Connection &c = *it->second;
            if (c.peerGone) {
                close(c);
                continue;
            }
            c.out = std::move(d.out);
            c.outAt = 0;
            c.closeAfter = d.close;
            flush(c);
        }
    }

    void sweep() {
        Clock::time_point t = now();
        if (t - lastSweep < kSweepInterval) return;
        lastSweep = t;
        std::vector<uint64_t> late;
        for (auto &entry : connections) {
            Connection &c = *entry.second;
            if (c.phase != Phase::kBusy && t >= c.deadline) late.push_back(entry.first);
        }
        for (uint64_t id : late) {
            auto it = connections.find(id);
            if (it == connections.end()) continue;
            Connection &c = *it->second;
            if ((c.phase == Phase::kHead && !(c.freshStart && c.in.empty())) || c.phase == Phase::kBody) {
                refuse(c, 408, c.phase == Phase::kBody ? "the body did not come in time" : "the headers did not come in time", Refusal::kTimeout);
            } else {
                if (c.phase == Phase::kHead) refused[static_cast<size_t>(Refusal::kTimeout)].fetch_add(1);
                close(c);
            }
        }
    }

    void run() {
        epoll_event events[64];
        while (!stopping.load()) {
            int n = epoll_wait(epoll, events, 64, static_cast<int>(std::chrono::milliseconds(kSweepInterval).count()));
            for (int i = 0; i < n; ++i) {
                uint64_t id = events[i].data.u64;
                if (id == kListenerId) {
                    accept();
                    continue;
                }
                if (id == kWakeId) {
                    collectDone();
                    continue;
                }
                auto it = connections.find(id);
                if (it == connections.end()) continue;
                Connection &c = *it->second;
                uint32_t ev = events[i].events;
                if (c.phase == Phase::kBusy) {
                    // A client gone while its request runs: forget the socket until the answer comes.
                    if ((ev & (EPOLLHUP | EPOLLERR)) != 0) {
                        epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
                        c.peerGone = true;
                    }
                    continue;
                }
                if (c.phase == Phase::kWriting) {
                    if ((ev & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) flush(c);
                    continue;
                }
                if ((ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) readable(c);
            }
            while (!pending.empty()) {
                std::vector<uint64_t> ready;
                ready.swap(pending);
                for (uint64_t id : ready)
                    if (auto it = connections.find(id); it != connections.end() && it->second->phase == Phase::kIdle) process(*it->second);
            }
            sweep();
        }
    }

    void work() {
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> lock(jobsMutex);
                jobsReady.wait(lock, [&] { return jobsClosed || !jobs.empty(); });
                if (jobs.empty()) return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            Answer a;
            try {
                hooks.serve(job.head, job.body, job.peer, a);
            } catch (const std::exception &e) {
                a = hooks.refuse(500, e.what());
            } catch (...) {
                a = hooks.refuse(500, "unknown failure");
            }
            bool close = job.close || a.close;
            Done d{job.id, serialise(a, close, job.head.method == "HEAD", !close && job.head.minorVersion == 0), close};
            {
                std::lock_guard<std::mutex> lock(doneMutex);
                done.push_back(std::move(d));
            }
            uint64_t one = 1;
            (void)write(wake, &one, sizeof one);
        }
    }
};

Front::Front(FrontSettings settings, FrontHooks hooks) : impl_(std::make_unique<Impl>()) {
    impl_->settings = std::move(settings);
    impl_->hooks = std::move(hooks);
    if (impl_->settings.workers == 0) impl_->settings.workers = defaultWorkers();
}

Front::~Front() { stop(); }

size_t Front::workers() const { return impl_->settings.workers; }

FrontStats Front::stats() const {
    FrontStats s;
    s.openConnections = impl_->open.load();
    for (size_t i = 0; i < kRefusalKinds; ++i) s.refused[i] = impl_->refused[i].load();
    return s;
}

bool Front::start(std::string &error) {
    Impl &m = *impl_;
    std::string host = m.settings.host == "localhost" ? "127.0.0.1" : m.settings.host;
    sockaddr_storage address{};
    socklen_t size = 0;
    if (auto *v4 = reinterpret_cast<sockaddr_in *>(&address); inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(m.settings.port));
        size = sizeof(sockaddr_in);
    } else if (auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address); inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(m.settings.port));
        size = sizeof(sockaddr_in6);
    } else {
        error = "'" + host + "' is no IP address";
        return false;
    }
    m.listener = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    if (m.listener >= 0) setsockopt(m.listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (m.listener < 0 || bind(m.listener, reinterpret_cast<sockaddr *>(&address), size) != 0 || listen(m.listener, 1024) != 0) {
        error = std::string("cannot listen (") + std::strerror(errno) + ")";
        if (m.listener >= 0) ::close(m.listener);
        m.listener = -1;
        return false;
    }
    sockaddr_storage bound{};
    size = sizeof bound;
    getsockname(m.listener, reinterpret_cast<sockaddr *>(&bound), &size);
    addressText(bound, port_);
    m.epoll = epoll_create1(EPOLL_CLOEXEC);
    m.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = kListenerId;
    epoll_ctl(m.epoll, EPOLL_CTL_ADD, m.listener, &e);
    e.data.u64 = kWakeId;
    epoll_ctl(m.epoll, EPOLL_CTL_ADD, m.wake, &e);
    for (size_t i = 0; i < m.settings.workers; ++i) m.workers.emplace_back([&m] { m.work(); });
    m.loop = std::thread([&m] { m.run(); });
    return true;
}

void Front::stop() {
    Impl &m = *impl_;
    if (!m.loop.joinable()) return;
    m.stopping.store(true);
    m.loop.join();
    {
        std::lock_guard<std::mutex> lock(m.jobsMutex);
        m.jobsClosed = true;
    }
    m.jobsReady.notify_all();
    for (std::thread &t : m.workers) t.join();
    m.workers.clear();
    for (auto &entry : m.connections) ::close(entry.second->fd);
    m.connections.clear();
    m.perAddress.clear();
    m.counted = m.uncounted = 0;
    m.open.store(0);
    ::close(m.listener);
    ::close(m.epoll);
    ::close(m.wake);
    m.listener = m.epoll = m.wake = -1;
}

}  // namespace roomlink::host::http
