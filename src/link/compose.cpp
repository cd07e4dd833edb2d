#include "link/compose.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <cstdio>
#include <limits>

#include "base/time_seam.h"
#include "link/text_compare.h"

namespace roomlink {

int32_t sequenceCounter = 0;

int32_t nextSequenceNumber() {
    int32_t result = sequenceCounter;
    ++sequenceCounter;
    if (sequenceCounter > 16380) sequenceCounter = 0;
    return result;
}

namespace {

// Croatian letters of Windows-1250 and their ASCII forms. Each letter maps to one replacement, so applying
// the replacements one after the other equals a single pass over the value.
const char *asciiForm(unsigned char c) {
    switch (c) {
        case 0x9A: return "s";
        case 0x8A: return "S";
        case 0xF0: return "dj";
        case 0xD0: return "Dj";
        case 0xC8: return "C";
        case 0xE8: return "c";
        case 0xC6: return "C";
        case 0xE6: return "c";
        case 0x8E: return "Z";
        case 0x9E: return "z";
        default: return nullptr;
    }
}

void appendEscaped(std::string &out, char c) {
    switch (c) {
        case '&': out.append("&amp;"); break;
        case '<': out.append("&lt;"); break;
        case '>': out.append("&gt;"); break;
        case '"': out.append("&quot;"); break;
        case '\'': out.append("&apos;"); break;
        default: out.push_back(c);
    }
}

// printf's "%02d" (and "%04d" with four), written directly: a message carries six such fields.
void appendDigits(std::string &out, int32_t value, int width) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%0*d", width, static_cast<int>(value));
    out.append(digits);
}

void appendTwoDigits(std::string &out, int32_t value) {
    if (value >= 0 && value < 100) {
        const char digits[2] = {static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
        out.append(digits, 2);
    } else {
        appendDigits(out, value, 2);
    }
}

// A markup character, which a value carries as a reference.
constexpr bool needsEscape(unsigned char c) { return c == '&' || c == '<' || c == '>' || c == '"' || c == '\''; }

}  // namespace

void appendField(std::string &out, std::string_view name, std::string_view value, std::string_view type) {
    enum class Kind { kString, kNumerical, kOther };
    Kind kind = equalsIgnoringCase(type, "STRING")      ? Kind::kString
                : equalsIgnoringCase(type, "NUMERICAL") ? Kind::kNumerical
                                                        : Kind::kOther;
    // The bytes of the value that need nothing go out with the fixed parts in one copy.
    size_t plain = 0;
    while (plain < value.size()) {
        const auto c = static_cast<unsigned char>(value[plain]);
        if (needsEscape(c) || (kind == Kind::kString && c >= 0x80) || (kind == Kind::kNumerical && c == ',')) break;
        ++plain;
    }
    constexpr std::string_view kOpen = "<VipData Field=\"";
    constexpr std::string_view kValue = "\" Value=\"";
    constexpr std::string_view kType = "\" Type=\"";
    constexpr std::string_view kClose = "\"/>";
    auto copy = [](char *p, std::string_view part) { return std::copy(part.begin(), part.end(), p); };
    const bool wholePlain = plain == value.size();
    // A value that needs nothing goes out with the type and the close too, in one copy.
    const size_t tail = wholePlain ? kType.size() + type.size() + kClose.size() : 0;
    const size_t at = out.size();
    out.resize(at + kOpen.size() + name.size() + kValue.size() + plain + tail);
    char *p = out.data() + at;
    p = copy(p, kOpen);
    p = copy(p, name);
    p = copy(p, kValue);
    p = copy(p, value.substr(0, plain));
    if (wholePlain) {
        p = copy(p, kType);
        p = copy(p, type);
        copy(p, kClose);
        return;
    }
    value.remove_prefix(plain);
    for (char c : value) {
        if (kind == Kind::kString) {
            if (const char *ascii = asciiForm(static_cast<unsigned char>(c))) {
                out.append(ascii);
                continue;
            }
        } else if (kind == Kind::kNumerical && c == ',') {
            c = '.';
        }
        appendEscaped(out, c);
    }
    out.append(kType).append(type).append(kClose);
}

std::string composeField(std::string_view name, std::string_view value, std::string_view type) {
    std::string out;
    out.reserve(40 + name.size() + value.size() + type.size());
    appendField(out, name, value, type);
    return out;
}

void FieldList::add(std::string_view name, std::string_view value, std::string_view type) {
    // Room for a dozen fields at once, rather than a new block at every doubling.
    if (text_.empty()) text_.reserve(1024);
    appendField(text_, name, value, type);
    ++count_;
}

namespace {

// "<VipMsg Command="command" Sequence="n">" written at out's start: room is made there for it.
void insertEnvelope(std::string &out, std::string_view command, int32_t sequence) {
    constexpr std::string_view kCommand = "<VipMsg Command=\"";
    constexpr std::string_view kSequence = "\" Sequence=\"";
    constexpr std::string_view kEnd = "\">";
    char digits[16];
    const auto converted = std::to_chars(digits, digits + sizeof digits, sequence);
    const std::string_view number(digits, static_cast<size_t>(converted.ptr - digits));
    const size_t length = kCommand.size() + command.size() + kSequence.size() + number.size() + kEnd.size();
    out.insert(0, length, '\0');
    char *p = out.data();
    for (std::string_view part : {kCommand, command, kSequence, number, kEnd}) p = std::copy(part.begin(), part.end(), p);
}

// The Date and Time fields from one reading of the local clock, and the envelope's close.
void appendTrailer(std::string &out) {
    const LocalTime now = localNow();
    std::string date, time;
    date.reserve(8);
    time.reserve(6);
    if (now.year >= 0 && now.year < 10000) {
        appendTwoDigits(date, now.year / 100);
        appendTwoDigits(date, now.year % 100);
    } else {
        appendDigits(date, now.year, 4);
    }
    appendTwoDigits(date, now.month);
    appendTwoDigits(date, now.day);
    appendTwoDigits(time, now.hour);
    appendTwoDigits(time, now.minute);
    appendTwoDigits(time, now.second);
    appendField(out, "Date", date, "String");
    appendField(out, "Time", time, "String");
    out.append("</VipMsg>");
}

}  // namespace

std::string composeMessage(std::string_view command, int32_t sequence, const FieldList &fields) {
    std::string out;
    out.reserve(fields.text().size() + command.size() + 160);
    insertEnvelope(out, command, sequence);
    out.append(fields.text());
    appendTrailer(out);
    return out;
}

std::string composeMessage(std::string_view command, int32_t sequence, FieldList &&fields) {
    std::string out = fields.take();
    if (out.capacity() < out.size() + command.size() + 160) out.reserve(out.size() + command.size() + 160);
    insertEnvelope(out, command, sequence);
    appendTrailer(out);
    return out;
}

int32_t leadingInteger(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    constexpr int64_t kLimit = static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > kLimit) value = kLimit;  // saturate; more digits cannot bring it back
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<int32_t>::max()) value = std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(value);
}

void canonicalInteger(std::string &text) { text = std::to_string(leadingInteger(text)); }

}  // namespace roomlink
