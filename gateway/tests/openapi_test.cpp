// docs/gateway-openapi.yaml against the gateway itself: the document is YAML that a real parser reads, its routes
// are exactly the ones served, and every documented route reaches its handler (not the router's 404).
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "api.h"
#include "chain.h"
#include "settings.h"

namespace roomlink::gateway {
namespace {

using Route = std::pair<std::string, std::string>;

YAML::Node loadDocument() {
    try {
        return YAML::LoadFile(std::string(ROOMLINK_SOURCE_DIR) + "/docs/gateway-openapi.yaml");
    } catch (const YAML::Exception &e) {
        ADD_FAILURE() << "docs/gateway-openapi.yaml is not YAML: " << e.what();
        return {};
    }
}

TEST(GatewayOpenApi, TheDocumentListsExactlyTheRoutesServedEachWithTheFrontsAnswers) {
    YAML::Node document = loadDocument();
    ASSERT_TRUE(document.IsMap());
    ASSERT_EQ(document["openapi"].as<std::string>().rfind("3.1", 0), 0u);
    std::set<Route> documented;
    std::set<std::string> ids;
    for (const auto &path : document["paths"])
        for (const auto &item : path.second) {
            std::string method = item.first.as<std::string>();
            for (char &c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            documented.emplace(method, path.first.as<std::string>());
            const YAML::Node &operation = item.second;
            std::string where = method + " " + path.first.as<std::string>();
            ASSERT_TRUE(operation["operationId"]) << where;
            EXPECT_TRUE(ids.insert(operation["operationId"].as<std::string>()).second) << where;
            for (const char *status : {"400", "401", "403", "408", "413", "414", "431", "503"})
                EXPECT_TRUE(operation["responses"][status]) << where << " does not document " << status;
        }
    std::vector<Route> routes = gatewayRoutes();
    EXPECT_EQ(documented, std::set<Route>(routes.begin(), routes.end()));

    // Served with no fabric to reach: every route must still be found, and answer from its own handler.
    GatewaySettings settings;
    settings.listenPort = 0;
    settings.servers = {"nats://127.0.0.1:1"};
    settings.user = "gateway";
    Chain chain(settings);
    std::string error;
    ASSERT_TRUE(chain.start(error)) << error;
    GatewayApi api(settings, chain);
    ASSERT_TRUE(api.start(error)) << error;
    httplib::Client client("127.0.0.1", api.port());
    auto routed = [&](const std::string &method, const std::string &path) {
        httplib::Result r = method == "GET" ? client.Get(path) : client.Post(path, "{}", "application/json");
        if (!r) return false;
        auto body = nlohmann::json::parse(r->body, nullptr, false);
        return r->status != 404 || body.value("detail", "").rfind("no route", 0) != 0;
    };
    EXPECT_FALSE(routed("GET", "/v1/nowhere"));
    // Without a token, a name that only resolves here (a rebinding page in a visitor's browser) is not served.
    httplib::Result rebound = client.Get("/v1/properties", {{"Host", "evil.example"}});
    ASSERT_TRUE(rebound);
    EXPECT_EQ(rebound->status, 421);
    for (const auto &[method, path] : documented) {
        std::string concrete = std::regex_replace(path, std::regex(R"(\{[^}]+\})"), "zg-centar");
        EXPECT_TRUE(routed(method, concrete)) << method << " " << path;
    }
    api.stop();
}

}  // namespace
}  // namespace roomlink::gateway
