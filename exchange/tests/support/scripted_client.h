// Test side of the link: a client socket on loopback that speaks framed messages to a Server running in
// the same thread. Every wait pumps the server and is bounded in wall time, so a broken simulator fails
// a test instead of hanging it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "framing.h"
#include "message.h"
#include "server.h"

namespace roomlink::exchange::testing {

class ScriptedClient {
public:
    explicit ScriptedClient(Server &server) : server_(server) {}
    ~ScriptedClient();

    bool connect();
    void close();
    void sendRaw(const std::string &bytes);
    void send(const Message &message);
    // A driver request composed with the driver's composer.
    void request(const std::string &command, int32_t sequence, std::vector<Field> fields = {});
    void ackPositive(int32_t sequence) { send(positiveAck(sequence)); }

    // One server step, then whatever the socket holds.
    void pumpOnce(int waitMs = 2);
    // Pumps for about ms of wall time.
    void pumpFor(int ms);
    // The next message from the server, or nothing within the wall-time limit.
    std::optional<Message> next(int limitMs = 2000);
    // The log-in: VIPBind with sequence 0, and its answer.
    std::optional<Message> bind(const std::string &user, const std::string &password);
    // True once the server has closed the link (read returns 0) within the limit.
    bool waitClosed(int limitMs = 2000);

    const std::string &rawReceived() const { return raw_; }
    size_t largestRead() const { return largestRead_; }
    int fd() const { return fd_; }

private:
    void readAvailable();

    Server &server_;
    int fd_ = -1;
    bool peerClosed_ = false;
    FrameReader reader_;
    std::deque<Message> inbox_;
    std::string raw_;
    size_t largestRead_ = 0;
};

}  // namespace roomlink::exchange::testing
