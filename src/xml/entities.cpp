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

// Each byte's value as a digit of a base up to 36 ("0"-"9", then the letters in either case); 99 for any
// other byte. A table: a reference's digits are read one load each instead of three range tests.
struct DigitValues {
    uint8_t of[256];
};

constexpr DigitValues makeDigitValues() {
    DigitValues t{};
    for (int c = 0; c < 256; ++c) {
        t.of[c] = 99;
        if (c >= '0' && c <= '9') t.of[c] = static_cast<uint8_t>(c - '0');
        if (c >= 'a' && c <= 'z') t.of[c] = static_cast<uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'Z') t.of[c] = static_cast<uint8_t>(c - 'A' + 10);
    }
    return t;
}

constexpr DigitValues kDigitValues = makeDigitValues();

int32_t digitValue(char c) { return kDigitValues.of[static_cast<unsigned char>(c)]; }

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
    // Digits of the base right up to the ";" are the usual form, read as they are met; anything else goes
    // through the general reading.
    // Unsigned: eight digits may be read before the ";" is found too far, and then wrap harmlessly.
    int32_t semicolon = digits;
    uint32_t number = 0;
    for (; semicolon <= limit && digitValue(text[semicolon]) < base; ++semicolon) {
        number = number * static_cast<uint32_t>(base) + static_cast<uint32_t>(digitValue(text[semicolon]));
    }
    if (semicolon > limit || text[semicolon] != ';') {
        while (semicolon <= limit && text[semicolon] != ';') ++semicolon;
        if (semicolon > limit) return -1;
        number = static_cast<uint32_t>(readNumber(text, digits, semicolon, base));
    }
    const uint32_t code = number & 0xFFFFu;
    const int32_t byte = code - 1 < 0x7F ? static_cast<int32_t>(code) : windows1250Byte(code);
    if (byte >= 0) after = semicolon + 1;
    return byte;
}

}  // namespace

// A short run of bytes copied as two overlapping fixed-size moves instead of a call or a byte loop.
[[gnu::always_inline]] inline void copyShort(char *to, const char *from, size_t n) {
    if (n >= 8) {
        uint64_t head, tail;
        std::memcpy(&head, from, 8);
        std::memcpy(&tail, from + n - 8, 8);
        std::memcpy(to, &head, 8);
        std::memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4) {
        uint32_t head, tail;
        std::memcpy(&head, from, 4);
        std::memcpy(&tail, from + n - 4, 4);
        std::memcpy(to, &head, 4);
        std::memcpy(to + n - 4, &tail, 4);
    } else if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

// The result is sized once to the span (never shorter than the result) and cut to what was written. The
// runs between references are copied 16 bytes at a time while the span holds 16 more: the result lags the
// span, so such a store never passes the span's room in the result. A shorter run is found with one 16-byte
// look while the text is readable that far (the bytes past the span only read, never taken) and copied
// short, so a value's last run takes no byte loop.
void decodeEntitiesInto(const char *text, int32_t first, int32_t last, std::string &out, int32_t readable) {
    out.clear();
    if (last < first) return;
    const int32_t end = last + 1;
    readable = std::max(readable, end);
    // A value written with references mostly begins with one.
    int32_t i = text[first] == '&' ? first : findByteFrom(text, first, end, '&');
    if (i >= end) {
        out.assign(text + first, static_cast<size_t>(end - first));
        return;
    }
    out.resize(static_cast<size_t>(end - first));
    char *const begin = out.data();
    if (i - first < 16) copyShort(begin, text + first, static_cast<size_t>(i - first));
    else std::memcpy(begin, text + first, static_cast<size_t>(i - first));
    char *write = begin + (i - first);
    for (;;) {
        // text[i] is an "&".
        char replacement = '&';
        int32_t after = i + 1;
        if (i + 1 <= last && text[i + 1] == '#') {
            int32_t referenceEnd = 0;
            const int32_t byte = numericReference(text, i, last, referenceEnd);
            if (byte >= 0) {
                replacement = static_cast<char>(byte);
                after = referenceEnd;
            }
        } else {
            for (const NamedReference &ref : kNamedReferences) {
                if (i + ref.length <= last &&
                    std::memcmp(text + i + 1, ref.name, static_cast<size_t>(ref.length)) == 0) {
                    replacement = ref.replacement;
                    after = i + ref.length + 1;
                    break;
                }
            }
        }
        *write++ = replacement;
        i = after;
        // The run up to the next "&" or the span's end.
#if defined(__SSE2__)
        for (; i + 16 <= end; i += 16, write += 16) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(write), chunk);
            const auto amps = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('&'))));
            if (amps != 0) {
                const int32_t k = __builtin_ctz(amps);
                i += k;
                write += k;
                break;
            }
        }
        if (i < end && i + 16 <= readable && text[i] != '&') {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
            // The span's end counts as an "&": nothing at or past it is taken.
            const auto stops = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('&')))) |
                               (1u << (end - i));
            const int32_t k = __builtin_ctz(stops);
            copyShort(write, text + i, static_cast<size_t>(k));
            i += k;
            write += k;
        }
#endif
        while (i < end && text[i] != '&') *write++ = text[i++];
        if (i >= end) break;
    }
    out.resize(static_cast<size_t>(write - begin));
}

void decodeEntitiesInto(const char *text, int32_t first, int32_t last, std::string &out) {
    decodeEntitiesInto(text, first, last, out, last + 1);
}

std::string decodeEntities(const char *text, int32_t first, int32_t last) {
    std::string out;
    decodeEntitiesInto(text, first, last, out);
    return out;
}

}  // namespace roomlink
