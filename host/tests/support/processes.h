// Child processes for the end-to-end tests: started without a shell, bounded in time, killed in teardown.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace roomlink::host::testing {

class Process {
public:
    // argv[0] is the program's path; env entries "NAME=value" are added to the test's environment.
    Process(std::vector<std::string> argv, std::vector<std::string> env, const std::string &outputPath);
    ~Process();  // SIGKILL and reap when still running
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    void signal(int sig);
    // The exit status (as waitpid gives it) once the process has ended, or nothing after the time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // Sends sig and waits: the exit code, or -1 when the process did not end in time or ended by a signal.
    int stop(int sig, std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Runs a program to its end (killed after the time-out) and gives its exit code and output.
struct Result {
    int exitCode = -1;
    std::string out, err;
};
Result runProgram(std::vector<std::string> argv, std::vector<std::string> env = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Polls until the predicate holds or the time is up.
bool eventually(const std::function<bool()> &predicate, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(50));

std::string readFile(const std::string &path);
// The text of "name":"..." or "name":N in a journal line of the simulator.
std::string jsonValue(const std::string &line, const std::string &name);
void writeFile(const std::string &path, const std::string &text, int mode = 0600);

// A fresh directory under the build's temporary area, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace roomlink::host::testing
