// GoogleTest's start-up gate for the threads of its own tests. Its header builds the gate on std::mutex, which
// GCC 12's win32 thread model lacks; no test here starts a thread, so a flag serves. Included ahead of every
// C++ file of the Windows test build, with GTEST_HAS_NOTIFICATION_ set so that GoogleTest takes this one.
#pragma once

#include <atomic>

namespace testing::internal {

class Notification {
public:
    Notification() = default;
    Notification(const Notification &) = delete;
    Notification &operator=(const Notification &) = delete;
    void Notify() { notified_.store(true); }
    void WaitForNotification() {
        while (!notified_.load()) {
        }
    }

private:
    std::atomic<bool> notified_{false};
};

}  // namespace testing::internal
