#include "xml_reference.h"

#include <cstring>

#include "xml/xml_document.h"

namespace roomlink::fuzzing {

namespace {

struct Open {
    std::string name;
    int32_t record;
    int32_t startTag;
};

bool continuesName(char c) { return c == ' ' || c == '=' || c == '/' || c == '[' || c == ']'; }

bool endNameMatches(std::string_view endName, const std::string &openName) {
    if (endName.size() > openName.size() || openName.compare(0, endName.size(), endName) != 0) return false;
    return endName.size() == openName.size() || continuesName(openName[endName.size()]);
}

// One element closed as never ended: its children follow it under its parent, the last of them becoming the
// parent's last child, and an error mark moves to the parent.
void closeUnended(std::vector<ReferenceRecord> &r, const Open &open) {
    ReferenceRecord &u = r[static_cast<size_t>(open.record)];
    u.endTag = 0;
    u.length = open.startTag;
    u.marks |= kMarkNeverEnded;
    if (u.marks & kMarkErrorInside) {
        u.marks &= ~kMarkErrorInside;
        r[static_cast<size_t>(u.parent)].marks |= kMarkErrorInside;
    }
    if (u.firstChild == 0) return;
    const int32_t first = u.firstChild;
    const int32_t last = r[static_cast<size_t>(first)].previous;
    for (int32_t c = first; c != 0; c = r[static_cast<size_t>(c)].next) r[static_cast<size_t>(c)].parent = u.parent;
    u.next = first;
    r[static_cast<size_t>(first)].previous = open.record;
    r[static_cast<size_t>(first)].marks &= ~kMarkFirstChild;
    const int32_t parentFirst = r[static_cast<size_t>(u.parent)].firstChild;
    r[static_cast<size_t>(parentFirst)].previous = last;
    u.firstChild = 0;
}

}  // namespace

ReferenceParse referenceParse(std::string_view text) {
    ReferenceParse out;
    auto &r = out.records;
    r.emplace_back();
    if (text.empty()) {
        out.errorText = "Empty document";
        return out;
    }
    ScanPosition position{text.data(), static_cast<int32_t>(text.size()), 0, -1, 0};
    std::vector<Open> stack;
    int32_t cp = 0;
    int32_t first = 0;
    auto fail = [&out](std::string message) {
        if (out.errorText.empty()) out.errorText = std::move(message);
    };
    TagStackEntry entry;
    for (bool done = false; !done;) {
        switch (readNode(position, entry)) {
            case kNodeStartTag: {
                const auto index = static_cast<int32_t>(r.size());
                if (first == 0) first = index;
                ReferenceRecord element;
                element.parent = cp;
                element.start = entry.start;
                element.startTag = entry.length;
                element.length = entry.length;
                element.depth = std::min(static_cast<int32_t>(stack.size()), kDepthMask);
                ReferenceRecord &parent = r[static_cast<size_t>(cp)];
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
                r.push_back(element);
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
                for (auto i = static_cast<int32_t>(stack.size()) - 1; i >= 0; --i) {
                    if (endNameMatches(endName, stack[static_cast<size_t>(i)].name)) {
                        match = i;
                        break;
                    }
                }
                if (match < 0) {
                    r[0].marks |= kMarkDocumentError;
                    r[static_cast<size_t>(cp)].marks |= kMarkErrorInside;
                    fail("No start tag for end tag '" + endName + "' at offset " + std::to_string(entry.start));
                    break;
                }
                ReferenceRecord &m = r[static_cast<size_t>(stack[static_cast<size_t>(match)].record)];
                m.length = entry.start + entry.length - m.start;
                m.endTag = entry.length;
                if (static_cast<size_t>(match) + 1 < stack.size()) {
                    r[0].marks |= kMarkDocumentError;
                    fail("End tag '" + endName + "' at offset " + std::to_string(entry.start + 1) +
                         " does not match start tag '" + stack.back().name + "' at offset " +
                         std::to_string(r[static_cast<size_t>(stack.back().record)].start));
                }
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
    if (first == 0) {
        out.errorText = "No root element";
    } else if (r[static_cast<size_t>(first)].next != 0) {
        out.errorText = "Root element has sibling";
    }
    out.verdict = !(r[0].marks & kMarkDocumentError) && first != 0 && r[static_cast<size_t>(first)].next == 0;
    return out;
}

}  // namespace roomlink::fuzzing
