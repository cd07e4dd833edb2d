#include "journal.h"

#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

#include "codepage.h"
#include "link/text_compare.h"

namespace roomlink::exchange {

std::string shownValue(const Field &field) {
    if (equalsIgnoringCase(field.name, "Password")) return "***";
    return cp1250ToUtf8(field.value);
}

std::string journalLine(int64_t tMs, Direction direction, const Message &message, std::string_view again) {
    // A field that occurs twice keeps its first place and takes its last value, as ordered_json's assignment does.
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    for (const Field &field : message.fields) fields[cp1250ToUtf8(field.name)] = shownValue(field);
    nlohmann::ordered_json line = {{"t_ms", tMs},
                                   {"dir", direction == Direction::kIn ? "in" : "out"},
                                   {"command", cp1250ToUtf8(message.command)},
                                   {"sequence", message.sequence},
                                   {"fields", fields}};
    if (!again.empty()) line["again"] = std::string(again);
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string journalErrorLine(int64_t tMs, std::string_view error) {
    nlohmann::ordered_json line = {{"t_ms", tMs}, {"dir", "in"}, {"command", ""}, {"sequence", 0},
                                   {"fields", nlohmann::ordered_json::object()}, {"error", std::string(error)}};
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void Journal::message(int64_t tMs, Direction direction, const Message &message, std::string_view again) {
    if (out_ == nullptr) return;
    *out_ << journalLine(tMs, direction, message, again) << '\n';
    out_->flush();
}

void Journal::unreadable(int64_t tMs, std::string_view error) {
    if (out_ == nullptr) return;
    *out_ << journalErrorLine(tMs, error) << '\n';
    out_->flush();
}

void Console::line(int64_t tMs, std::string_view utf8) {
    if (out_ == nullptr) return;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%8.3f] ", static_cast<double>(tMs) / 1000.0);
    *out_ << stamp << utf8 << '\n';
    out_->flush();
}

void Console::message(int64_t tMs, Direction direction, const Message &message, std::string_view note) {
    if (out_ == nullptr) return;
    std::string text = direction == Direction::kIn ? "<- " : "-> ";
    text += cp1250ToUtf8(message.command) + " #" + std::to_string(message.sequence);
    for (const Field &field : message.fields) {
        // The trailer is on every message and says nothing the stamp does not.
        if (equalsIgnoringCase(field.name, "Date") || equalsIgnoringCase(field.name, "Time")) continue;
        text += ' ' + cp1250ToUtf8(field.name) + '=';
        std::string value = shownValue(field);
        text += value.find(' ') != std::string::npos || value.empty() ? '"' + value + '"' : value;
    }
    if (!note.empty()) text += std::string("  (") + std::string(note) + ")";
    line(tMs, text);
}

}  // namespace roomlink::exchange
