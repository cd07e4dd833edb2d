// The HTTP/1.1 front: one thread owns every connection (accepting, reading heads and bodies, writing answers,
// enforcing deadlines and caps), a pool of workers runs what the user serves. It knows no routes: its user admits
// each head as soon as it is in and serves each whole request.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "http/request_head.h"

namespace roomlink::host::http {

struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // without Content-Length and Connection
    std::string body;
    bool close = false;  // close the connection after this answer
};

struct Peer {
    std::string address;       // the client's, as text
    int port = 0;
    std::string localAddress;  // the address the connection arrived on
};

// The user's verdict on a head, given on the front's thread before any body byte is read.
struct Admission {
    enum Kind {
        kServe,            // read the body (up to maxBody, else 413 and close) and hand the request to a worker
        kAnswerAfterBody,  // read and drop the body, then give `answer`, keeping the connection
        kAnswerAndClose,   // give `answer` at once and close: the body is never read
    } kind = kServe;
    uint64_t maxBody = 64 * 1024;
    Answer answer;
};

// Why the front itself cut a connection off, as its metrics count them.
enum class Refusal { kLimit, kTimeout, kHeaders, kFraming };
inline constexpr size_t kRefusalKinds = 4;

struct FrontHooks {
    // Quick checks only (it runs on the thread that serves every connection).
    std::function<void(const RequestHead &, const Peer &, Admission &)> admit;
    // On a worker; an exception becomes a 500.
    std::function<void(RequestHead &, std::string &body, const Peer &, Answer &)> serve;
    // The body of the front's own refusals (400, 408, 411, 413, 414, 431, 500, 503).
    std::function<Answer(int status, const std::string &detail)> refuse;
};

struct FrontSettings {
    std::string host = "127.0.0.1";  // an IP literal (localhost is taken as 127.0.0.1)
    int port = 0;                    // 0: any free port
    size_t workers = 0;              // 0: from the machine (defaultWorkers)
    std::chrono::milliseconds headerTimeout{10000};  // from a request's first byte to its empty line; also a body's pauses
    std::chrono::milliseconds idleTimeout{60000};    // a kept-alive connection between requests
    size_t maxConnections = 512;
    size_t maxConnectionsPerAddress = 32;
    HeadLimits limits;
    SteadyTime time;
};

struct FrontStats {
    uint64_t openConnections = 0;
    std::array<uint64_t, kRefusalKinds> refused{};  // by Refusal
};

size_t defaultWorkers();
const char *reasonPhrase(int status);

class Front {
public:
    Front(FrontSettings settings, FrontHooks hooks);
    ~Front();
    Front(const Front &) = delete;
    Front &operator=(const Front &) = delete;

    // Binds and starts the front's thread and the workers; false with why.
    bool start(std::string &error);
    // Stops taking connections, lets the workers finish what they run, and closes every connection.
    void stop();
    int port() const { return port_; }
    size_t workers() const;
    FrontStats stats() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace roomlink::host::http
