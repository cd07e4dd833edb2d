// Finding the next of one or three bytes in the text, sixteen bytes at a time where the processor allows;
// the tag and quote scans of the parse spend most of their time here. Never reads at or past the end.
#pragma once

#include <cstdint>
#include <cstring>

#include "xml/xml_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace roomlink::xml {

// Offset of the first byte at or after from equal to a, b or c; length when there is none.
inline int32_t findAnyOf3(const char *text, int32_t from, int32_t length, char a, char b, char c) {
    int32_t i = from;
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(a);
    const __m128i vb = _mm_set1_epi8(b);
    const __m128i vc = _mm_set1_epi8(c);
    for (; i + 16 <= length; i += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, va), _mm_cmpeq_epi8(chunk, vb)),
                                         _mm_cmpeq_epi8(chunk, vc));
        const int mask = _mm_movemask_epi8(hit);
        if (mask != 0) return i + __builtin_ctz(static_cast<unsigned>(mask));
    }
#endif
    for (; i < length; ++i) {
        const char x = text[i];
        if (x == a || x == b || x == c) return i;
    }
    return length;
}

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

// Up to 64 bytes from base, classified: bit i stands for the byte at base + i. Bytes from limit on (the end
// of the window or of the text) set no bit.
struct ByteMasks {
    int32_t base;
    int32_t limit;
    uint64_t below40;  // bytes 0x00 to 0x3F: every delimiter of a tag is one of them
    uint64_t doubleQuote;
    uint64_t singleQuote;

    // The first offset at or after from with its bit set in mask; limit when there is none.
    int32_t next(uint64_t mask, int32_t from) const {
        if (from >= limit) return limit;
        const uint64_t bits = mask & (~uint64_t{0} << (from - base));
        return bits != 0 ? base + __builtin_ctzll(bits) : limit;
    }
};

inline ByteMasks classify64(const char *text, int32_t base, int32_t length) {
    ByteMasks m{base, length - base < 64 ? length : base + 64, 0, 0, 0};
    const int32_t count = m.limit - base;
    const char *bytes = text + base;
    char padded[64];
    if (count < 64) {
        std::memset(padded, 0x7F, sizeof padded);  // no class of interest
        if (count > 0) std::memcpy(padded, bytes, static_cast<size_t>(count));
        bytes = padded;
    }
#if defined(__SSE2__)
    const __m128i limit40 = _mm_set1_epi8(0x3F);
    const __m128i dq = _mm_set1_epi8('"');
    const __m128i sq = _mm_set1_epi8('\'');
    for (int k = 0; k < 4; ++k) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + 16 * k));
        auto bits = [k](__m128i hit) {
            return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(hit))) << (16 * k);
        };
        m.below40 |= bits(_mm_cmpeq_epi8(_mm_max_epu8(c, limit40), limit40));
        m.doubleQuote |= bits(_mm_cmpeq_epi8(c, dq));
        m.singleQuote |= bits(_mm_cmpeq_epi8(c, sq));
    }
#else
    for (int i = 0; i < 64; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        const uint64_t bit = uint64_t{1} << i;
        if (c <= 0x3F) m.below40 |= bit;
        if (c == '"') m.doubleQuote |= bit;
        if (c == '\'') m.singleQuote |= bit;
    }
#endif
    return m;
}

// The first ">" at or after from that lies outside quotes (either kind; the other kind inside quotes is
// text); length when there is none. Thirty-two bytes are classified at once and the quotes followed bit by
// bit, since a start tag is mostly short quoted values.
inline int32_t findTagClose(const char *text, int32_t from, int32_t length) {
    int32_t i = from;
    char quote = 0;  // the quote that opened the current value, 0 outside values
#if defined(__SSE2__)
    const __m128i vgt = _mm_set1_epi8('>');
    const __m128i vdq = _mm_set1_epi8('"');
    const __m128i vsq = _mm_set1_epi8('\'');
    for (; i + 32 <= length; i += 32) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i + 16));
        auto mask = [&lo, &hi](__m128i v) {
            return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(lo, v)))) |
                   static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(hi, v)))) << 16;
        };
        const uint64_t gt = mask(vgt);
        const uint64_t dq = mask(vdq);
        const uint64_t sq = mask(vsq);
        uint64_t from32 = ~uint64_t{0};  // bits not yet consumed in this window
        for (;;) {
            if (quote != 0) {
                const uint64_t closing = (quote == '"' ? dq : sq) & from32;
                if (closing == 0) break;
                from32 = ~uint64_t{0} << (__builtin_ctzll(closing) + 1);
                quote = 0;
            } else {
                const uint64_t any = (gt | dq | sq) & from32;
                if (any == 0) break;
                const int bit = __builtin_ctzll(any);
                if ((gt >> bit) & 1) return i + bit;
                quote = ((dq >> bit) & 1) ? '"' : '\'';
                from32 = ~uint64_t{0} << (bit + 1);
            }
        }
    }
#endif
    for (; i < length; ++i) {
        const char c = text[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '>') {
            return i;
        } else if (c == '"' || c == '\'') {
            quote = c;
        }
    }
    return length;
}

}  // namespace roomlink::xml
