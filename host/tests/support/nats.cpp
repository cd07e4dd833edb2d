#include "support/nats.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

namespace roomlink::host::testing {

using namespace std::chrono_literals;

std::string natsServerProgram() {
    const char *path = getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/usr/sbin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (access((dir + "/nats-server").c_str(), X_OK) == 0) return dir + "/nats-server";
    return {};
}

int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

std::string propertyUser(const std::string &p) {
    std::string c = "ROOMLINK_COMMANDS.edge-" + p;
    return "    { user: \"" + p + "\", password: \"pw-" + p + "\", permissions: {\n"
           "        publish: [\"roomlink." + p + ".postings\", \"roomlink." + p + ".events\", \"roomlink." + p + ".events.*\",\n"
           "                  \"roomlink." + p + ".health\",\n"
           "                  \"$JS.API.CONSUMER.INFO." + c + "\", \"$JS.API.CONSUMER.DURABLE.CREATE." + c + "\",\n"
           "                  \"$JS.API.CONSUMER.CREATE." + c + ".>\", \"$JS.API.CONSUMER.MSG.NEXT." + c + "\", \"$JS.ACK." + c + ".>\"]\n"
           "        subscribe: [\"_INBOX_" + p + ".>\"] } }\n";
}

std::string gatewayUser() {
    std::string direct = "\"$JS.API.DIRECT.GET.ROOMLINK_POSTINGS\", \"$JS.API.DIRECT.GET.ROOMLINK_EVENTS\", \"$JS.API.DIRECT.GET.ROOMLINK_EVENTS.>\",\n"
                         "                  \"$JS.API.DIRECT.GET.ROOMLINK_HEALTH\", \"$JS.API.DIRECT.GET.ROOMLINK_HEALTH.>\", \"$JS.API.DIRECT.GET.ROOMLINK_COMMANDS\",\n";
    return "    { user: gateway, password: pw-gateway, permissions: {\n"
           "        publish: [\"roomlink.*.commands\", " + direct +
           "                  \"$JS.API.STREAM.INFO.ROOMLINK_HEALTH\"]\n"
           "        subscribe: [\"roomlink.*.postings\", \"_INBOX_gateway.>\"] } }\n";
}

NatsServer::NatsServer(const TempDir &dir, std::string program, std::string name, int clusterPort, std::vector<int> routes,
                       std::vector<std::string> properties, std::string extra)
    : dir_(dir), program_(std::move(program)), name_(std::move(name)), port_(freePort()), tls_(extra.find("tls {") != std::string::npos) {
    std::string cluster;
    if (clusterPort != 0) {
        cluster = "server_name: " + name_ + "\ncluster {\n  name: chain\n  listen: 127.0.0.1:" + std::to_string(clusterPort) + "\n  routes: [";
        for (size_t i = 0; i < routes.size(); ++i) cluster += (i ? ", " : "") + std::string("nats-route://127.0.0.1:") + std::to_string(routes[i]);
        cluster += "]\n}\n";
    }
    std::string users = "    { user: admin, password: pw-admin, permissions: { publish: \">\", subscribe: \">\" } }\n" + gatewayUser();
    for (const std::string &p : properties) users += propertyUser(p);
    writeFile(dir_ / (name_ + ".conf"), "listen: 127.0.0.1:" + std::to_string(port_) + "\n" + cluster + "jetstream { store_dir: \"" +
                                             (dir_ / (name_ + "-js")) + "\" }\n" + extra + "authorization {\n  users = [\n" + users + "  ]\n}\n");
}

NatsServer::~NatsServer() = default;

void NatsServer::start() {
    ++starts_;
    std::string out = output();
    process_ = std::make_unique<Process>(std::vector<std::string>{program_, "-c", dir_ / (name_ + ".conf")}, std::vector<std::string>{}, out);
    ASSERT_TRUE(eventually([&] { return readFile(out).find("Server is ready") != std::string::npos; }, 20s)) << readFile(out);
}

void NatsServer::stop(int sig) {
    if (process_) process_->stop(sig, 20s);
    process_.reset();
}

std::string NatsServer::log() const { return readFile(output()); }
std::string NatsServer::output() const { return dir_ / (name_ + std::to_string(starts_) + ".out"); }

NatsClient::NatsClient(const std::string &url, const std::string &user, const std::string &password) {
    natsOptions *o = nullptr;
    natsOptions_Create(&o);
    std::vector<std::string> urls;
    std::stringstream list(url);
    for (std::string u; std::getline(list, u, ',');) urls.push_back(u);
    std::vector<const char *> servers;
    for (const std::string &u : urls) servers.push_back(u.c_str());
    natsOptions_SetServers(o, servers.data(), static_cast<int>(servers.size()));
    natsOptions_SetUserInfo(o, user.c_str(), password.c_str());
    if (user != "admin") natsOptions_SetCustomInboxPrefix(o, ("_INBOX_" + user).c_str());
    status_ = natsConnection_Connect(&nc_, o);
    if (status_ != NATS_OK) fprintf(stderr, "test client: %s %s\n", natsStatus_GetText(status_), nats_GetLastError(nullptr));
    natsOptions_Destroy(o);
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = 2000;
    if (status_ == NATS_OK) status_ = natsConnection_JetStream(&js_, nc_, &jo);
}

NatsClient::~NatsClient() {
    jsCtx_Destroy(js_);
    natsConnection_Destroy(nc_);
}

natsStatus NatsClient::publish(const std::string &subject, const std::string &data, const std::string &msgId) {
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MsgId = msgId.c_str();
    jsPubAck *ack = nullptr;
    jsErrCode code{};
    natsStatus s = js_Publish(&ack, js_, subject.c_str(), data.data(), static_cast<int>(data.size()), &po, &code);
    jsPubAck_Destroy(ack);
    return s;
}

natsStatus NatsClient::deleteMessage(const char *stream, uint64_t sequence) {
    jsErrCode code{};
    return js_DeleteMsg(js_, stream, sequence, nullptr, &code);
}

std::vector<NatsClient::Record> NatsClient::records(const char *stream, const std::string &subject) {
    std::vector<Record> out;
    jsStreamInfo *si = nullptr;
    jsErrCode code{};
    if (js_GetStreamInfo(&si, js_, stream, nullptr, &code) != NATS_OK) return out;
    uint64_t first = si->State.FirstSeq, last = si->State.LastSeq;
    jsStreamInfo_Destroy(si);
    for (uint64_t seq = first; seq != 0 && seq <= last; ++seq) {
        natsMsg *m = nullptr;
        // A sequence that the stream no longer holds is a gap the test must see, not skip: it reads as null.
        if (js_GetMsg(&m, js_, stream, seq, nullptr, &code) != NATS_OK) {
            out.push_back({"", "", nullptr});
            continue;
        }
        const char *id = nullptr;
        natsMsgHeader_Get(m, "Nats-Msg-Id", &id);
        std::string s = natsMsg_GetSubject(m);
        if (s == subject || s.rfind(subject + ".", 0) == 0)
            out.push_back({s, id != nullptr ? id : "",
                           nlohmann::json::parse(natsMsg_GetData(m), natsMsg_GetData(m) + natsMsg_GetDataLength(m), nullptr, false)});
        natsMsg_Destroy(m);
    }
    return out;
}

}  // namespace roomlink::host::testing
