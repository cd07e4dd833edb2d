// Fuzz target of the edge's reading of a command from the chain's commands stream. A command taken has an id of 1
// to 200 bytes and an object for its event, and is exactly what a separate reading of the same JSON finds; written
// back as {"id", "event"} it reads as itself. Anything else is refused with a reason, and nothing escapes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fabric/command.h"

namespace {

using namespace roomlink::host;
using Json = nlohmann::ordered_json;

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    FabricCommand c = decodeCommand(text);
    Json whole = Json::parse(text.begin(), text.end(), nullptr, false);
    bool takeable = whole.is_object() && whole.contains("id") && whole["id"].is_string() &&
                    !whole["id"].get<std::string>().empty() && whole["id"].get<std::string>().size() <= kMaxCommandId &&
                    whole.contains("event") && whole["event"].is_object();
    check(c.reason.empty() == takeable, "a command is taken exactly when it has a good id and an event object");
    if (!takeable) {
        check(c.id.empty() || c.field != "id", "a refused id is not kept");
        return 0;
    }
    check(c.id == whole["id"].get<std::string>() && c.event == whole["event"], "the command read is the JSON's");
    FabricCommand again = decodeCommand(Json{{"id", c.id}, {"event", c.event}}.dump(-1, ' ', false, Json::error_handler_t::replace));
    check(again.reason.empty() && again.id == c.id, "a command written back reads as itself");
    return 0;
}
