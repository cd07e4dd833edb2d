// docs/openapi.yaml against the server itself: the document is YAML that a real parser reads, every route that the
// API registers is documented with its method, and every documented route is served (not the router's 404). The
// answers themselves are checked against the document by the contract test (host/contract).
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "api/metrics.h"
#include "api/server.h"
#include "support/processes.h"

namespace roomlink::host::testing {
namespace {

using Route = std::pair<std::string, std::string>;

// Documented for the operator page's queue, whose routes come with its own change: until the server registers
// them they may be missing from it (and only they), and are then not asked for.
const std::set<Route> kExpectedToFollow = {{"POST", "/v1/events/{id}:retry"},
                                           {"POST", "/v1/events/{id}:dismiss"},
                                           {"GET", "/v1/queue"},
                                           {"GET", "/v1/postings/summary"}};

std::string upper(std::string text) {
    for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The document's paths and their methods, as the parser sees them.
std::set<Route> documentedRoutes(const YAML::Node &document) {
    std::set<Route> out;
    for (const auto &path : document["paths"])
        for (const auto &item : path.second) {
            std::string key = item.first.as<std::string>();
            if (key == "get" || key == "put" || key == "post" || key == "delete" || key == "patch") out.emplace(upper(key), path.first.as<std::string>());
        }
    return out;
}

YAML::Node loadDocument() {
    try {
        return YAML::LoadFile(std::string(ROOMLINK_SOURCE_DIR) + "/docs/openapi.yaml");
    } catch (const YAML::Exception &e) {
        ADD_FAILURE() << "docs/openapi.yaml is not YAML: " << e.what();
        return {};
    }
}

TEST(OpenApi, TheDocumentParsesAndEveryOperationIsNamedOnceWithItsAnswers) {
    YAML::Node document = loadDocument();
    ASSERT_TRUE(document.IsMap());
    ASSERT_EQ(document["openapi"].as<std::string>().rfind("3.1", 0), 0u) << "docs/openapi.yaml is no OpenAPI 3.1 document";
    std::set<std::string> ids;
    for (const auto &path : document["paths"])
        for (const auto &item : path.second) {
            const YAML::Node &operation = item.second;
            std::string where = item.first.as<std::string>() + " " + path.first.as<std::string>();
            ASSERT_TRUE(operation["operationId"]) << where;
            EXPECT_TRUE(ids.insert(operation["operationId"].as<std::string>()).second) << where << ": operationId used twice";
            // Every answer that any request may get before its route, on every operation.
            for (const char *status : {"400", "408", "413", "414", "421", "431", "503"})
                EXPECT_TRUE(operation["responses"][status]) << where << " does not document " << status;
        }
}

TEST(OpenApi, TheDocumentListsExactlyTheRoutesTheServerServes) {
    YAML::Node document = loadDocument();
    ASSERT_TRUE(document.IsMap());
    std::set<Route> documented = documentedRoutes(document);
    ASSERT_GE(documented.size(), 9u);

    TempDir dir;
    { Store create(dir / "hotel.db"); }
    ApiOptions options{"127.0.0.1:0", "", dir / "hotel.db", 60};
    Metrics metrics;
    ApiServer server(options, [] {}, &metrics);
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;
    std::set<Route> served, documentedApi;
    for (const Route &r : server.routes())
        if (r.second.rfind("/v1/", 0) == 0) served.insert(r);
    std::set<Route> following;
    for (const Route &r : documented)
        if (r.second.rfind("/v1/", 0) == 0) {
            if (served.count(r) == 0 && kExpectedToFollow.count(r) != 0) following.insert(r);
            else documentedApi.insert(r);
        }
    EXPECT_EQ(documentedApi, served);
    for (const Route &r : following) std::printf("expected to follow: %s %s is documented, not yet served\n", r.first.c_str(), r.second.c_str());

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
    EXPECT_FALSE(routed("GET", "/web/nowhere"));
    // Every documented route, the page's and /metrics too.
    for (const auto &[method, path] : documented) {
        if (following.count({method, path}) != 0) continue;
        std::string concrete = std::regex_replace(path, std::regex(R"(\{[^}]+\})"), "1");
        EXPECT_TRUE(routed(method, concrete)) << method << " " << path;
    }
    server.stop();
}

}  // namespace
}  // namespace roomlink::host::testing
