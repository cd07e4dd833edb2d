#include "validation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "codepage.h"
#include "link/compose.h"
#include "link/frame.h"

namespace roomlink::host {
namespace {

std::string quoted(std::string_view text) {
    // A message never echoes the control bytes it refuses, nor more than the start of a long value.
    constexpr size_t kShown = 40;
    bool cut = text.size() > kShown;
    if (cut) text = text.substr(0, kShown);
    std::string out = "'";
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            char buffer[8];
            snprintf(buffer, sizeof buffer, "\\x%02X", c);
            out += buffer;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + (cut ? "...'" : "'");
}

bool allDigits(std::string_view text) { return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos; }

// The length of the valid UTF-8 sequence at p (1 to 4), or 0: overlong forms, surrogates and code points
// beyond U+10FFFF are not valid.
size_t sequenceLength(const unsigned char *p, size_t left) {
    unsigned char c = p[0];
    if (c < 0x80) return 1;
    size_t n;
    uint32_t code;
    if (c >= 0xC2 && c <= 0xDF) n = 2, code = c & 0x1Fu;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, code = c & 0x0Fu;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, code = c & 0x07u;
    else return 0;
    if (left < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        code = (code << 6) | (p[i] & 0x3Fu);
    }
    if ((n == 3 && code < 0x800) || (n == 4 && (code < 0x10000 || code > 0x10FFFF)) || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

bool fitsDriverInteger(int64_t value) { return value >= 1 && value <= kMaxDriverInteger; }

std::string checkRoom(std::string_view room, std::string_view what) {
    std::string name(what);
    if (room.empty()) return name + " must not be empty";
    if (!allDigits(room)) return name + " is the room's extension in digits, without blanks or signs, not " + quoted(room);
    if (room.size() > kMaxRoomDigits)
        return name + " takes at most " + std::to_string(kMaxRoomDigits) + " digits; " + quoted(room) + " has " + std::to_string(room.size());
    return {};
}

std::string checkText(std::string_view utf8, std::string_view what) {
    const auto *p = reinterpret_cast<const unsigned char *>(utf8.data());
    for (size_t i = 0; i < utf8.size();) {
        if ((p[i] < 0x20 && p[i] != '\t') || p[i] == 0x7F) {
            char buffer[8];
            snprintf(buffer, sizeof buffer, "0x%02X", p[i]);
            return std::string(what) + " holds the control byte " + buffer + " at byte " + std::to_string(i + 1) +
                   "; the exchange's link cannot carry it";
        }
        size_t n = sequenceLength(p + i, utf8.size() - i);
        if (n == 0) return std::string(what) + " is not valid UTF-8 at byte " + std::to_string(i + 1);
        // U+0080 to U+009F: the C1 controls, which the link cannot carry either.
        if (n == 2 && p[i] == 0xC2 && p[i + 1] < 0xA0) {
            char buffer[8];
            snprintf(buffer, sizeof buffer, "U+%04X", p[i + 1]);
            return std::string(what) + " holds the control character " + buffer + " at byte " + std::to_string(i + 1) +
                   "; the exchange's link cannot carry it";
        }
        i += n;
    }
    return {};
}

std::string parseDriverInteger(std::string_view text, int64_t low, std::string_view what, int64_t &out) {
    std::string range = " from " + std::to_string(low) + " to " + std::to_string(kMaxDriverInteger);
    if (!allDigits(text)) return std::string(what) + " must be a number" + range + " in digits, not " + quoted(text);
    std::string_view digits = text.substr(std::min(text.find_first_not_of('0'), text.size()));
    if (digits.size() > 10) return std::string(what) + " must be a number" + range + ", not " + quoted(text);
    int64_t value = digits.empty() ? 0 : std::strtoll(std::string(digits).c_str(), nullptr, 10);
    if (value < low || value > kMaxDriverInteger) return std::string(what) + " must be a number" + range + ", not " + quoted(text);
    out = value;
    return {};
}

std::string parseAmount(std::string_view text, std::string_view what, double &out) {
    std::string why = std::string(what) + " is an amount such as 12.50 (digits, at most two decimals, a point), not " + quoted(text);
    std::string_view body = text;
    if (!body.empty() && body.front() == '-') body.remove_prefix(1);
    size_t point = body.find('.');
    std::string_view whole = body.substr(0, point);
    std::string_view cents = point == std::string_view::npos ? std::string_view() : body.substr(point + 1);
    if (!allDigits(whole) || (point != std::string_view::npos && (cents.empty() || cents.size() > 2 || !allDigits(cents))))
        return why;
    std::string_view significant = whole.substr(std::min(whole.find_first_not_of('0'), whole.size()));
    if (significant.size() > kMaxAmountDigits)
        return std::string(what) + " " + quoted(text) + " has more than " + std::to_string(kMaxAmountDigits) + " digits before the point";
    double value = std::strtod(std::string(text).c_str(), nullptr);
    if (!std::isfinite(value)) return why;
    out = value;
    return {};
}

std::string checkClassOfService(std::string_view text, std::string_view what) {
    if (!allDigits(text) || text.size() > 2)
        return std::string(what) + " is a class of service from 0 to " + std::to_string(kMaxClassOfService) + ", not " + quoted(text);
    return {};
}

std::string checkMessageLength(std::string_view command, std::initializer_list<WireField> fields, std::string_view what) {
    FieldList list;
    for (const WireField &f : fields) list.add(f.name, utf8ToWindows1250(f.value).text, f.type);
    // The widest sequence number, so that no numbering makes the message longer than checked.
    size_t length = composeMessage(command, 16380, list).size();
    if (length <= kMaxFrameText) return {};
    return std::string(what) + " would make a " + std::string(command) + " message of " + std::to_string(length) +
           " bytes; the exchange reads at most " + std::to_string(kMaxFrameText);
}

std::string checkGuestData(std::string_view room, std::string_view guestNumber, std::string_view first, std::string_view last,
                           std::string_view title, std::string_view language, std::string_view origin) {
    for (auto [what, value] : {std::pair{"--first", first}, {"--last", last}, {"--title", title}, {"--language", language},
                               {"--origin", origin}})
        if (std::string why = checkText(value, what); !why.empty()) return why;
    std::string display = std::string(first) + " " + std::string(last);
    // The change of guest data carries the most of it: every text, and the names twice.
    return checkMessageLength("VIPGuestInfoChange",
                              {{"RoomNumber", room, "String"},
                               {"GuestNumber", guestNumber, "Numerical"},
                               {"GuestFirstName", first, "String"},
                               {"GuestLastName", last, "String"},
                               {"GuestTitle", title, "String"},
                               {"GuestLanguage", language, "String"},
                               {"GuestOriginate", origin, "String"},
                               {"GuestDisplayName", display, "String"},
                               {"GuestGroupNumber", "0", "Numerical"},
                               {"GuestStatus", "0", "Numerical"},
                               {"GuestGroupNumber", "0", "Numerical"}},
                              "the guest's data");
}

std::string checkTextMessage(std::string_view room, std::string_view guestNumber, std::string_view text) {
    if (std::string why = checkText(text, "--text"); !why.empty()) return why;
    return checkMessageLength("VIPSendTextMessage",
                              {{"RoomNumber", room, "String"},
                               {"GuestNumber", guestNumber, "Numerical"},
                               {"TextMessage", text, "String"},
                               {"TextMessageId", "2147483647", "Numerical"}},
                              "--text");
}

std::string checkBillItem(std::string_view room, std::string_view guestNumber, std::string_view description) {
    if (std::string why = checkText(description, "--item"); !why.empty()) return why;
    return checkMessageLength("VIPGuestBillItem",
                              {{"RoomNumber", room, "String"},
                               {"GuestNumber", guestNumber, "Numerical"},
                               {"ItemAmount", "-999999999999.99", "Numerical"},
                               {"ItemDescription", description, "String"}},
                              "--item");
}

}  // namespace roomlink::host
