// roomlink-gateway: the chain's HTTP API over the fabric's streams. It keeps no data of its own, so any number of
// them behind a load balancer give the same answers.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <nats/nats.h>

#include "api.h"
#include "chain.h"
#include "settings.h"

namespace {

constexpr const char *kDefaultConfig = "/etc/roomlink/gateway.conf";

void usage(FILE *to) {
    fprintf(to,
            "usage: roomlink-gateway [--config PATH]\n"
            "       roomlink-gateway --version | --help\n\n"
            "Serves the hotel chain's HTTP API over its NATS JetStream fabric (docs/chain.md).\n"
            "--config PATH  the configuration (default %s), key=value lines:\n",
            kDefaultConfig);
    for (size_t i = 0; i < roomlink::gateway::kGatewayKeyCount; ++i) {
        const auto &k = roomlink::gateway::kGatewayKeys[i];
        if (k.high > 0) fprintf(to, "  %-34s %s (%d to %d, default %d)\n", k.key, k.meaning, k.low, k.high, k.byDefault);
        else fprintf(to, "  %-34s %s\n", k.key, k.meaning);
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::string config = kDefaultConfig;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--version") {
            printf("roomlink-gateway %s\n", ROOMLINK_GATEWAY_VERSION);
            return 0;
        }
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        }
        if (a == "--config" && i + 1 < argc) {
            config = argv[++i];
        } else if (a.rfind("--config=", 0) == 0) {
            config = a.substr(9);
        } else {
            fprintf(stderr, "roomlink-gateway: unknown argument '%s'\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    // The signals that end the gateway are taken by sigwait below, never by a thread of the front or the client.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    roomlink::gateway::GatewaySettings settings;
    try {
        roomlink::gateway::loadGatewaySettings(config, settings);
    } catch (const roomlink::gateway::SettingsError &e) {
        fprintf(stderr, "roomlink-gateway: %s\n", e.what());
        return 2;
    }
    int code = 0;
    {
        roomlink::gateway::Chain chain(settings);
        std::string error;
        if (!chain.start(error)) {
            fprintf(stderr, "roomlink-gateway: %s\n", error.c_str());
            return 1;
        }
        roomlink::gateway::GatewayApi api(settings, chain);
        if (!api.start(error)) {
            fprintf(stderr, "roomlink-gateway: %s\n", error.c_str());
            return 1;
        }
        bool v6 = settings.listenHost.find(':') != std::string::npos;
        printf("roomlink-gateway: serving the chain's API on %s%s%s:%d\n", v6 ? "[" : "", settings.listenHost.c_str(), v6 ? "]" : "", api.port());
        fflush(stdout);
        int sig = 0;
        sigwait(&stopSignals, &sig);
        printf("roomlink-gateway: stopping (%s)\n", strsignal(sig));
        fflush(stdout);
        chain.endWaits();
        api.stop();
    }
    nats_Close();
    return code;
}
