// Attributes are read from the start tag as tokens, the value's references decoded into the result. The
// leading name="value" pairs of the last element read are remembered, so its next lookup scans no pair twice.
#include <cstring>

#include "xml/byte_search.h"
#include "xml/xml_internal.h"

namespace roomlink {

using namespace xml;

namespace {

// Leaves the span [first, last] in the position as the attribute's value.
bool found(ScanPosition &position, int32_t first, int32_t last) {
    position.spanStart = first;
    position.spanEnd = last;
    return true;
}

// The attribute scan from position.next; nameSkipped when the element's name has been passed already.
bool scanAttributes(ScanPosition &position, const char *name, bool nameSkipped) {
    const char *text = position.text;
    const int32_t length = position.length;
    bool valueNext = false;    // an "=" was read
    bool matched = false;      // the requested name was read and waits for what follows it
    int32_t matchedFirst = 0;
    int32_t matchedLast = -1;
    int32_t next = position.next;

    for (;;) {
        const int32_t start = skipBlanks(text, next, length);
        if (start >= length) {
            next = start;
            break;
        }
        const char c = text[start];

        if (c == '"' || c == '\'') {
            const int32_t close = findByteFrom(text, start + 1, length, c);
            next = close < length ? close + 1 : length;
            if (matched) {
                position.next = next;
                return valueNext ? found(position, start + 1, close - 1) : found(position, matchedFirst, matchedLast);
            }
            valueNext = false;
            continue;
        }

        if (valueNext) {
            const int32_t end = findClass<kValueEnd>(text, start, length);
            next = end;
            if (matched) {
                position.next = next;
                return found(position, start, end - 1);
            }
            valueNext = false;
            continue;
        }

        const int32_t end = hasClass(c, kAttributeEnd) ? start + 1 : findClass<kAttributeEnd>(text, start + 1, length);
        next = end;
        if (!nameSkipped) {
            nameSkipped = true;
            continue;
        }
        if (c == '=') {
            valueNext = true;
            continue;
        }
        if (matched) {
            position.next = next;
            return found(position, matchedFirst, matchedLast);
        }
        if (c == '>' || c == '/' || c == '?') {
            position.next = next;
            return false;
        }
        const bool matches = nameMatches(text + start, end - start, name);
        // The usual name="value" in one step, as the tokens would take it.
        if (end + 1 < length && text[end] == '=' && (text[end + 1] == '"' || text[end + 1] == '\'')) {
            const int32_t close = findByteFrom(text, end + 2, length, text[end + 1]);
            next = close < length ? close + 1 : length;
            if (matches) {
                position.next = next;
                return found(position, end + 2, close - 1);
            }
            continue;
        }
        if (matches) {
            matched = true;
            matchedFirst = start;
            matchedLast = end - 1;
        }
    }
    // The text ended: a pending name is its own value, or has an empty one after "=".
    position.next = next;
    if (!matched) return false;
    return valueNext ? found(position, length, length - 1) : found(position, matchedFirst, matchedLast);
}

// The rest of the usual pair after a name at [at, end): "=" and a quoted value, with any blanks around the
// "=" (the token scan reads those tokens alike), the value's close found; false when anything else follows
// the name.
inline bool pairAfterName(const char *text, int32_t length, int32_t at, int32_t end, AttributeMemo::Pair &pair) {
    int32_t open = end + 1;
    if (end + 1 >= length || text[end] != '=' || (text[open] != '"' && text[open] != '\'')) [[unlikely]] {
        int32_t equals = skipBlanks(text, end, length);
        if (equals >= length || text[equals] != '=') return false;
        open = skipBlanks(text, equals + 1, length);
        if (open >= length || (text[open] != '"' && text[open] != '\'')) return false;
    }
    bool reference;
    const int32_t close = findValueClose(text, open + 1, length, text[open], reference);
    if (close >= length) return false;
    pair = AttributeMemo::Pair{at, end, open + 1, close, reference};
    return true;
}

// Steps over the usual name="value" pair (blanks around the "=" allowed) at `at`, a byte inside the text
// that is no blank, into pair; false when anything else stands there, which the general scan then reads in
// the state the pairs before it left.
inline bool stepPair(const char *text, int32_t length, int32_t at, AttributeMemo::Pair &pair) {
    const char c = text[at];
    if (hasClass(c, kAttributeEnd) || c == '"' || c == '\'') return false;
    int32_t end = at + 1;  // attribute names are short: a byte loop beats a vector search here
    while (end < length && !hasClass(text[end], kAttributeEnd)) ++end;
    return pairAfterName(text, length, at, end, pair);
}

// The wanted name itself followed by ="value" at `at` (as for stepPair): for a name with no byte that ends an
// attribute name or opens a value, the very pair stepPair would read there, found by one comparison of the
// name instead of a byte loop to its end.
inline bool wantedPair(const char *text, int32_t length, int32_t at, const char *name, size_t nameLength,
                       AttributeMemo::Pair &pair) {
    const auto n = static_cast<int32_t>(nameLength);
    if (length - at < n || !bytesEqual(text + at, name, nameLength)) return false;
    return pairAfterName(text, length, at, at + n, pair);
}

// Starts the memo on an element: the scan begins after its name (at the end the parse found for a plain one).
void startMemo(const XmlDocument &doc, int32_t element, AttributeMemo &memo) {
    const char *text = doc.text.data();
    const int32_t length = textLength(doc);
    memo.element = element;
    memo.count = 0;
    const int32_t plainNameEnd = doc.nameEnds[static_cast<size_t>(element)];
    int32_t at = record(doc, element).start + 1;
    if (plainNameEnd != 0) {
        at = plainNameEnd;
        memo.nameSkipped = true;
        memo.pairsEnded = false;
    } else if (at >= length || hasClass(text[at], kAttributeEnd | kWhitespace) || text[at] == '"' ||
               text[at] == '\'') {
        memo.nameSkipped = false;
        memo.pairsEnded = true;
    } else {
        at = findClass<kAttributeEnd>(text, at + 1, length);
        memo.nameSkipped = true;
        memo.pairsEnded = false;
    }
    memo.resume = at;
}

// Where a lookup found its value: [first, last] of the text, and whether it goes through the decoder (a pair
// whose value holds an "&", or a value the general scan read).
struct FoundValue {
    bool found;
    bool decode;
    int32_t first;
    int32_t last;
};

FoundValue pairValue(const AttributeMemo::Pair &pair) {
    return FoundValue{true, pair.hasReference, pair.valueFirst, pair.valueClose - 1};
}

// The element name and the usual name="value" pairs (blanks around the "=" included) are stepped over
// directly, a pair at a time; at anything else the general scan takes over at the start of that token. The
// pairs stepped over are kept in the memo, so a later lookup on the same element compares them and steps on
// from where this one stopped.
[[gnu::always_inline]] inline FoundValue findValue(const XmlDocument &doc, int32_t element, const char *name,
                                                   size_t nameLength, bool plainName = false) {
    if (element == 0 || !name) return FoundValue{false, false, 0, -1};
    const char *text = doc.text.data();
    const int32_t length = textLength(doc);
    AttributeMemo &memo = doc.attributeMemo;
    if (memo.element != element) startMemo(doc, element, memo);
    for (int32_t i = 0; i < memo.count; ++i) {
        const AttributeMemo::Pair &pair = memo.pairs[i];
        if (nameMatches(text + pair.nameFirst, pair.nameEnd - pair.nameFirst, name, nameLength)) {
            return pairValue(pair);
        }
    }
    int32_t at = memo.resume;
    if (!memo.pairsEnded) {
        // Pairs past the memo's room are stepped over again on every lookup.
        bool recording = true;
        AttributeMemo::Pair pair;
        for (;;) {
            at = skipBlanks(text, at, length);
            if (at >= length) break;
            // A pair wantedPair read is the name itself: it needs no second comparison.
            const bool wanted = plainName && wantedPair(text, length, at, name, nameLength, pair);
            if (!wanted && !stepPair(text, length, at, pair)) break;
            if (memo.count < AttributeMemo::kPairs) {
                memo.pairs[memo.count++] = pair;
                memo.resume = pair.valueClose + 1;
            } else {
                recording = false;
            }
            if (wanted || nameMatches(text + pair.nameFirst, pair.nameEnd - pair.nameFirst, name, nameLength)) {
                return pairValue(pair);
            }
            at = pair.valueClose + 1;
        }
        if (recording) {
            memo.pairsEnded = true;
            memo.resume = at;
        }
    }
    ScanPosition position{text, length, 0, -1, at};
    if (!scanAttributes(position, name, memo.nameSkipped)) return FoundValue{false, false, 0, -1};
    return FoundValue{true, true, position.spanStart, position.spanEnd};
}

// What a std::string holds in its own buffer, without a block of its own.
constexpr size_t kStringOwnBuffer = 15;

}  // namespace

bool findAttribute(ScanPosition &position, const char *name) {
    if (!name) return false;
    return scanAttributes(position, name, false);
}

// Values are short and of every length, and a copy's cost branches on its length: a plain value that fits the
// string's own buffer is copied at that buffer's full width and then cut to its length, the same steps every
// time.
void getAttributeInto(const XmlDocument &doc, const char *name, size_t nameLength, std::string &out) {
    out.clear();
    const FoundValue value = findValue(doc, doc.current, name, nameLength);
    if (!value.found) return;
    const char *text = doc.text.data();
    const auto size = static_cast<size_t>(value.last + 1 - value.first);
    const size_t width = kStringOwnBuffer;
    if (value.decode) {
        decodeEntitiesInto(text, value.first, value.last, out, textLength(doc));
    } else if (size <= width && width <= doc.text.size() - static_cast<size_t>(value.first)) {
        out.assign(text + value.first, width);
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(size), out.end());
    } else {
        out.assign(text + value.first, size);
    }
}

namespace {

[[gnu::always_inline]] inline std::string_view viewOf(const XmlDocument &doc, const FoundValue &value,
                                                      std::string &decoded) {
    if (!value.found) return {};
    if (value.decode) {
        decodeEntitiesInto(doc.text.data(), value.first, value.last, decoded, textLength(doc));
        return decoded;
    }
    return std::string_view(doc.text.data() + value.first, static_cast<size_t>(value.last + 1 - value.first));
}

}  // namespace

std::string_view attributeView(const XmlDocument &doc, int32_t element, const char *name, size_t nameLength,
                               std::string &decoded) {
    return viewOf(doc, findValue(doc, element, name, nameLength), decoded);
}

std::string_view plainAttributeView(const XmlDocument &doc, int32_t element, const char *name, size_t nameLength,
                                    std::string &decoded) {
    return viewOf(doc, findValue(doc, element, name, nameLength, true), decoded);
}

std::string getAttribute(const XmlDocument &doc, const char *name) {
    std::string value;
    getAttributeInto(doc, name, value);
    return value;
}

}  // namespace roomlink
