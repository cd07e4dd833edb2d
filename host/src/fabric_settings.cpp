#include "fabric_settings.h"

#include <cerrno>
#include <cstring>

namespace roomlink::host {
namespace {

void wipe(std::string &s) {
    volatile char *p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
}

std::string trim(const std::string &s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return {};
    return s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
}

}  // namespace

std::string propertyProblem(const std::string &name) {
    if (name.empty() || name.size() > 64) return "a property's name takes 1 to 64 characters";
    if (name.front() == '-') return "a property's name does not start with '-'";
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return "'" + name + "' holds a character other than a-z, 0-9 and '-', which a subject of the fabric cannot carry";
    return {};
}

std::string parseFabricUrls(const std::string &text, std::vector<std::string> &urls) {
    urls.clear();
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string url = trim(text.substr(start, comma - start));
        start = comma + 1;
        size_t scheme = url.find("://");
        std::string name = scheme == std::string::npos ? "" : url.substr(0, scheme);
        if (name != "nats" && name != "tls") return "'" + url + "' is no nats://HOST:PORT or tls://HOST:PORT";
        std::string rest = url.substr(scheme + 3);
        size_t colon = rest.rfind(':');
        if (rest.empty() || rest.find_first_of("/@ ") != std::string::npos || colon == std::string::npos || colon == 0)
            return "'" + url + "' names no HOST:PORT (credentials go in fabric_credentials, not in the URL)";
        std::string port = rest.substr(colon + 1);
        char *end = nullptr;
        long n = strtol(port.c_str(), &end, 10);
        if (port.empty() || *end != 0 || n < 1 || n > 65535) return "'" + url + "' has no port from 1 to 65535";
        urls.push_back(url);
    }
    if (urls.empty()) return "no server named";
    return {};
}

FabricSettings::~FabricSettings() { wipe(password); }

std::string fabricSubject(const std::string &property, const char *what) { return "roomlink." + property + "." + what; }

void loadFabricSettings(const Config &config, FabricSettings &out, bool forProperty) {
    auto property = config.get("property").value_or("");
    auto fabric = config.get("fabric").value_or("");
    if (!forProperty && fabric.empty()) throw ConfigError("name the fabric: fabric= in " + config.path);
    if (forProperty && property.empty() && fabric.empty()) return;
    if (forProperty && (property.empty() || fabric.empty()))
        throw ConfigError("the fabric needs both property= and fabric= in " + config.path + " (or neither, for a property on its own)");
    if (forProperty)
        if (std::string why = propertyProblem(property); !why.empty()) throw ConfigError("property: " + why);
    if (std::string why = parseFabricUrls(fabric, out.servers); !why.empty()) throw ConfigError("fabric: " + why);
    for (const std::string &url : out.servers)
        if (url.rfind("tls://", 0) == 0) out.tls = true;
    out.caFile = config.get("fabric_ca").value_or("");
    if (!out.caFile.empty()) requireTrusted(out.caFile, "the fabric's certificate authorities");
    out.healthSeconds = static_cast<int>(config.number("fabric_health_s"));
    auto path = config.get("fabric_credentials").value_or("");
    if (path.empty()) throw ConfigError("the fabric needs its credentials: set fabric_credentials= to a file (mode 0600) of user= and password= lines");
    std::string content = readSecretFile(path, "the fabric's credentials file", 4096);
    std::string line;
    for (size_t start = 0; start < content.size();) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        line.assign(content, start, end - start);
        start = end + 1;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(line.substr(0, eq));
        if (key == "user") out.user = trim(line.substr(eq + 1));
        if (key == "password") {
            std::string value = trim(line.substr(eq + 1));
            out.password = value;
            wipe(value);
        }
        wipe(line);
    }
    wipe(content);
    property.swap(out.property);
    if (out.user.empty()) throw ConfigError("the fabric's credentials file " + path + " names no user= line");
}

}  // namespace roomlink::host
