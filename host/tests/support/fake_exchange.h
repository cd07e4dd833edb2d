// A scripted exchange peer for the host's tests: it accepts the daemon's connection (or serves a given file
// descriptor such as a pseudo-terminal), acknowledges requests, records every message and can send its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace roomlink::host::testing {

struct PeerMessage {
    std::string command;
    int64_t sequence = 0;
    std::map<std::string, std::string> fields;
    std::string text;
};

class FakeExchange {
public:
    FakeExchange();                   // listens on 127.0.0.1, a free port
    explicit FakeExchange(int fd);    // serves this descriptor (taken over) as its only connection
    ~FakeExchange();
    FakeExchange(const FakeExchange &) = delete;
    FakeExchange &operator=(const FakeExchange &) = delete;

    int port() const { return port_; }
    std::vector<PeerMessage> received();
    size_t count(const std::string &command);
    bool waitFor(const std::string &command, size_t atLeast, std::chrono::milliseconds timeout);
    void silence(const std::string &command);  // leave its requests unanswered
    void answerAll();
    // Sends a message of the exchange's own (a charge posting, a bill request, ...).
    void send(const std::string &command, const std::vector<std::pair<std::string, std::string>> &fields);
    void dropConnection();
    int connections();
    // Refuses every log-in with this code and text until accepting again.
    void refuseLogIn(int code, const std::string &text);
    void acceptLogIn();
    // Bytes as they are, unframed: pieces of a frame, noise.
    void sendRaw(const std::string &bytes);
    // From now on an endless stream of bytes (an STX, then letters that never end), until stopped.
    void startFlood();
    void stopFlood();

private:
    void loop();
    void handle(const std::string &text);
    void writeFrame(const std::string &text);

    int listener_ = -1, client_ = -1, port_ = 0;
    bool stop_ = false;
    std::mutex mutex_;
    std::vector<PeerMessage> received_;
    std::set<std::string> silenced_;
    int refuseCode_ = 0;
    std::string refuseText_;
    std::atomic<bool> flooding_{false};
    std::thread flood_;
    int connections_ = 0;
    int64_t sequence_ = 5000;
    std::thread thread_;
};

std::string composeMessage(const std::string &command, int64_t sequence,
                           const std::vector<std::pair<std::string, std::string>> &fields);

}  // namespace roomlink::host::testing
