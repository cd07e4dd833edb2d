// One VipMsg message as the simulator handles it: command, sequence number and the fields in order, read
// with the driver's XML engine and written with the driver's composer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace roomlink::exchange {

struct Field {
    std::string name;
    std::string value;  // Windows-1250
    std::string type;   // "String", "Numerical" or "Boolean"
};

struct Message {
    std::string command;
    int32_t sequence = 0;
    std::vector<Field> fields;

    // The last field of that name (letter case ignored), or nullptr.
    const Field *find(std::string_view name) const;
    // Its value, empty when absent.
    std::string value(std::string_view name) const;
    Message &add(std::string_view name, std::string_view value, std::string_view type);
};

bool sameCommand(std::string_view a, std::string_view b);

// Reads a received message text. False (with a reason) when it holds no top-level VipMsg element.
bool parseMessage(std::string_view text, Message &out, std::string &error);

// The message text with the Date and Time trailer of the local clock (the driver's time seam). Field
// values holding STX or ETX get '?' there instead, so a text can never break its frame.
std::string composeText(const Message &message);

Message positiveAck(int32_t sequence);
Message negativeAck(int32_t sequence, int32_t errorCode, std::string_view errorText);

}  // namespace roomlink::exchange
