#include "support/fake_exchange.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <strings.h>

#include "support/processes.h"
#include "xml/xml_document.h"

namespace roomlink::host::testing {
namespace {

std::string escape(const std::string &value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

PeerMessage parse(const std::string &text) {
    PeerMessage m;
    m.text = text;
    roomlink::XmlDocument doc;
    roomlink::setDocument(doc, text);
    if (!roomlink::findElement(doc, "VipMsg")) return m;
    m.command = roomlink::getAttribute(doc, "Command");
    m.sequence = atol(roomlink::getAttribute(doc, "Sequence").c_str());
    while (roomlink::findChildElement(doc, "VipData")) {
        roomlink::intoElement(doc);
        m.fields[roomlink::getAttribute(doc, "Field")] = roomlink::getAttribute(doc, "Value");
        roomlink::outOfElement(doc);
    }
    return m;
}

}  // namespace

std::string composeMessage(const std::string &command, int64_t sequence,
                           const std::vector<std::pair<std::string, std::string>> &fields) {
    std::string text = "<VipMsg Command=\"" + command + "\" Sequence=\"" + std::to_string(sequence) + "\">";
    for (const auto &[name, value] : fields)
        text += "<VipData Field=\"" + name + "\" Value=\"" + escape(value) + "\" Type=\"String\"/>";
    return text + "<VipData Field=\"Date\" Value=\"20261222\" Type=\"String\"/><VipData Field=\"Time\" Value=\"120000\" Type=\"String\"/></VipMsg>";
}

FakeExchange::FakeExchange() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener_, 4) != 0)
        throw std::runtime_error("the fake exchange cannot listen");
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
}

FakeExchange::FakeExchange(int fd) : client_(fd) {
    connections_ = 1;
    thread_ = std::thread([this] { loop(); });
}

FakeExchange::~FakeExchange() {
    stopFlood();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    thread_.join();
    if (client_ >= 0) close(client_);
    if (listener_ >= 0) close(listener_);
}

void FakeExchange::loop() {
    std::string frame;
    bool inFrame = false;
    int header = 0;
    while (true) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
        }
        pollfd fds[2];
        int n = 0;
        int clientFd;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            clientFd = client_;
        }
        if (clientFd >= 0) fds[n++] = {clientFd, POLLIN, 0};
        if (listener_ >= 0 && clientFd < 0) fds[n++] = {listener_, POLLIN, 0};
        if (n == 0 || poll(fds, static_cast<nfds_t>(n), 20) <= 0) continue;
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == listener_) {
                int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                std::lock_guard<std::mutex> lock(mutex_);
                client_ = c;
                ++connections_;
                inFrame = false;
                continue;
            }
            char buffer[4096];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (got < 0 && errno == EIO) continue;  // a pseudo-terminal whose other side is not open yet
                std::lock_guard<std::mutex> lock(mutex_);
                if (listener_ >= 0) {
                    close(client_);
                    client_ = -1;
                }
                continue;
            }
            for (ssize_t k = 0; k < got; ++k) {
                unsigned char b = static_cast<unsigned char>(buffer[k]);
                if (header > 0) {
                    --header;
                } else if (b == 0x02) {
                    frame.clear();
                    inFrame = true;
                    header = 2;
                } else if (b == 0x03 && inFrame) {
                    inFrame = false;
                    handle(frame);
                } else if (inFrame) {
                    frame.push_back(static_cast<char>(b));
                }
            }
        }
    }
}

void FakeExchange::handle(const std::string &text) {
    PeerMessage m = parse(text);
    bool answer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(m);
        answer = strcasecmp(m.command.c_str(), "VIPAcknowledgement") != 0 && silenced_.count(m.command) == 0;
    }
    int refuse = 0;
    std::string refuseText;
    if (strcasecmp(m.command.c_str(), "VIPBind") == 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        refuse = refuseCode_;
        refuseText = refuseText_;
    }
    if (answer && refuse != 0)
        writeFrame(composeMessage("VIPAcknowledgement", m.sequence, {{"Success", "FALSE"}, {"ErrorCode", std::to_string(refuse)}, {"ErrorMsg", refuseText}}));
    else if (answer)
        writeFrame(composeMessage("VIPAcknowledgement", m.sequence, {{"Success", "TRUE"}, {"ErrorCode", "0"}, {"ErrorMsg", "OK"}}));
}

void FakeExchange::writeFrame(const std::string &text) { sendRaw("\x02" "00" + text + "\x03"); }

void FakeExchange::sendRaw(const std::string &frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (client_ < 0) return;
    size_t done = 0;
    while (done < frame.size()) {
        // The daemon may have closed the link already (it logs out and goes): a failed write, not SIGPIPE. A serial
        // line (a pseudo-terminal) is no socket and raises none.
        ssize_t n = ::send(client_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = write(client_, frame.data() + done, frame.size() - done);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        done += static_cast<size_t>(n);
    }
}

void FakeExchange::refuseLogIn(int code, const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuseCode_ = code;
    refuseText_ = text;
}

void FakeExchange::acceptLogIn() { refuseLogIn(0, ""); }

void FakeExchange::startFlood() {
    flooding_ = true;
    flood_ = std::thread([this] {
        const std::string letters(16384, 'A');
        sendRaw("\x02" "00");
        while (flooding_.load()) {
            std::unique_lock<std::mutex> lock(mutex_);
            // Never blocked on a peer that stopped reading: the reader thread needs the lock too.
            ssize_t n = client_ >= 0 ? ::send(client_, letters.data(), letters.size(), MSG_DONTWAIT | MSG_NOSIGNAL) : -1;
            lock.unlock();
            if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
}

void FakeExchange::stopFlood() {
    flooding_ = false;
    if (flood_.joinable()) flood_.join();
}

std::vector<PeerMessage> FakeExchange::received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

size_t FakeExchange::count(const std::string &command) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto &m : received_) n += m.command == command;
    return n;
}

bool FakeExchange::waitFor(const std::string &command, size_t atLeast, std::chrono::milliseconds timeout) {
    return eventually([&] { return count(command) >= atLeast; }, timeout);
}

void FakeExchange::silence(const std::string &command) {
    std::lock_guard<std::mutex> lock(mutex_);
    silenced_.insert(command);
}

void FakeExchange::answerAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    silenced_.clear();
}

void FakeExchange::send(const std::string &command, const std::vector<std::pair<std::string, std::string>> &fields) {
    int64_t sequence;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sequence = ++sequence_;
    }
    writeFrame(composeMessage(command, sequence, fields));
}

void FakeExchange::dropConnection() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (client_ >= 0) {
        shutdown(client_, SHUT_RDWR);
        close(client_);
        client_ = -1;
    }
}

int FakeExchange::connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

}  // namespace roomlink::host::testing
