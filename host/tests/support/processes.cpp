#include "support/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace roomlink::host::testing {
namespace {

pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &outPath,
            const std::string &errPath) {
    std::vector<std::string> environment;
    for (char **e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    for (const auto &e : env) {
        std::string name = e.substr(0, e.find('='));
        std::erase_if(environment, [&](const std::string &x) { return x.rfind(name + "=", 0) == 0; });
        environment.push_back(e);
    }
    std::vector<char *> args, envp;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const auto &e : environment) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + strerror(rc));
    return pid;
}

}  // namespace

Process::Process(std::vector<std::string> argv, std::vector<std::string> env, const std::string &outputPath) {
    pid_ = spawn(argv, env, outputPath, outputPath);
}

Process::~Process() {
    if (running()) {
        kill(pid_, SIGKILL);
        wait(std::chrono::seconds(5));
    }
}

bool Process::running() {
    if (status_ || pid_ <= 0) return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = status;
        return false;
    }
    return true;
}

void Process::signal(int sig) {
    if (running()) kill(pid_, sig);
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    eventually([&] { return !running(); }, timeout, std::chrono::milliseconds(10));
    return status_;
}

int Process::stop(int sig, std::chrono::milliseconds timeout) {
    signal(sig);
    std::optional<int> status = wait(timeout);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

Result runProgram(std::vector<std::string> argv, std::vector<std::string> env, std::chrono::milliseconds timeout) {
    TempDir dir;
    Result result;
    pid_t pid = spawn(argv, env, dir / "out", dir / "err");
    int status = 0;
    bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout, std::chrono::milliseconds(5));
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        result.exitCode = -2;
    } else {
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    result.out = readFile(dir / "out");
    result.err = readFile(dir / "err");
    return result;
}

bool eventually(const std::function<bool()> &predicate, std::chrono::milliseconds timeout, std::chrono::milliseconds step) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (predicate()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(step);
    }
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string jsonValue(const std::string &line, const std::string &name) {
    std::string key = "\"" + name + "\":";
    size_t at = line.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    if (line[at] == '"') return line.substr(at + 1, line.find('"', at + 1) - at - 1);
    return line.substr(at, line.find_first_of(",}", at) - at);
}

void writeFile(const std::string &path, const std::string &text, int mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    chmod(path.c_str(), static_cast<mode_t>(mode));
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "roomlink-host-test-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace roomlink::host::testing
