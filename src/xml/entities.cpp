// Character references in attribute values: the five named ones and numeric ones in the driver's code page.
// The span is read once from left to right; what a replacement produces is never read again.
#include <algorithm>
#include <cstring>

#include "xml/byte_search.h"
#include "xml/xml_internal.h"

namespace roomlink {

using namespace xml;

namespace {

constexpr int32_t kMaxReferenceDigits = 7;

struct NamedReference {
    const char *name;  // after the "&", with its ";"
    int32_t length;
    char replacement;
};

// Tried in this order.
constexpr NamedReference kNamedReferences[] = {
    {"lt;", 3, '<'}, {"amp;", 4, '&'}, {"gt;", 3, '>'}, {"apos;", 5, '\''}, {"quot;", 5, '"'},
};

int32_t digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

bool isCBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The characters [first, end) read as strtol reads them in the C locale: leading blanks, one sign, in base 16
// an optional "0x" before a hex digit, then digits of the base up to the first other character; none give 0.
int32_t readNumber(const char *text, int32_t first, int32_t end, int32_t base) {
    int32_t i = first;
    while (i < end && isCBlank(text[i])) ++i;
    bool negative = false;
    if (i < end && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (base == 16 && i + 2 < end && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        digitValue(text[i + 2]) < 16) {
        i += 2;
    }
    int32_t value = 0;  // at most seven digits: no overflow
    for (; i < end && digitValue(text[i]) < base; ++i) value = value * base + digitValue(text[i]);
    return negative ? -value : value;
}

// The byte for the numeric reference whose "&" is at amp, and the offset after its ";"; -1 when it is not
// decoded.
int32_t numericReference(const char *text, int32_t amp, int32_t last, int32_t &after) {
    int32_t digits = amp + 2;
    int32_t base = 10;
    if (digits <= last && text[digits] == 'x') {
        base = 16;
        ++digits;
    }
    const int32_t limit = std::min(last, digits + kMaxReferenceDigits);
    int32_t semicolon = digits;
    while (semicolon <= limit && text[semicolon] != ';') ++semicolon;
    if (semicolon > limit) return -1;
    const int32_t number = readNumber(text, digits, semicolon, base);
    const int32_t byte = windows1250Byte(static_cast<uint32_t>(number) & 0xFFFFu);
    if (byte >= 0) after = semicolon + 1;
    return byte;
}

}  // namespace

void decodeEntitiesInto(const char *text, int32_t first, int32_t last, std::string &out) {
    out.clear();
    if (last < first) return;
    if (findByteFrom(text, first, last + 1, '&') > last) {
        out.assign(text + first, static_cast<size_t>(last - first + 1));
        return;
    }
    out.reserve(static_cast<size_t>(last - first + 1));
    int32_t i = first;
    while (i <= last) {
        const char c = text[i];
        if (c != '&') {
            out.push_back(c);
            ++i;
            continue;
        }
        if (i + 1 <= last && text[i + 1] == '#') {
            int32_t after = 0;
            const int32_t byte = numericReference(text, i, last, after);
            if (byte >= 0) {
                out.push_back(static_cast<char>(byte));
                i = after;
                continue;
            }
        } else {
            bool replaced = false;
            for (const NamedReference &ref : kNamedReferences) {
                if (i + ref.length <= last &&
                    std::memcmp(text + i + 1, ref.name, static_cast<size_t>(ref.length)) == 0) {
                    out.push_back(ref.replacement);
                    i += ref.length + 1;
                    replaced = true;
                    break;
                }
            }
            if (replaced) continue;
        }
        out.push_back('&');
        ++i;
    }
}

std::string decodeEntities(const char *text, int32_t first, int32_t last) {
    std::string out;
    decodeEntitiesInto(text, first, last, out);
    return out;
}

}  // namespace roomlink
