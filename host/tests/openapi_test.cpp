// docs/openapi.yaml against the server itself: every route that the API registers is documented with its method,
// and every documented route is served (not the router's 404).
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/server.h"
#include "support/processes.h"

namespace roomlink::host::testing {
namespace {

using Route = std::pair<std::string, std::string>;

// The paths and their methods, read from the document's own layout: a path two spaces in, a method four.
std::set<Route> documentedRoutes(const std::string &text) {
    std::set<Route> out;
    std::istringstream lines(text);
    std::string line, path;
    bool inPaths = false;
    static const std::regex pathLine(R"(^  (/\S+):\s*$)"), methodLine(R"(^    (get|put|post|delete|patch):\s*$)");
    std::smatch m;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] != ' ' && line[0] != '#') inPaths = line.rfind("paths:", 0) == 0;
        if (!inPaths) continue;
        if (std::regex_match(line, m, pathLine)) path = m[1];
        else if (std::regex_match(line, m, methodLine) && !path.empty()) out.emplace(m[1].str() == "get" ? "GET" : m[1].str() == "put" ? "PUT"
                                                                                   : m[1].str() == "post" ? "POST" : m[1].str() == "delete" ? "DELETE" : "PATCH",
                                                                                   path);
    }
    return out;
}

TEST(OpenApi, TheDocumentListsExactlyTheRoutesTheServerServes) {
    std::string text = readFile(std::string(ROOMLINK_SOURCE_DIR) + "/docs/openapi.yaml");
    ASSERT_EQ(text.rfind("openapi: 3.1", 0), 0u) << "docs/openapi.yaml is no OpenAPI 3.1 document";
    std::set<Route> documented = documentedRoutes(text);
    ASSERT_GE(documented.size(), 9u);

    TempDir dir;
    { Store create(dir / "hotel.db"); }
    ApiOptions options{"127.0.0.1:0", "", dir / "hotel.db", 60};
    ApiServer server(options, [] {});
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;
    std::set<Route> served;
    for (const Route &r : server.routes())
        if (r.second.rfind("/v1/", 0) == 0) served.insert(r);
    EXPECT_EQ(documented, served);

    int port = std::stoi(server.address().substr(server.address().rfind(':') + 1));
    httplib::Client client("127.0.0.1", port);
    // The router's own 404 carries no detail; a route that is served answers something else, or a 404 that says
    // which resource it did not find.
    auto routed = [&](const std::string &method, const std::string &path) {
        httplib::Result r = method == "GET"    ? client.Get(path.c_str())
                            : method == "PUT"  ? client.Put(path.c_str(), "{}", "application/json")
                            : method == "POST" ? client.Post(path.c_str(), "{}", "application/json")
                                               : client.Delete(path.c_str());
        if (!r) return false;
        return r->status != 404 || nlohmann::json::parse(r->body, nullptr, false).contains("detail");
    };
    EXPECT_FALSE(routed("GET", "/v1/nowhere"));
    for (const auto &[method, path] : documented) {
        std::string concrete = std::regex_replace(path, std::regex(R"(\{[^}]+\})"), "1");
        EXPECT_TRUE(routed(method, concrete)) << method << " " << path;
    }
    server.stop();
}

}  // namespace
}  // namespace roomlink::host::testing
