// Observability: the JSON-lines journal of every message in both directions, and the readable console
// log. Both show texts in UTF-8 and never the password.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "message.h"

namespace roomlink::exchange {

enum class Direction { kIn, kOut };

// The value shown for a field: "***" for the password, else the text converted to UTF-8.
std::string shownValue(const Field &field);

// {"t_ms":..,"dir":"in"|"out","command":"..","sequence":N,"fields":{..}} without the line end. A field
// that occurs twice keeps its first place and its last value, as the receiver reads it.
// A posting sent again carries "again": why and after which refusal.
std::string journalLine(int64_t tMs, Direction direction, const Message &message, std::string_view again = {});
// A frame that held no message: command empty, the reason under "error".
std::string journalErrorLine(int64_t tMs, std::string_view error);

class Journal {
public:
    explicit Journal(std::ostream *out) : out_(out) {}
    void message(int64_t tMs, Direction direction, const Message &message, std::string_view again = {});
    void unreadable(int64_t tMs, std::string_view error);

private:
    std::ostream *out_;
};

class Console {
public:
    explicit Console(std::ostream *out) : out_(out) {}
    // One line, prefixed with the seconds since the start.
    void line(int64_t tMs, std::string_view utf8);
    void message(int64_t tMs, Direction direction, const Message &message, std::string_view note = {});
    std::ostream *stream() const { return out_; }

private:
    std::ostream *out_;
};

}  // namespace roomlink::exchange
