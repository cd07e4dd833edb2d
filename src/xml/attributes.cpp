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

enum TagScan { kAttributeMissing, kAttributeFound, kAttributePlain /* found, and no reference to decode */ };

TagScan foundPair(ScanPosition &position, int32_t nameEnd, int32_t close) {
    found(position, nameEnd + 2, close - 1);
    return hasByteBefore(position.text, nameEnd + 2, close, position.length, '&') ? kAttributeFound : kAttributePlain;
}

// The attribute scan of an element's start tag (from its "<"): the element name and the usual name="value"
// pairs are stepped over directly, a pair at a time. At anything else the general scan takes over at the
// start of that token, in the state the tokens before it left. The pairs stepped over are kept in the memo,
// so a later lookup on the same element compares them and steps on from where this one stopped.
TagScan findAttributeInTag(ScanPosition &position, const char *name, int32_t element, int32_t tagStart,
                           AttributeMemo &memo) {
    const char *text = position.text;
    const int32_t length = position.length;
    if (memo.element != element) {
        memo.element = element;
        memo.count = 0;
        int32_t at = tagStart + 1;
        if (at >= length || hasClass(text[at], kAttributeEnd | kWhitespace) || text[at] == '"' || text[at] == '\'') {
            memo.nameSkipped = false;
            memo.pairsEnded = true;
        } else {
            at = findClass<kAttributeEnd>(text, at + 1, length);
            memo.nameSkipped = true;
            memo.pairsEnded = false;
        }
        memo.resume = at;
    }
    for (int32_t i = 0; i < memo.count; ++i) {
        const AttributeMemo::Pair &pair = memo.pairs[i];
        if (nameMatches(text + pair.nameFirst, pair.nameEnd - pair.nameFirst, name)) {
            return foundPair(position, pair.nameEnd, pair.valueClose);
        }
    }
    int32_t at = memo.resume;
    // Pairs past the memo's room are stepped over again on every lookup.
    bool recording = true;
    if (!memo.pairsEnded) {
        for (;;) {
            while (at < length && hasClass(text[at], kWhitespace)) ++at;
            if (at >= length) break;
            const char c = text[at];
            if (hasClass(c, kAttributeEnd) || c == '"' || c == '\'') break;
            const int32_t end = findClass<kAttributeEnd>(text, at + 1, length);
            if (end + 1 >= length || text[end] != '=') break;
            const char quote = text[end + 1];
            if (quote != '"' && quote != '\'') break;
            const int32_t close = findByteFrom(text, end + 2, length, quote);
            if (close >= length) break;
            const bool matches = nameMatches(text + at, end - at, name);
            if (memo.count < AttributeMemo::kPairs) {
                memo.pairs[memo.count++] = AttributeMemo::Pair{at, end, close};
                memo.resume = close + 1;
            } else {
                recording = false;
            }
            if (matches) return foundPair(position, end, close);
            at = close + 1;
        }
        if (recording) {
            memo.pairsEnded = true;
            memo.resume = at;
        }
    }
    position.next = at;
    return scanAttributes(position, name, memo.nameSkipped) ? kAttributeFound : kAttributeMissing;
}

}  // namespace

bool findAttribute(ScanPosition &position, const char *name) {
    if (!name) return false;
    return scanAttributes(position, name, false);
}

void getAttributeInto(const XmlDocument &doc, const char *name, std::string &out) {
    out.clear();
    if (doc.current == 0 || !name) return;
    ScanPosition position{doc.text.data(), textLength(doc), 0, -1, 0};
    switch (findAttributeInTag(position, name, doc.current, record(doc, doc.current).start, doc.attributeMemo)) {
        case kAttributePlain:
            out.assign(position.text + position.spanStart, static_cast<size_t>(position.spanEnd - position.spanStart + 1));
            break;
        case kAttributeFound:
            decodeEntitiesInto(position.text, position.spanStart, position.spanEnd, out);
            break;
        case kAttributeMissing:
            break;
    }
}

std::string getAttribute(const XmlDocument &doc, const char *name) {
    std::string value;
    getAttributeInto(doc, name, value);
    return value;
}

}  // namespace roomlink
