// The XML engine's character classes and its name rule, shared by the engine and the cursor's inline steps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

constexpr bool hasClass(char c, uint8_t bits) { return (kCharClasses[static_cast<unsigned char>(c)] & bits) != 0; }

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

}  // namespace roomlink::xml
