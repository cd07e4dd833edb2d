#include "fabric/command.h"

namespace roomlink::host {

FabricCommand decodeCommand(std::string_view data) {
    FabricCommand c;
    auto command = nlohmann::ordered_json::parse(data.begin(), data.end(), nullptr, false);
    if (!command.is_object()) {
        c.reason = "the command is no JSON object";
        return c;
    }
    if (auto id = command.find("id"); id != command.end() && id->is_string()) c.id = id->get<std::string>();
    if (c.id.empty() || c.id.size() > kMaxCommandId) {
        c.id.clear();
        c.reason = "the command's id must be a text of 1 to 200 bytes";
        c.field = "id";
        return c;
    }
    auto event = command.find("event");
    if (event == command.end() || !event->is_object()) {
        c.reason = "the command's event is required: an object as the API takes it";
        c.field = "event";
        return c;
    }
    c.event = std::move(*event);
    return c;
}

std::string commandToken(std::string_view id) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(id.size());
    for (char ch : id) {
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace roomlink::host
