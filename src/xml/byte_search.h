// Vector searches over the text: the next of a byte, the next byte of a class, the close of a quoted value,
// and the close of a start tag.
// They do the byte work of the scanner and the attribute reader, and never read at or past the end of the
// text.
#pragma once

#include <cstdint>
#include <cstring>

#include "xml/xml_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace roomlink::xml {

// Offset of the first byte at or after from equal to a; length when there is none.
inline int32_t findByteFrom(const char *text, int32_t from, int32_t length, char a) {
    int32_t i = from;
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(a);
    for (; i + 16 <= length; i += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
        const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(chunk, va));
        if (mask != 0) return i + __builtin_ctz(static_cast<unsigned>(mask));
    }
#endif
    for (; i < length; ++i) {
        if (text[i] == a) return i;
    }
    return length;
}

// The quote that closes a value opening at from (length when the text ends first), and in reference whether
// an "&" comes before it: one pass of 16-byte compares for both.
inline int32_t findValueClose(const char *text, int32_t from, int32_t length, char quote, bool &reference) {
    int32_t i = from;
    bool ampersand = false;
#if defined(__SSE2__)
    // Both quote kinds are compared against constants and the wanted one taken, past an "&" as before it:
    // broadcasting the quote byte itself would go through memory, and that narrow store followed by a wide
    // load stalls.
    const bool doubleQuote = quote == '"';
    for (; i + 16 <= length; i += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
        const auto doubles = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('"'))));
        const auto singles = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('\''))));
        const auto amps = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('&'))));
        const unsigned quotes = doubleQuote ? doubles : singles;
        if (quotes != 0) {
            reference = ampersand || (amps & ((quotes & (0u - quotes)) - 1)) != 0;
            return i + __builtin_ctz(quotes);
        }
        ampersand = ampersand || amps != 0;
    }
#endif
    for (; i < length; ++i) {
        if (text[i] == quote) break;
        if (text[i] == '&') ampersand = true;
    }
    reference = ampersand;
    return i;
}

// True when every byte of the classes lies below 0x40 or is the extra byte: then a vector test for "below
// 0x40" finds every candidate and the class table decides.
constexpr bool classBelow40(uint8_t bits, char extra) {
    for (int c = 0x40; c < 256; ++c) {
        if ((kCharClasses[static_cast<size_t>(c)] & bits) != 0 && c != static_cast<unsigned char>(extra)) return false;
    }
    return true;
}

// Offset of the first byte at or after from that has one of the classes; length when there is none. Names and
// tokens are mostly letters, so the candidates below 0x40 are nearly always the real end.
template <uint8_t kBits, char kExtra = 0>
inline int32_t findClass(const char *text, int32_t from, int32_t length) {
    static_assert(classBelow40(kBits, kExtra), "a class byte above 0x3F would be missed");
    int32_t i = from;
#if defined(__SSE2__)
    const __m128i limit = _mm_set1_epi8(0x3F);
    for (; i + 16 <= length; i += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
        __m128i candidates = _mm_cmpeq_epi8(_mm_max_epu8(chunk, limit), limit);
        if (kExtra != 0) candidates = _mm_or_si128(candidates, _mm_cmpeq_epi8(chunk, _mm_set1_epi8(kExtra)));
        for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(candidates)); mask != 0; mask &= mask - 1) {
            const int32_t at = i + __builtin_ctz(mask);
            if (hasClass(text[at], kBits)) return at;
        }
    }
#endif
    while (i < length && !hasClass(text[i], kBits)) ++i;
    return i;
}

// The first ">" at or after from that lies outside quotes (either kind; the other kind inside quotes is
// text); length when there is none. Sixty-four bytes are classified at once; while only one kind of quote is
// in play the quoted runs follow from the count of quote bits, else quote by quote.
inline int32_t findTagClose(const char *text, int32_t from, int32_t length) {
    char quote = 0;  // the quote that opened the current value, 0 outside values
    for (int32_t i = from; i < length; i += 64) {
        char padded[64];
        const char *bytes = text + i;
        uint64_t valid = ~uint64_t{0};
        if (length - i < 64) {
            std::memset(padded, 0, sizeof padded);
            std::memcpy(padded, bytes, static_cast<size_t>(length - i));
            bytes = padded;
            valid = (uint64_t{1} << (length - i)) - 1;
        }
        uint64_t gt = 0;
        uint64_t dq = 0;
        uint64_t sq = 0;
#if defined(__SSE2__)
        for (int k = 0; k < 4; ++k) {
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + 16 * k));
            auto bits = [k, &c](char x) {
                const int hit = _mm_movemask_epi8(_mm_cmpeq_epi8(c, _mm_set1_epi8(x)));
                return static_cast<uint64_t>(static_cast<uint32_t>(hit)) << (16 * k);
            };
            gt |= bits('>');
            dq |= bits('"');
            sq |= bits('\'');
        }
#else
        for (int k = 0; k < 64; ++k) {
            const uint64_t bit = uint64_t{1} << k;
            if (bytes[k] == '>') gt |= bit;
            if (bytes[k] == '"') dq |= bit;
            if (bytes[k] == '\'') sq |= bit;
        }
#endif
        gt &= valid;
        dq &= valid;
        sq &= valid;
        if ((sq == 0 && quote != '\'') || (dq == 0 && quote != '"')) {
            const bool doubles = sq == 0 && quote != '\'';
            const uint64_t quotes = doubles ? dq : sq;
            // A ">" lies outside quotes when the quotes before it leave the run closed: an even count of them
            // when the window starts outside, an odd one when it starts inside. The first ">" usually is the
            // close, so its count is taken alone rather than the whole window's inside mask.
            const bool startsInside = quote != 0;
            for (uint64_t candidates = gt; candidates != 0; candidates &= candidates - 1) {
                const int bit = __builtin_ctzll(candidates);
                const uint64_t before = quotes & ((uint64_t{1} << bit) - 1);
                if (static_cast<bool>(__builtin_parityll(before)) == startsInside) return i + bit;
            }
            quote = static_cast<bool>(__builtin_parityll(quotes)) != startsInside ? (doubles ? '"' : '\'') : 0;
            continue;
        }
        uint64_t unread = ~uint64_t{0};  // bits not yet consumed in this window
        for (;;) {
            if (quote != 0) {
                const uint64_t closing = (quote == '"' ? dq : sq) & unread;
                if (closing == 0) break;
                unread = ~uint64_t{0} << __builtin_ctzll(closing) << 1;
                quote = 0;
            } else {
                const uint64_t any = (gt | dq | sq) & unread;
                if (any == 0) break;
                const int bit = __builtin_ctzll(any);
                if ((gt >> bit) & 1) return i + bit;
                quote = ((dq >> bit) & 1) ? '"' : '\'';
                unread = ~uint64_t{0} << bit << 1;
            }
        }
    }
    return length;
}

}  // namespace roomlink::xml
