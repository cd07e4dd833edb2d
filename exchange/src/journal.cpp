#include "journal.h"

#include <cstdio>
#include <vector>

#include "codepage.h"
#include "link/text_compare.h"

namespace roomlink::exchange {

std::string jsonString(std::string_view utf8) {
    std::string out = "\"";
    for (char c : utf8) {
        auto b = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (b < 0x20 || b == 0x7F) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", b);
                    out += escaped;
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string shownValue(const Field &field) {
    if (equalsIgnoringCase(field.name, "Password")) return "***";
    return cp1250ToUtf8(field.value);
}

std::string journalLine(int64_t tMs, Direction direction, const Message &message) {
    std::vector<std::pair<std::string, std::string>> fields;
    for (const Field &field : message.fields) {
        std::string name = cp1250ToUtf8(field.name);
        bool replaced = false;
        for (auto &entry : fields)
            if (entry.first == name) {
                entry.second = shownValue(field);
                replaced = true;
            }
        if (!replaced) fields.emplace_back(std::move(name), shownValue(field));
    }
    std::string line = "{\"t_ms\":" + std::to_string(tMs) + ",\"dir\":\"" +
                       (direction == Direction::kIn ? "in" : "out") +
                       "\",\"command\":" + jsonString(cp1250ToUtf8(message.command)) +
                       ",\"sequence\":" + std::to_string(message.sequence) + ",\"fields\":{";
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) line += ',';
        line += jsonString(fields[i].first) + ':' + jsonString(fields[i].second);
    }
    line += "}}";
    return line;
}

std::string journalErrorLine(int64_t tMs, std::string_view error) {
    return "{\"t_ms\":" + std::to_string(tMs) + ",\"dir\":\"in\",\"command\":\"\",\"sequence\":0,\"fields\":{}," +
           "\"error\":" + jsonString(error) + "}";
}

void Journal::message(int64_t tMs, Direction direction, const Message &message) {
    if (out_ == nullptr) return;
    *out_ << journalLine(tMs, direction, message) << '\n';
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
