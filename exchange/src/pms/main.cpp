// roomlink-pms: a scripted hotel PMS that speaks FIAS to roomlink-host, for tests and the demo. It starts the link
// (LS, then the interface's LD, LRs and LA, answered with LA), answers each posting (PS) with a posting answer (PA)
// and books a posting number once however often it comes, plays a script of records, and keeps a journal of every
// record in JSON lines.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Clock = std::chrono::steady_clock;
volatile sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

struct Record {
    std::string type;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string get(const std::string &id) const {
        for (const auto &f : fields)
            if (f.first == id) return f.second;
        return {};
    }
};

Record parse(const std::string &text) {
    Record r;
    r.type = text.substr(0, 2);
    size_t at = 3;
    while (at < text.size()) {
        size_t end = text.find('|', at);
        if (end == std::string::npos) end = text.size();
        if (end - at >= 2) r.fields.emplace_back(text.substr(at, 2), text.substr(at + 2, end - at - 2));
        at = end + 1;
    }
    return r;
}

std::string stamp(const char *format) {
    char b[16];
    time_t t = time(nullptr);
    struct tm tm{};
    localtime_r(&t, &tm);
    strftime(b, sizeof b, format, &tm);
    return b;
}
std::string dateTimeFields() { return "DA" + stamp("%y%m%d") + "|TI" + stamp("%H%M%S") + "|"; }

// \xHH in a script's raw text stands for that byte.
std::string unescape(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() + 0 && s[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

struct Options {
    std::string listen, connect, portFile, script, journal;
    bool autoStart = true, exitAfterScript = false;
    std::string answerStatus = "OK";
};

class Pms {
public:
    explicit Pms(Options o) : o_(std::move(o)) {
        if (!o_.journal.empty()) journal_.open(o_.journal, std::ios::app);
        start_ = Clock::now();
    }

    int run();

private:
    void log(nlohmann::json entry) {
        entry["t_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
        if (journal_.is_open()) journal_ << entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n" << std::flush;
    }
    bool openLink();
    void closeLink(const char *why) {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        up_ = false;
        log({{"note", std::string("connection closed: ") + why}});
    }
    void write(const std::string &bytes, const std::string &text) {
        if (fd_ < 0) return;
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                pollfd p{fd_, POLLOUT, 0};
                poll(&p, 1, 100);
                continue;
            }
            if (n <= 0) {
                closeLink("write failed");
                return;
            }
            done += static_cast<size_t>(n);
        }
        if (!text.empty()) log({{"dir", "out"}, {"record", text}});
    }
    void sendRecord(const std::string &text) { write("\x02" + text + "\x03", text); }
    void pump(int waitMs);  // reads what came and answers it
    void handle(const std::string &text);
    bool step(const std::string &line);  // one script line; false: the script ends
    bool expect(const std::string &type, const std::vector<std::string> &conditions, int timeoutMs);

    Options o_;
    std::ofstream journal_;
    Clock::time_point start_;
    int listenFd_ = -1, fd_ = -1;
    bool up_ = false, startSent_ = false, answering_ = true;
    std::string buffer_;
    bool inFrame_ = false;
    std::vector<Record> received_;  // since the script began, for expect
    size_t matched_ = 0;            // received_ before this index were looked at by an earlier expect
    std::set<std::string> booked_;  // posting numbers booked
    std::string answerStatus_;
};

bool Pms::openLink() {
    if (!o_.connect.empty()) {
        size_t colon = o_.connect.rfind(':');
        addrinfo hints{}, *found = nullptr;
        hints.ai_socktype = SOCK_STREAM;
        if (getaddrinfo(o_.connect.substr(0, colon).c_str(), o_.connect.substr(colon + 1).c_str(), &hints, &found) != 0) return false;
        fd_ = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool ok = fd_ >= 0 && ::connect(fd_, found->ai_addr, found->ai_addrlen) == 0;
        freeaddrinfo(found);
        if (!ok) {
            if (fd_ >= 0) close(fd_);
            fd_ = -1;
            return false;
        }
    } else {
        pollfd p{listenFd_, POLLIN, 0};
        if (poll(&p, 1, 200) != 1) return false;
        fd_ = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd_ < 0) return false;
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    buffer_.clear();
    inFrame_ = false;
    up_ = false;
    startSent_ = false;
    log({{"note", "connected"}});
    if (o_.autoStart) {
        sendRecord("LS|" + dateTimeFields());
        startSent_ = true;
    }
    return true;
}

void Pms::handle(const std::string &text) {
    Record r = parse(text);
    log({{"dir", "in"}, {"record", text}});
    received_.push_back(r);
    if (r.type == "LS") {
        if (!startSent_ && o_.autoStart) {
            sendRecord("LS|" + dateTimeFields());
            startSent_ = true;
        }
    } else if (r.type == "LA") {
        // The interface's LA ends its description (set-up) or asks whether the PMS is alive: answered either way.
        if (!up_ && startSent_) log({{"note", "link up"}});
        if (startSent_) up_ = true;
        sendRecord("LA|" + dateTimeFields());
    } else if (r.type == "PS") {
        std::string number = r.get("P#");
        bool repeat = !booked_.insert(number).second;
        log({{"posting", number}, {"repeat", repeat}, {"room", r.get("RN")}, {"amount", r.get("TA")}});
        if (answering_) sendRecord("PA|RN" + r.get("RN") + "|P#" + number + "|AS" + answerStatus_ + "|" + dateTimeFields());
    }
}

void Pms::pump(int waitMs) {
    if (fd_ < 0) return;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, waitMs) != 1) return;
    char chunk[65536];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
        closeLink(n == 0 ? "closed by roomlink" : "read failed");
        return;
    }
    for (ssize_t i = 0; i < n; ++i) {
        char c = chunk[i];
        if (c == '\x02') {
            buffer_.clear();
            inFrame_ = true;
        } else if (c == '\x03' && inFrame_) {
            inFrame_ = false;
            handle(buffer_);
        } else if (inFrame_) {
            buffer_ += c;
        }
    }
}

bool Pms::expect(const std::string &type, const std::vector<std::string> &conditions, int timeoutMs) {
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!stopRequested) {
        for (size_t i = matched_; i < received_.size(); ++i) {
            const Record &r = received_[i];
            if (r.type != type) continue;
            bool all = true;
            for (const std::string &c : conditions) all = all && r.get(c.substr(0, 2)) == c.substr(3);
            if (all) {
                matched_ = i + 1;
                return true;
            }
        }
        if (Clock::now() >= end) return false;
        if (fd_ < 0) openLink();
        pump(20);
    }
    return false;
}

bool Pms::step(const std::string &raw) {
    std::string line = raw.substr(0, raw.find('#') == 0 ? 0 : raw.size());
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb.empty()) return true;
    std::string rest;
    std::getline(in, rest);
    rest.erase(0, rest.find_first_not_of(' '));
    log({{"script", line}});
    auto waitFor = [&](int ms) {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (!stopRequested && Clock::now() < end) {
            if (fd_ < 0) openLink();
            pump(10);
        }
    };
    if (verb == "send") {
        sendRecord(rest);
    } else if (verb == "raw") {
        write(unescape(rest), "");
        log({{"dir", "out"}, {"raw", rest}});
    } else if (verb == "overlong") {
        write("\x02" "GI|RN101|GN" + std::string(static_cast<size_t>(std::stoi(rest)), 'A') + "|\x03", "");
        log({{"dir", "out"}, {"overlong", std::stoi(rest)}});
    } else if (verb == "garbage") {
        write(std::string(static_cast<size_t>(std::stoi(rest)), 'x'), "");
        log({{"dir", "out"}, {"garbage", std::stoi(rest)}});
    } else if (verb == "sleep") {
        waitFor(std::stoi(rest));
    } else if (verb == "wait-link") {
        int timeout = rest.empty() ? 20000 : std::stoi(rest);
        auto end = Clock::now() + std::chrono::milliseconds(timeout);
        while (!up_ && !stopRequested && Clock::now() < end) {
            if (fd_ < 0) openLink();
            pump(20);
        }
        if (!up_) {
            log({{"failed", line}});
            return false;
        }
    } else if (verb == "expect") {
        std::istringstream words(rest);
        std::string type, word;
        words >> type;
        std::vector<std::string> conditions;
        int timeout = 20000;
        while (words >> word) {
            if (word.rfind("timeout=", 0) == 0) timeout = std::stoi(word.substr(8));
            else conditions.push_back(word);
        }
        if (!expect(type, conditions, timeout)) {
            log({{"failed", line}});
            return false;
        }
        log({{"matched", line}});
    } else if (verb == "drop") {
        closeLink("dropped by the script");
    } else if (verb == "answers") {
        answering_ = rest != "off";
    } else if (verb == "answer-status") {
        answerStatus_ = rest;
    } else if (verb == "start") {
        sendRecord("LS|" + dateTimeFields());
        startSent_ = true;
    } else if (verb == "exit") {
        return false;
    } else {
        log({{"failed", "unknown script line: " + line}});
        return false;
    }
    return true;
}

int Pms::run() {
    answerStatus_ = o_.answerStatus;
    if (!o_.listen.empty()) {
        size_t colon = o_.listen.rfind(':');
        std::string host = o_.listen.substr(0, colon), port = o_.listen.substr(colon + 1);
        addrinfo hints{}, *found = nullptr;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE;
        if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
            fprintf(stderr, "roomlink-pms: cannot resolve %s\n", o_.listen.c_str());
            return 2;
        }
        listenFd_ = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(listenFd_, found->ai_addr, found->ai_addrlen) != 0 || ::listen(listenFd_, 4) != 0) {
            fprintf(stderr, "roomlink-pms: cannot listen on %s: %s\n", o_.listen.c_str(), strerror(errno));
            freeaddrinfo(found);
            return 1;
        }
        freeaddrinfo(found);
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        getsockname(listenFd_, reinterpret_cast<sockaddr *>(&ss), &len);
        int bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port)
                                             : ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
        printf("roomlink-pms listens on port %d\n", bound);
        fflush(stdout);
        if (!o_.portFile.empty()) {
            std::string tmp = o_.portFile + ".tmp";
            std::ofstream(tmp) << bound << "\n";
            rename(tmp.c_str(), o_.portFile.c_str());
        }
    }
    std::vector<std::string> lines;
    if (!o_.script.empty()) {
        std::ifstream in(o_.script);
        if (!in) {
            fprintf(stderr, "roomlink-pms: cannot read the script %s\n", o_.script.c_str());
            return 2;
        }
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    int status = 0;
    for (const std::string &line : lines) {
        if (stopRequested) break;
        if (!step(line)) {
            if (line.rfind("exit", 0) != 0) status = 1;
            break;
        }
    }
    log({{"note", status == 0 ? "script done" : "script failed"}, {"postings_booked", booked_.size()}});
    printf("roomlink-pms: script %s; %zu posting(s) booked\n", status == 0 ? "done" : "failed", booked_.size());
    fflush(stdout);
    while (!o_.exitAfterScript && !stopRequested) {
        if (fd_ < 0) openLink();
        pump(50);
    }
    if (fd_ >= 0) close(fd_);
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                fprintf(stderr, "roomlink-pms: %s needs a value\n", a.c_str());
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--listen") o.listen = value();
        else if (a == "--connect") o.connect = value();
        else if (a == "--port-file") o.portFile = value();
        else if (a == "--script") o.script = value();
        else if (a == "--journal") o.journal = value();
        else if (a == "--answer-status") o.answerStatus = value();
        else if (a == "--no-auto-start") o.autoStart = false;
        else if (a == "--exit-after-script") o.exitAfterScript = true;
        else {
            fprintf(stderr,
                    "usage: roomlink-pms (--listen HOST:PORT [--port-file FILE] | --connect HOST:PORT) [--script FILE]\n"
                    "                    [--journal FILE] [--answer-status AS] [--no-auto-start] [--exit-after-script]\n"
                    "script lines: send RECORD | raw TEXT (\\xHH bytes) | overlong N | garbage N | sleep MS | wait-link [MS]\n"
                    "              expect TYPE [ID=VALUE...] [timeout=MS] | drop | answers on|off | answer-status AS | start | exit\n");
            return a == "--help" ? 0 : 2;
        }
    }
    if (o.listen.empty() == o.connect.empty()) {
        fprintf(stderr, "roomlink-pms: give --listen or --connect\n");
        return 2;
    }
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    signal(SIGPIPE, SIG_IGN);
    return Pms(o).run();
}
