// What the HTTP API is set to, and its listen address, checked alike where the configuration is read and where
// the server binds.
#pragma once

#include <string>
#include <vector>

namespace roomlink::host {

struct ApiOptions {
    std::string listen;  // HOST:PORT (port 0: any free one); empty: no API
    std::string token;   // the bearer token; empty: none (allowed on a loopback address only)
    std::string dbPath;
    int statusWaitingSeconds = 60;
    // The front: names the Host header may give besides the bound address and loopback (http_host), the workers
    // (0: from the machine), the time a request's headers may take, and the caps on connections.
    std::vector<std::string> hostNames = {};
    int workers = 0;
    int headerTimeoutMs = 10000;
    int idleTimeoutMs = 60000;
    int maxConnections = 512;
    int maxConnectionsPerAddress = 32;
};

// An IPv4 literal, [IPv6] or localhost, a colon and a port from 0 to 65535 (0: any free port). Empty when good,
// else why; host and port get the parts.
std::string parseListenAddress(const std::string &text, std::string &host, int &port);
bool isLoopback(const std::string &host);

}  // namespace roomlink::host
