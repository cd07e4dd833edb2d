/*
 * A plain model of the XML engine, against which the fuzz target compares the engine's results.
 * One function classifies the node at an offset from the text alone, byte by byte and without
 * state between calls. The other builds the element records, the error text and the verdict; it
 * takes its nodes from the engine's own scanner, so it checks the element pass and not the
 * scanning. Records link to each other by index, where 0 is the document and also means "no link".
 */
#include "xml_reference.h"

#include <cstring>

#include "xml/xml_document.h"

namespace roomlink::fuzzing {

namespace {

// An element whose end tag has not come yet. The start tag's length is kept because it becomes the
// whole length if the element is never ended.
struct Open {
    std::string name;
    int32_t record;
    int32_t startTag;
};

bool continuesName(char c) { return c == ' ' || c == '=' || c == '/' || c == '[' || c == ']'; }

// An end name matches an equal open name, or one that goes on with a byte from continuesName after
// it. So </a> ends an element opened as "a=b" but not one opened as "ab".
bool endNameMatches(std::string_view endName, const std::string &openName) {
    if (endName.size() > openName.size() || openName.compare(0, endName.size(), endName) != 0) return false;
    return endName.size() == openName.size() || continuesName(openName[endName.size()]);
}

// One element closed as never ended: its children follow it under its parent, the last of them becoming the
// parent's last child, and an error mark moves to the parent.
void closeUnended(std::vector<ReferenceRecord> &r, const Open &open) {
    // The element must be the innermost open one. It is then the last child of its parent, so
    // setting its next link below overwrites nothing. In <a><b><c/></a> with records 1, 2 and 3,
    // closing b gives c the parent 1, links 2 to 3 and makes 3 the last child of a.
    ReferenceRecord &u = r[static_cast<size_t>(open.record)];
    u.endTag = 0;
    u.length = open.startTag;
    u.marks |= kMarkNeverEnded;
    // The element ends up holding nothing but its tag, so an error seen inside it now lies inside
    // the parent.
    if (u.marks & kMarkErrorInside) {
        u.marks &= ~kMarkErrorInside;
        r[static_cast<size_t>(u.parent)].marks |= kMarkErrorInside;
    }
    if (u.firstChild == 0) return;
    const int32_t first = u.firstChild;
    // Read before the links change, since the first child's previous is about to become an
    // ordinary sibling link.
    const int32_t last = r[static_cast<size_t>(first)].previous;
    for (int32_t c = first; c != 0; c = r[static_cast<size_t>(c)].next) r[static_cast<size_t>(c)].parent = u.parent;
    u.next = first;
    r[static_cast<size_t>(first)].previous = open.record;
    r[static_cast<size_t>(first)].marks &= ~kMarkFirstChild;
    // The parent's first child carries the number of the last child. It may be this very element,
    // whose previous then names the last of the children moved up.
    const int32_t parentFirst = r[static_cast<size_t>(u.parent)].firstChild;
    r[static_cast<size_t>(parentFirst)].previous = last;
    u.firstChild = 0;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool endsName(char c) { return isBlank(c) || c == '/' || c == '>'; }
bool startsName(char c) {
    // Through unsigned, so that bytes above 0x7F compare as large values even where char is
    // signed; they all count as name starts, as does "{".
    const auto u = static_cast<unsigned char>(c);
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || u >= 0x7B;
}

constexpr int32_t kOpen = -1;  // the text ended inside the construct

// The first ">" from i outside quotes (either kind); kOpen at the end of the text.
int32_t quotedGreater(std::string_view t, int32_t i) {
    char quote = 0;
    for (; i < static_cast<int32_t>(t.size()); ++i) {
        const char c = t[static_cast<size_t>(i)];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    return kOpen;
}

// The first ">" from i right after tail (whose bytes may lie before i).
int32_t markerGreater(std::string_view t, int32_t i, std::string_view tail) {
    for (; i < static_cast<int32_t>(t.size()); ++i) {
        if (t[static_cast<size_t>(i)] == '>' &&
            t.substr(static_cast<size_t>(i) - tail.size(), tail.size()) == tail) {
            return i;
        }
    }
    return kOpen;
}

// An error node from i: to the next ">" outside quotes, or just before the next "<".
int32_t errorLast(std::string_view t, int32_t i) {
    char quote = 0;
    for (; i < static_cast<int32_t>(t.size()); ++i) {
        const char c = t[static_cast<size_t>(i)];
        // Tested before the quotes, so a "<" ends the error node even inside a quoted value and
        // the next node can start there.
        if (c == '<') return i - 1;
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    return kOpen;
}

int32_t doctypeLast(std::string_view t, int32_t i);

// A construct nested in a document type declaration, from its "<" at i.
int32_t nestedLast(std::string_view t, int32_t i) {
    // Past the end this gives a zero byte, which the text could also contain; the length tests
    // below tell the two apart.
    const auto at = [&t](int32_t k) { return k < static_cast<int32_t>(t.size()) ? t[static_cast<size_t>(k)] : '\0'; };
    if (i + 1 >= static_cast<int32_t>(t.size())) return kOpen;
    const char c1 = at(i + 1);
    if (c1 == '?') return markerGreater(t, i + 2, "?");
    // Quotes mean nothing in an end tag, so the first ">" ends it.
    if (c1 == '/') {
        const auto gt = t.find('>', static_cast<size_t>(i) + 2);
        return gt == std::string_view::npos ? kOpen : static_cast<int32_t>(gt);
    }
    if (startsName(c1)) {
        int32_t j = i + 2;
        while (j < static_cast<int32_t>(t.size()) && !endsName(at(j))) ++j;
        return quotedGreater(t, j);
    }
    if (c1 == '!' && i + 2 < static_cast<int32_t>(t.size())) {
        const char c2 = at(i + 2);
        const bool more = i + 3 < static_cast<int32_t>(t.size());
        if (c2 == '-' && more && at(i + 3) == '-') return markerGreater(t, i + 4, "--");
        if (c2 == '[' && more && at(i + 3) == 'C') return markerGreater(t, i + 4, "]]");
        if (c2 == 'D') return doctypeLast(t, i + 3);
        if (c2 == 'E' || c2 == 'A' || c2 == 'N') return quotedGreater(t, i + 3);
        // A malformed construct inside the declaration is stepped over and gives no error of its
        // own.
        return errorLast(t, i + 2);
    }
    return errorLast(t, i + 1);
}

// A document type declaration from i (after "<!D"): to the first ">" that closes no nested construct.
// Recursive here, as the rule reads; the fuzz inputs are short.
int32_t doctypeLast(std::string_view t, int32_t i) {
    for (; i < static_cast<int32_t>(t.size()); ++i) {
        const char c = t[static_cast<size_t>(i)];
        // Quotes directly inside the declaration are not followed, so a ">" between them ends it
        // too. In <!DOCTYPE a [<!ELEMENT b (c)>]> the first ">" belongs to the nested construct
        // and the second ends the declaration.
        if (c == '>') return i;
        if (c == '<') {
            const int32_t last = nestedLast(t, i);
            if (last == kOpen) return kOpen;
            // The result is never before the "<" itself, so with the loop's increment each round
            // moves on.
            i = last;
        }
    }
    return kOpen;
}

}  // namespace

ReferenceNode referenceReadNode(std::string_view t, int32_t next) {
    ReferenceNode node;
    const auto size = static_cast<int32_t>(t.size());
    const auto at = [&t, size](int32_t k) { return k < size ? t[static_cast<size_t>(k)] : '\0'; };
    if (next >= size) {
        node.kind = kNodeEndOfText;
        return node;
    }
    if (at(next) != '<') {
        bool blank = true;
        int32_t i = next;
        // Text runs up to the next "<" or through the next ">", whichever comes first: "ab>cd"
        // gives "ab>" and then "cd". A ">" is not blank, so a node that ends with one is text and
        // not whitespace.
        for (; i < size && at(i) != '<'; ++i) {
            if (!isBlank(at(i))) blank = false;
            if (at(i) == '>') {
                ++i;
                break;
            }
        }
        node.kind = blank ? kNodeWhitespace : kNodeText;
        node.length = i - next;
        return node;
    }
    int32_t kind = kNodeError;
    int32_t last = kOpen;
    std::string incorrect;
    const char c1 = at(next + 1);
    // A "<" as the last byte has nothing to be classified by and becomes an unterminated tag.
    if (next + 1 >= size) {
        last = kOpen;
    } else if (startsName(c1)) {
        kind = kNodeStartTag;
        int32_t nameEnd = next + 1;
        while (nameEnd < size && !endsName(at(nameEnd))) ++nameEnd;
        node.text = std::string(t.substr(static_cast<size_t>(next) + 1, static_cast<size_t>(nameEnd - next - 1)));
        last = quotedGreater(t, nameEnd);
        // The slash counts only right after the name, a blank or a quote. So <a/> and <a b="c"/>
        // are empty elements, while in <a b=c/> it belongs to the value and the element stays
        // open.
        if (last != kOpen && at(last - 1) == '/') {
            const char before = at(last - 2);
            node.emptyElement = last - 1 == nameEnd || isBlank(before) || before == '"' || before == '\'';
        }
    } else if (c1 == '/') {
        kind = kNodeEndTag;
        int32_t nameEnd = next + 2;
        while (nameEnd < size && !endsName(at(nameEnd))) ++nameEnd;
        // Set even when the name is empty, which puts nameLast one before nameFirst.
        node.nameFirst = next + 2;
        node.nameLast = nameEnd - 1;
        const auto gt = t.find('>', static_cast<size_t>(next) + 2);
        last = gt == std::string_view::npos ? kOpen : static_cast<int32_t>(gt);
    } else if (c1 == '?') {
        kind = kNodeProcessingInstruction;
        last = markerGreater(t, next + 2, "?");
    } else if (c1 == '!') {
        const char c2 = at(next + 2);
        const char c3 = at(next + 3);
        if (next + 2 < size && c2 == '-' && next + 3 < size && c3 == '-') {
            kind = kNodeComment;
            last = markerGreater(t, next + 4, "--");
        } else if (next + 2 < size && c2 == '-') {
            incorrect = "comment tag";
            last = errorLast(t, next + 3);
        } else if (next + 2 < size && c2 == '[' && next + 3 < size && c3 == 'C') {
            kind = kNodeCData;
            last = markerGreater(t, next + 4, "]]");
        } else if (next + 2 < size && c2 == '[') {
            incorrect = "tag";
            last = errorLast(t, next + 3);
        } else if (next + 2 < size && c2 == 'D') {
            kind = kNodeDeclaration;
            last = doctypeLast(t, next + 3);
        } else if (next + 2 < size && (c2 == 'E' || c2 == 'A' || c2 == 'N')) {
            kind = kNodeDeclaration;
            last = quotedGreater(t, next + 3);
        } else {
            incorrect = "! tag";
            last = errorLast(t, next + 2);
        }
    } else {
        incorrect = "tag name character";
        last = errorLast(t, next + 1);
    }
    const std::string offset = std::to_string(next);
    // The missing end is reported in preference to an incorrect opening. The node then takes the
    // rest of the text, so the next read gives the end of the text.
    if (last == kOpen) {
        const char *what = "tag";
        if (kind == kNodeStartTag) what = "Element tag";
        if (kind == kNodeEndTag) what = "Element end tag";
        if (kind == kNodeCData) what = "CDATA Section";
        if (kind == kNodeProcessingInstruction) what = "Processing instruction";
        if (kind == kNodeComment) what = "Comment";
        if (kind == kNodeDeclaration) what = "Doctype";
        node.kind = kNodeError;
        node.text = what;
        node.text += " at offset " + offset + " unterminated";
        last = size - 1;
    } else if (!incorrect.empty()) {
        node.kind = kNodeError;
        node.text = "Incorrect " + incorrect + " at offset " + offset;
    } else {
        node.kind = kind;
    }
    // last is inclusive: for "<a>" at offset 0 it is 2 and the length is 3.
    node.length = last - next + 1;
    return node;
}

ReferenceParse referenceParse(std::string_view text) {
    ReferenceParse out;
    auto &r = out.records;
    // Record 0, the document, exists even for an empty text, so the result has at least one
    // record.
    r.emplace_back();
    if (text.empty()) {
        out.errorText = "Empty document";
        return out;
    }
    ScanPosition position{text.data(), static_cast<int32_t>(text.size()), 0, -1, 0};
    std::vector<Open> stack;
    int32_t cp = 0;
    int32_t first = 0;
    // Keeps the first message; later errors still set marks but do not replace it.
    auto fail = [&out](std::string message) {
        if (out.errorText.empty()) out.errorText = std::move(message);
    };
    TagStackEntry entry;
    for (bool done = false; !done;) {
        switch (readNode(position, entry)) {
            case kNodeStartTag: {
                const auto index = static_cast<int32_t>(r.size());
                // The first element in the text is the root; what follows it on its level is
                // judged at the end.
                if (first == 0) first = index;
                ReferenceRecord element;
                element.parent = cp;
                element.start = entry.start;
                element.startTag = entry.length;
                element.length = entry.length;
                // The depth counts the elements open at this moment and is not corrected if the
                // element later moves up.
                element.depth = std::min(static_cast<int32_t>(stack.size()), kDepthMask);
                ReferenceRecord &parent = r[static_cast<size_t>(cp)];
                // An only child is its own last child, so its previous names itself. Each later
                // child takes that number as its previous sibling and puts its own in its place,
                // which makes appending possible without a walk along the chain.
                if (parent.firstChild == 0) {
                    parent.firstChild = index;
                    element.previous = index;
                    element.marks = kMarkFirstChild;
                } else {
                    const int32_t last = r[static_cast<size_t>(parent.firstChild)].previous;
                    r[static_cast<size_t>(last)].next = index;
                    element.previous = last;
                    r[static_cast<size_t>(parent.firstChild)].previous = index;
                }
                // Adding a record may move the others in memory, so the reference to the parent
                // must not be used from here on.
                r.push_back(element);
                // An empty element is complete already: it never goes on the stack, and the
                // current parent stays as it was.
                if (!entry.emptyElement) {
                    stack.push_back(Open{entry.text, index, entry.length});
                    cp = index;
                }
                break;
            }
            case kNodeEndTag: {
                const std::string endName(text.substr(static_cast<size_t>(position.spanStart),
                                                      static_cast<size_t>(position.spanEnd - position.spanStart + 1)));
                int32_t match = -1;
                // From the innermost outwards, so in nested elements of one name the end tag
                // closes the nearest.
                for (auto i = static_cast<int32_t>(stack.size()) - 1; i >= 0; --i) {
                    if (endNameMatches(endName, stack[static_cast<size_t>(i)].name)) {
                        match = i;
                        break;
                    }
                }
                // An end tag that matches nothing is marked on the document and on the element
                // around it, and the open elements stay open.
                if (match < 0) {
                    r[0].marks |= kMarkDocumentError;
                    r[static_cast<size_t>(cp)].marks |= kMarkErrorInside;
                    fail("No start tag for end tag '" + endName + "' at offset " + std::to_string(entry.start));
                    break;
                }
                ReferenceRecord &m = r[static_cast<size_t>(stack[static_cast<size_t>(match)].record)];
                m.length = entry.start + entry.length - m.start;
                m.endTag = entry.length;
                // Elements opened after the match were not ended. For <a><b></a> the message names
                // the end tag a at offset 7, one past its "<", and the start tag b at offset 3.
                if (static_cast<size_t>(match) + 1 < stack.size()) {
                    r[0].marks |= kMarkDocumentError;
                    fail("End tag '" + endName + "' at offset " + std::to_string(entry.start + 1) +
                         " does not match start tag '" + stack.back().name + "' at offset " +
                         std::to_string(r[static_cast<size_t>(stack.back().record)].start));
                }
                // Innermost first, since the children moved up from one element may have to move
                // again with the next.
                while (stack.size() > static_cast<size_t>(match) + 1) {
                    closeUnended(r, stack.back());
                    stack.pop_back();
                }
                cp = r[static_cast<size_t>(stack.back().record)].parent;
                stack.pop_back();
                break;
            }
            case kNodeError:
                r[0].marks |= kMarkDocumentError;
                r[static_cast<size_t>(cp)].marks |= kMarkErrorInside;
                fail(entry.text);
                break;
            case kNodeEndOfText:
                if (!stack.empty()) {
                    r[0].marks |= kMarkDocumentError;
                    fail("Element '" + stack.back().name + "' at offset " +
                         std::to_string(r[static_cast<size_t>(stack.back().record)].start) + " not ended");
                }
                // With no end tag left to come, the open elements are closed one by one and their
                // children end up on the top level.
                while (!stack.empty()) {
                    closeUnended(r, stack.back());
                    stack.pop_back();
                }
                done = true;
                break;
            default:
                break;
        }
    }
    r[0].length = static_cast<int32_t>(text.size());
    // These two replace an earlier message instead of yielding to it. For <a><b/> the message that
    // a is not ended comes first, but closing a makes b its sibling, so "Root element has sibling"
    // is what remains.
    if (first == 0) {
        out.errorText = "No root element";
    } else if (r[static_cast<size_t>(first)].next != 0) {
        out.errorText = "Root element has sibling";
    }
    // True needs an unmarked document and exactly one element on the top level; text outside the
    // root does not count against it.
    out.verdict = !(r[0].marks & kMarkDocumentError) && first != 0 && r[static_cast<size_t>(first)].next == 0;
    return out;
}

}  // namespace roomlink::fuzzing
