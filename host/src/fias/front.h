// The PMS's front of roomlink-host: one FIAS link over TCP, beside the driver's loop and never in its way. A thread
// with its own database connection listens for the PMS (or connects out to it, with back-off), and runs the link's
// records through a Session; an event that a record queues wakes the driver's loop.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "fias/session.h"

namespace roomlink::host::fias {

struct FrontOptions {
    std::string host;
    int port = 0;
    bool listen = true;  // false: roomlink connects out to a PMS that listens
    SessionOptions session;
};

// fias_role: "listen" or "connect"; empty when good, else why not.
std::string parseRole(const std::string &text, bool &listen);

class Front {
public:
    Front(FrontOptions options, std::string dbPath, std::function<void()> wake);
    ~Front();
    Front(const Front &) = delete;
    Front &operator=(const Front &) = delete;

    // Listening: binds at once (false with why when it cannot); connecting: starts trying in the background.
    bool start(std::string &error);
    void stop();  // ends the link with LE when it is up
    std::string address() const { return address_; }  // HOST:PORT bound or aimed at

private:
    void run();
    FrontOptions options_;
    std::string dbPath_, address_;
    std::function<void()> wake_;
    int listenFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace roomlink::host::fias
