// The chain's fabric for the end-to-end tests: Debian's nats-server started on loopback (one node, or a node of a
// cluster), with the users that docs/chain.md gives a property and a gateway, and a NATS client of the test that
// reads the streams as the chain's operator does.
#pragma once

#include <nats/nats.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/processes.h"

namespace roomlink::host::testing {

std::string natsServerProgram();  // empty when nats-server is not installed
int freePort();

// The server's authorization entry of a property's user ("pw-<property>"): its own records and its own commands.
std::string propertyUser(const std::string &property);
// The gateway's user ("gateway", "pw-gateway"): commands of every property, single reads of the streams.
std::string gatewayUser();

// One JetStream server on loopback, its store kept across a stop and a start (the fabric down and back); a node of a
// cluster when routes are given. Users: admin (everything), the gateway, and each property named; extra goes into
// the configuration as it is (a tls block makes url() a tls:// one).
class NatsServer {
public:
    NatsServer(const TempDir &dir, std::string program, std::string name = "nats", int clusterPort = 0, std::vector<int> routes = {},
               std::vector<std::string> properties = {"zg-centar", "st-split"}, std::string extra = {});
    ~NatsServer();
    void start();
    void stop(int sig = SIGTERM);
    bool running() const { return process_ != nullptr; }
    std::string url() const { return (tls_ ? "tls://127.0.0.1:" : "nats://127.0.0.1:") + std::to_string(port_); }
    std::string log() const;

private:
    std::string output() const;
    const TempDir &dir_;
    std::string program_, name_;
    int port_;
    bool tls_ = false;
    int starts_ = 0;
    std::unique_ptr<Process> process_;
};

// A NATS client of the test, as some user of the server; url may list several, comma-separated.
class NatsClient {
public:
    NatsClient(const std::string &url, const std::string &user, const std::string &password);
    ~NatsClient();
    NatsClient(const NatsClient &) = delete;
    NatsClient &operator=(const NatsClient &) = delete;
    bool ok() const { return status_ == NATS_OK; }

    natsStatus publish(const std::string &subject, const std::string &data, const std::string &msgId);
    natsStatus deleteMessage(const char *stream, uint64_t sequence);

    struct Record {
        std::string subject, msgId;
        nlohmann::json body;
    };
    // Every message of the stream on that subject or below it (subject.x), in the stream's order.
    std::vector<Record> records(const char *stream, const std::string &subject);

private:
    natsConnection *nc_ = nullptr;
    jsCtx *js_ = nullptr;
    natsStatus status_ = NATS_ERR;
};

}  // namespace roomlink::host::testing
