// The parse: one pass of the node scanner over the text, building the element index; errors are kept as the
// first error text and as marks, and the pass always runs to the end.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "xml/byte_search.h"
#include "xml/open_name_filter.h"
#include "xml/xml_internal.h"

namespace roomlink {

using namespace xml;

namespace {

// Turns the document's text into records linked by index, with record 0 standing for the document
// itself. The entry points cut the text at a zero byte or the length limit, then parseDocument
// resets the shared state and parseElements reads node after node, keeping the open elements on a
// stack. A start tag appends a record, an end tag completes one, and closeNeverEnded flattens what
// stayed open. Records hold offsets into the text, so changing the text calls for a new parse.
constexpr int32_t kInitialTagStack = 6;
constexpr int32_t kMaxEndTagLength = 0x3FF;
// Beyond this many open elements, end tags are screened by name before the stack is walked.
constexpr int32_t kFilterDepth = 64;

// Lengths beyond the record's bit fields are stored as the largest value the field holds; the element's own
// length and every link stay exact, and nothing reads a tag through these fields.
int32_t startTagField(int32_t length) { return std::min(length, kStartTagLengthMask); }
// Clamping comes before the shift so that a long tag can't spill out of its ten bits: 1500 is
// stored as 1023. The shift is done unsigned to avoid signed overflow.
int32_t endTagField(int32_t length) {
    return static_cast<int32_t>(static_cast<uint32_t>(std::min(length, kMaxEndTagLength)) << kEndTagLengthShift);
}
int32_t depthField(int32_t depth) { return std::min(depth, kDepthMask); }

// The view points into doc.text, so it is good only while that text stays unchanged.
std::string_view entryName(const XmlDocument &doc, const TagStackEntry &entry) {
    return {doc.text.data() + entry.nameStart, static_cast<size_t>(entry.nameLength)};
}

bool endTagMatches(const char *text, const TagStackEntry &open, int32_t endStart, int32_t endLength) {
    return nameMatches(text + endStart, endLength, text + open.nameStart, static_cast<size_t>(open.nameLength));
}

// Closes the open elements of stack entries first to count - 1 as never ended, as if one after the other from
// the innermost: each one's children follow it as siblings under its parent, so that in the end all of them
// are children of the parent of the outermost one, in order. Every child is re-linked once, which keeps the
// close of a deep chain linear. An error-inside mark on any of them ends on that parent.
void closeNeverEnded(XmlDocument &doc, int32_t first, int32_t count) {
    // Needs first < count. Example: r holds a, a holds b, b holds the finished c, and r ends while
    // a and b are open. The pass over a links b after it, the pass over b links c after it, and r
    // ends up with the children a, b, c.
    const auto &stack = doc.tagStack;
    const int32_t target = record(doc, stack[static_cast<size_t>(first)].record).parent;
    bool errorInside = false;
    int32_t lastChild = 0;
    for (int32_t i = first; i < count; ++i) {
        const TagStackEntry &entry = stack[static_cast<size_t>(i)];
        const int32_t r = entry.record;
        ElementRecord &element = record(doc, r);
        if (element.depthAndMarks & kMarkErrorInside) {
            errorInside = true;
            element.depthAndMarks &= ~kMarkErrorInside;
        }
        element.depthAndMarks |= kMarkNeverEnded;
        element.tagLengths &= kStartTagLengthMask;
        element.length = entry.length;
        // Stands as the last child when this element has no children; otherwise the end of its
        // child list replaces it below.
        lastChild = r;
        const int32_t firstChild = element.firstChild;
        if (firstChild == 0) continue;  // only the innermost can be childless
        ElementRecord &head = record(doc, firstChild);
        // A first child's previousSibling names the last child of the list. It is read here before
        // the next line turns it into an ordinary back link.
        lastChild = head.previousSibling;
        head.previousSibling = r;
        head.depthAndMarks &= ~kMarkFirstChild;
        // An open element is the last child of its parent, so its nextSibling is still 0 and no
        // link is lost.
        element.nextSibling = firstChild;
        element.firstChild = 0;
        for (int32_t c = firstChild; c != 0; c = record(doc, c).nextSibling) record(doc, c).parent = target;
    }
    ElementRecord &parent = record(doc, target);
    // Restores the rule that the first child points back to the last one, which the next append
    // under this parent relies on.
    record(doc, parent.firstChild).previousSibling = lastChild;
    if (errorInside) parent.depthAndMarks |= kMarkErrorInside;
}

void markDocumentError(XmlDocument &doc) { record(doc, 0).depthAndMarks |= kMarkDocumentError; }

// With no element open, r is the parent the parse started from, so the mark can land on record 0.
void markErrorInside(XmlDocument &doc, int32_t r) { record(doc, r).depthAndMarks |= kMarkErrorInside; }

}  // namespace

bool setDocument(XmlDocument &doc, std::string_view text) {
    const void *zero = text.empty() ? nullptr : std::memchr(text.data(), '\0', text.size());
    size_t length = zero ? static_cast<size_t>(static_cast<const char *>(zero) - text.data()) : text.size();
    length = std::min(length, static_cast<size_t>(kMaxDocumentLength));
    // A long text is copied in slices that the C library copies with vector moves: one call for it takes the
    // string move instruction, which on some processors runs twenty times slower when the two blocks start a
    // few bytes apart within their pages (which the heap's placement decides). Slices stay below 2 KiB, the
    // least size at which any of its copies takes that instruction.
    constexpr size_t kSlice = 2016;
    if (length == 0) {
        doc.text.clear();
    } else if (length <= kSlice) {
        doc.text.assign(text.data(), length);
    } else {
        doc.text.clear();
        doc.text.reserve(length);
        for (size_t at = 0; at < length; at += kSlice) doc.text.append(text.data() + at, std::min(kSlice, length - at));
    }
    doc.errorText.clear();
    return parseDocument(doc);
}

// Parses text the caller has already placed in doc.text, without copying it. The text is cut in
// place: five bytes with a zero at offset 2 shrink to two.
bool parseOwnText(XmlDocument &doc) {
    const void *zero = doc.text.empty() ? nullptr : std::memchr(doc.text.data(), '\0', doc.text.size());
    size_t length = zero ? static_cast<size_t>(static_cast<const char *>(zero) - doc.text.data()) : doc.text.size();
    doc.text.resize(std::min(length, static_cast<size_t>(kMaxDocumentLength)));
    doc.errorText.clear();
    return parseDocument(doc);
}

// A null pointer counts as empty text and gives false with "Empty document". strnlen stops looking
// for the terminator at the length limit.
bool setDocument(XmlDocument &doc, const char *text) {
    if (!text) return setDocument(doc, std::string_view());
    return setDocument(doc, std::string_view(text, strnlen(text, static_cast<size_t>(kMaxDocumentLength))));
}

bool isWellFormed(const XmlDocument &doc) {
    // Without an index there is no record 0 to read, so a document that was never parsed is not
    // well formed.
    if (doc.index.capacity == 0) return false;
    const ElementRecord &document = record(doc, 0);
    if (document.depthAndMarks & kMarkDocumentError) return false;
    // Exactly one top-level element is required: a first child that has no sibling.
    return document.firstChild != 0 && record(doc, document.firstChild).nextSibling == 0;
}

bool parseDocument(XmlDocument &doc) {
    doc.parent = doc.current = doc.child = 0;
    // Element numbers repeat from parse to parse, so a memo left in place would answer lookups
    // with offsets into the earlier text.
    doc.attributeMemo.element = 0;
    // Elements are numbered from 1, which leaves 0 free to mean "none" in the child and sibling
    // links.
    doc.nextFree = 1;
    const int32_t length = textLength(doc);
    // A first estimate from the text length: 6400 bytes give 108. parseElements grows the index
    // again if the elements outnumber it.
    growElementIndex(doc, length / 64 + 8);
    // Clears marks and links of an earlier parse; an old error mark or first child would otherwise
    // spoil the result.
    record(doc, 0) = ElementRecord{};
    if (length == 0) {
        doc.errorText = "Empty document";
    } else {
        ScanPosition position{doc.text.data(), length, 0, -1, 0};
        const int32_t root = parseElements(doc, 0, position);
        // Fetched only after parseElements, which may grow the index and so invalidate a reference
        // taken earlier.
        ElementRecord &document = record(doc, 0);
        document.length = length;
        if (root == 0) {
            doc.errorText = "No root element";
        } else {
            document.firstChild = root;
            if (record(doc, root).nextSibling != 0) doc.errorText = "Root element has sibling";
        }
    }
    return isWellFormed(doc);
}

int32_t parseElements(XmlDocument &doc, int32_t parentIndex, ScanPosition &position) {
    doc.errorText.clear();
    position.next = 0;
    auto &stack = doc.tagStack;
    if (stack.size() < static_cast<size_t>(kInitialTagStack)) stack.resize(kInitialTagStack);
    const char *text = position.text;
    int32_t cp = parentIndex;
    int32_t open = 0;
    int32_t firstCreated = 0;
    std::unique_ptr<OpenNameFilter> filter;  // only for deep documents

    const int32_t length = position.length;
    for (;;) {
        // Text and blanks between tags are passed over whole: nothing in them makes a record or an error.
        if (position.next < length && text[position.next] != '<') {
            position.next = findByteFrom(text, position.next, length, '<');
        }
        TagStackEntry &entry = stack[static_cast<size_t>(open)];
        switch (scanNode(position, entry)) {
            case kNodeStartTag: {
                if (doc.nextFree == doc.index.capacity) growElementIndex(doc, 0);
                const int32_t r = doc.nextFree++;
                if (firstCreated == 0) firstCreated = r;
                ElementRecord &element = record(doc, r);
                ElementRecord &parent = record(doc, cp);
                element.parent = cp;
                element.nextSibling = 0;
                element.firstChild = 0;
                int32_t marks = 0;
                if (parent.firstChild == 0) {
                    parent.firstChild = r;
                    element.previousSibling = r;
                    marks = kMarkFirstChild;
                } else {
                    ElementRecord &head = record(doc, parent.firstChild);
                    element.previousSibling = head.previousSibling;
                    record(doc, head.previousSibling).nextSibling = r;
                    head.previousSibling = r;
                }
                element.depthAndMarks = marks | depthField(open);
                element.start = entry.start;
                element.tagLengths = startTagField(entry.length);
                element.length = entry.length;  // final unless the element stays open
                doc.nameEnds[static_cast<size_t>(r)] = entry.plainNameEnd;
                if (entry.emptyElement) break;
                entry.record = r;
                if (filter) filter->add(text, entry.nameStart, entry.nameLength);
                ++open;
                cp = r;
                if (static_cast<size_t>(open) == stack.size()) stack.resize(2 * stack.size() + kInitialTagStack);
                if (open == kFilterDepth && !filter) {
                    filter = std::make_unique<OpenNameFilter>();
                    for (int32_t i = 0; i < open; ++i) {
                        const TagStackEntry &e = stack[static_cast<size_t>(i)];
                        filter->add(text, e.nameStart, e.nameLength);
                    }
                }
                break;
            }

            case kNodeEndTag: {
                const int32_t nameStart = position.spanStart;
                const int32_t nameLength = position.spanEnd - position.spanStart + 1;
                int32_t match = -1;
                // An empty name matches nothing: every element name begins with a byte outside the rule's set.
                if (open > 0 && nameLength > 0 && (!filter || filter->mayMatch(text, nameStart, nameLength))) {
                    for (int32_t i = open - 1; i >= 0; --i) {
                        if (endTagMatches(text, stack[static_cast<size_t>(i)], nameStart, nameLength)) {
                            match = i;
                            break;
                        }
                    }
                }
                const std::string_view endName(text + nameStart, static_cast<size_t>(std::max(nameLength, 0)));
                if (match < 0) {
                    markDocumentError(doc);
                    markErrorInside(doc, cp);
                    if (doc.errorText.empty()) {
                        doc.errorText.assign("No start tag for end tag '")
                            .append(endName)
                            .append("' at offset ")
                            .append(std::to_string(entry.start));
                    }
                    break;
                }
                const int32_t matched = stack[static_cast<size_t>(match)].record;
                ElementRecord &element = record(doc, matched);
                element.length = entry.start + entry.length - element.start;
                element.tagLengths |= endTagField(entry.length);
                if (match + 1 < open) {
                    const TagStackEntry &innermost = stack[static_cast<size_t>(open - 1)];
                    markDocumentError(doc);
                    if (doc.errorText.empty()) {
                        doc.errorText.assign("End tag '")
                            .append(endName)
                            .append("' at offset ")
                            .append(std::to_string(entry.start + 1))
                            .append(" does not match start tag '")
                            .append(entryName(doc, innermost))
                            .append("' at offset ")
                            .append(std::to_string(innermost.start));
                    }
                    closeNeverEnded(doc, match + 1, open);
                }
                if (filter) {
                    for (int32_t i = match; i < open; ++i) {
                        const TagStackEntry &e = stack[static_cast<size_t>(i)];
                        filter->remove(text, e.nameStart, e.nameLength);
                    }
                }
                open = match;
                cp = record(doc, matched).parent;
                break;
            }

            case kNodeError:
                markDocumentError(doc);
                markErrorInside(doc, cp);
                if (doc.errorText.empty()) doc.errorText = entry.text;
                break;

            case kNodeEndOfText:
                if (open > 0) {
                    const TagStackEntry &innermost = stack[static_cast<size_t>(open - 1)];
                    markDocumentError(doc);
                    if (doc.errorText.empty()) {
                        doc.errorText.assign("Element '")
                            .append(entryName(doc, innermost))
                            .append("' at offset ")
                            .append(std::to_string(innermost.start))
                            .append(" not ended");
                    }
                    closeNeverEnded(doc, 0, open);
                }
                return firstCreated;

            default:  // text, whitespace, CDATA, processing instructions, comments, declarations
                break;
        }
    }
}

}  // namespace roomlink
