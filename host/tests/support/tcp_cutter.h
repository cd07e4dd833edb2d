// A wide-area link that a test can cut: it forwards every connection made to its loopback port to the target,
// and cut() drops them all and refuses new ones until rejoin(), as a site whose line is down.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace roomlink::host::testing {

class TcpCutter {
public:
    explicit TcpCutter(int targetPort);
    ~TcpCutter();
    TcpCutter(const TcpCutter &) = delete;
    TcpCutter &operator=(const TcpCutter &) = delete;
    int port() const { return port_; }
    void cut();
    void rejoin();

private:
    void run();
    void listenOn();
    int targetPort_, port_ = 0;
    std::atomic<bool> stopping_{false}, cut_{false};
    std::mutex mutex_;
    int listener_ = -1;
    std::vector<std::pair<int, int>> pairs_;  // client, target
    std::thread thread_;
};

}  // namespace roomlink::host::testing
