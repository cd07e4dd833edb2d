// What the wire can carry, checked where the hotel's input enters the host: the command line today, any later
// interface (an HTTP API, an import) through the same functions. Each check returns an empty text when the
// value is good, else one line that names the value (as `what`) and says why it cannot go to the exchange.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace roomlink::host {

// Guest ids, account numbers, guest and message numbers cross the driver boundary as signed 32-bit integers.
inline constexpr int64_t kMaxDriverInteger = INT32_MAX;
inline constexpr size_t kMaxRoomDigits = 10;
inline constexpr int kMaxClassOfService = 99;
// Amounts up to this many digits before the point keep their cents exactly in a double.
inline constexpr size_t kMaxAmountDigits = 12;

bool fitsDriverInteger(int64_t value);  // 1 to kMaxDriverInteger

// A room's extension: digits only, 1 to kMaxRoomDigits of them, no blank or sign.
std::string checkRoom(std::string_view room, std::string_view what);

// A UTF-8 text for a message field: no control byte (below 0x20, tab allowed), valid UTF-8.
std::string checkText(std::string_view utf8, std::string_view what);

// Digits only, from low to kMaxDriverInteger; out gets the value.
std::string parseDriverInteger(std::string_view text, int64_t low, std::string_view what, int64_t &out);

// A finite decimal amount with at most two decimals: "12", "12.5", "-3.25". No exponent, hexadecimal, inf or nan.
std::string parseAmount(std::string_view text, std::string_view what, double &out);

// The class of service as the exchange numbers it: 0 to kMaxClassOfService, digits only.
std::string checkClassOfService(std::string_view text, std::string_view what);

// One field of a message as the driver composes it: name, UTF-8 value, type name.
struct WireField {
    std::string_view name, value, type;
};

// The composed message (values in Windows-1250, normalised and escaped as the driver does) must fit the frame
// that the exchange reads whole; `what` names the data that would not.
std::string checkMessageLength(std::string_view command, std::initializer_list<WireField> fields, std::string_view what);

// The checks of whole records, as every event command and the store need them.
std::string checkGuestData(std::string_view room, std::string_view guestNumber, std::string_view first, std::string_view last,
                           std::string_view title, std::string_view language, std::string_view origin);
std::string checkTextMessage(std::string_view room, std::string_view guestNumber, std::string_view text);
std::string checkBillItem(std::string_view room, std::string_view guestNumber, std::string_view description);

}  // namespace roomlink::host
