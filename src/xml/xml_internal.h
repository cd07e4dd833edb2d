// Shared inside the XML engine: character classes, record access and the name rule.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "xml/xml_document.h"

namespace roomlink::xml {

// Character classes, one bit each, looked up by byte.
enum CharClass : uint8_t {
    kWhitespace = 1,     // space, tab, line feed, carriage return
    kNameStart = 2,      // may follow "<" to open a start tag
    kNameEnd = 4,        // ends an element name in the scanner
    kTokenEnd = 8,       // ends a name token
    kAttributeEnd = 16,  // ends an unquoted attribute name token
    kValueEnd = 32,      // ends an unquoted attribute value
    kNameGoesOn = 64,    // may follow a matched prefix of a requested name
};

constexpr std::array<uint8_t, 256> makeCharClasses() {
    std::array<uint8_t, 256> classes{};
    auto add = [&classes](const char *chars, uint8_t bits) {
        for (const char *c = chars; *c; ++c) classes[static_cast<unsigned char>(*c)] |= bits;
    };
    add(" \t\n\r", kWhitespace | kNameEnd | kTokenEnd | kAttributeEnd | kValueEnd);
    for (int c = 'A'; c <= 'Z'; ++c) classes[static_cast<size_t>(c)] |= kNameStart;
    for (int c = 'a'; c <= 'z'; ++c) classes[static_cast<size_t>(c)] |= kNameStart;
    for (int c = 0x7B; c <= 0xFF; ++c) classes[static_cast<size_t>(c)] |= kNameStart;
    add("_:", kNameStart);
    add("/>", kNameEnd);
    add("<>=\\/?!", kTokenEnd);
    add("=>/?", kAttributeEnd);
    add(">", kValueEnd);
    add(" =/[]", kNameGoesOn);
    return classes;
}

inline constexpr std::array<uint8_t, 256> kCharClasses = makeCharClasses();

inline bool hasClass(char c, uint8_t bits) { return (kCharClasses[static_cast<unsigned char>(c)] & bits) != 0; }

// Messages fit in the first segment; taking it without the index in the address lets its load start early.
inline ElementRecord &record(XmlDocument &doc, int32_t index) {
    ElementRecord *const *segments = doc.index.segments;
    if (index < 0x10000) [[likely]] return segments[0][index];
    return segments[index >> 16][index & 0xFFFF];
}
inline const ElementRecord &record(const XmlDocument &doc, int32_t index) {
    const ElementRecord *const *segments = doc.index.segments;
    if (index < 0x10000) [[likely]] return segments[0][index];
    return segments[index >> 16][index & 0xFFFF];
}

inline int32_t textLength(const XmlDocument &doc) { return static_cast<int32_t>(doc.text.size()); }

template <typename Word>
inline Word loadWord(const char *at) {
    Word word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

// Whether the n bytes at a and b are equal, reading no byte outside either: names are short, so two
// overlapping word loads from each side settle most of them without a loop.
inline bool bytesEqual(const char *a, const char *b, size_t n) {
    if (n >= 8) {
        for (size_t i = 0; i + 8 < n; i += 8) {
            if (loadWord<uint64_t>(a + i) != loadWord<uint64_t>(b + i)) return false;
        }
        return loadWord<uint64_t>(a + n - 8) == loadWord<uint64_t>(b + n - 8);
    }
    if (n >= 4) {
        return loadWord<uint32_t>(a) == loadWord<uint32_t>(b) &&
               loadWord<uint32_t>(a + n - 4) == loadWord<uint32_t>(b + n - 4);
    }
    if (n == 0) return true;
    return a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1];
}

// The name rule: a name of length L taken from the text matches when it is the requested name or a prefix of
// it that the requested name continues with a space, "=", "/", "[" or "]".
inline bool nameMatches(const char *taken, int32_t takenLength, const char *wanted, size_t wantedLength) {
    const auto length = static_cast<size_t>(takenLength);
    if (length > wantedLength || !bytesEqual(taken, wanted, length)) return false;
    return length == wantedLength || hasClass(wanted[length], kNameGoesOn);
}

// The same for a zero-terminated requested name, without measuring it first.
inline bool nameMatches(const char *taken, int32_t takenLength, const char *wanted) {
    for (int32_t i = 0; i < takenLength; ++i) {
        if (taken[i] != wanted[i] || wanted[i] == '\0') return false;
    }
    const char next = wanted[takenLength];
    return next == '\0' || hasClass(next, kNameGoesOn);
}

inline int32_t skipBlanks(const char *text, int32_t from, int32_t length) {
    while (from < length && hasClass(text[from], kWhitespace)) ++from;
    return from;
}

// The scanner without the copy of a start tag's name (the entry's name span locates it instead).
int32_t scanNode(ScanPosition &position, TagStackEntry &entry);

// Byte of Windows-1250 for a character code, or -1 when the code page has none (code 0 included).
int32_t windows1250Byte(uint32_t code);

}  // namespace roomlink::xml
