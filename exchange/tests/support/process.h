// A child process for tests of the program itself: its stdout and stderr captured, every wait bounded, and
// the child killed when the test ends, whatever happened.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace roomlink::exchange::testing {

class ChildProcess {
public:
    // Runs the program with the arguments; env entries "NAME=value" replace or extend the environment, and
    // a bare "NAME" removes it.
    ChildProcess(const std::string &program, const std::vector<std::string> &args,
                 const std::vector<std::string> &env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool started() const { return pid_ > 0; }
    // The next whole line of stdout, without its line end.
    std::optional<std::string> readLine(int limitMs);
    void signal(int number);
    // The exit code, or nothing if the child has not exited within the limit (or died of a signal: -signal).
    std::optional<int> wait(int limitMs);
    const std::string &out() const { return out_; }
    const std::string &err() const { return err_; }

private:
    void drain(int waitMs);

    pid_t pid_ = -1;
    int outFd_ = -1, errFd_ = -1;
    std::string out_, err_;
    size_t lineStart_ = 0;
    std::optional<int> status_;
};

}  // namespace roomlink::exchange::testing
