#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

extern char **environ;

namespace roomlink::exchange::testing {
namespace {

int64_t wallMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

ChildProcess::ChildProcess(const std::string &program, const std::vector<std::string> &args,
                           const std::vector<std::string> &env) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<std::string> environment;
    for (char **e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    for (const std::string &entry : env) {
        std::string name = entry.substr(0, entry.find('='));
        std::erase_if(environment, [&](const std::string &e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
        if (entry.find('=') != std::string::npos) environment.push_back(entry);
    }
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (std::string &e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    fcntl(outFd_, F_SETFL, O_NONBLOCK);
    fcntl(errFd_, F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
}

void ChildProcess::drain(int waitMs) {
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (::poll(fds, 2, waitMs) <= 0) return;
    char buffer[8192];
    for (int k = 0; k < 2; ++k) {
        for (;;) {
            ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
            if (n <= 0) break;
            (k == 0 ? out_ : err_).append(buffer, static_cast<size_t>(n));
        }
    }
}

std::optional<std::string> ChildProcess::readLine(int limitMs) {
    int64_t until = wallMs() + limitMs;
    for (;;) {
        size_t end = out_.find('\n', lineStart_);
        if (end != std::string::npos) {
            std::string line = out_.substr(lineStart_, end - lineStart_);
            lineStart_ = end + 1;
            return line;
        }
        if (wallMs() >= until || pid_ <= 0) return std::nullopt;
        drain(10);
    }
}

void ChildProcess::signal(int number) {
    if (pid_ > 0 && !status_) kill(pid_, number);
}

std::optional<int> ChildProcess::wait(int limitMs) {
    int64_t until = wallMs() + limitMs;
    while (!status_ && pid_ > 0) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            break;
        }
        if (wallMs() >= until) break;
        drain(10);
    }
    drain(0);
    drain(0);
    return status_;
}

}  // namespace roomlink::exchange::testing
