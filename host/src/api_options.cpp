#include "api_options.h"

#include <arpa/inet.h>

#include <cstdlib>

namespace roomlink::host {

std::string parseListenAddress(const std::string &text, std::string &host, int &port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return "'" + text + "' is not HOST:PORT (such as 127.0.0.1:8470)";
    std::string h = text.substr(0, colon), p = text.substr(colon + 1);
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    unsigned char buffer[16];
    if (h != "localhost" && inet_pton(AF_INET, h.c_str(), buffer) != 1 && inet_pton(AF_INET6, h.c_str(), buffer) != 1)
        return "'" + h + "' is no IP address (an IPv4 address, [IPv6] or localhost)";
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos || std::atoi(p.c_str()) > 65535)
        return "'" + p + "' is no port from 0 to 65535";
    host = h;
    port = std::atoi(p.c_str());
    return {};
}

bool isLoopback(const std::string &host) {
    if (host == "localhost" || host == "::1") return true;
    in_addr v4{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace roomlink::host
