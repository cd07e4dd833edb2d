// A command from the chain's commands stream, as the edge reads it: its id and the event it asks for.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace roomlink::host {

inline constexpr size_t kMaxCommandId = 200;

struct FabricCommand {
    std::string id;                // 1 to kMaxCommandId bytes; empty when the command names none that serves
    nlohmann::ordered_json event;  // the event, as POST /v1/events takes it
    std::string reason, field;     // why the command is refused before its event is looked at; empty: queue it
};

// Reads {"id": "...", "event": {...}}; anything else comes back with a reason (and the field at fault).
FabricCommand decodeCommand(std::string_view data);

// A command's id as one subject token, so that each command's states have a subject of their own
// (roomlink.<property>.events.<token>) that the chain can look up: A-Z, a-z, 0-9, '-' and '_' stay, every other
// byte becomes %XX, so two ids never share a token.
std::string commandToken(std::string_view id);

}  // namespace roomlink::host
