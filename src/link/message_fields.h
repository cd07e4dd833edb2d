// The walk every reader of a message makes: the Field and Value of each VipData child, in order.
#pragma once

#include <string>
#include <string_view>

#include "xml/xml_document.h"

namespace roomlink {

// Calls visit(field, value) for each VipData child of the element the cursor is on, after the cursor's child,
// and leaves the cursor where findChildElement, intoElement and outOfElement would have left it. The views
// last for the call of visit. A cursor on no element takes the cursor's own steps, whose search then falls
// back to the document's first level.
template <typename Visit>
void forEachField(XmlDocument &doc, Visit &&visit) {
    std::string field;
    std::string value;
    const int32_t message = doc.current;
    if (message == 0) {
        while (findChildElement(doc, "VipData")) {
            intoElement(doc);
            getAttributeInto(doc, "Field", field);
            getAttributeInto(doc, "Value", value);
            outOfElement(doc);
            visit(std::string_view(field), std::string_view(value));
        }
        return;
    }
    // The element in hand stays a local value instead of a cursor position written and read back per step.
    int32_t last = 0;
    for (int32_t data = childElementNamed(doc, message, doc.child, "VipData"); data != 0;
         data = childElementNamed(doc, message, data, "VipData")) {
        const std::string_view fieldView = attributeView(doc, data, "Field", field);
        const std::string_view valueView = attributeView(doc, data, "Value", value);
        visit(fieldView, valueView);
        last = data;
    }
    if (last != 0) {
        doc.child = last;
        doc.parent = recordAt(doc, message).parent;
    }
}

}  // namespace roomlink
