/*
 * Turns received XML text into a Message and a Message back into text, and builds the two
 * acknowledgements. Names of commands and fields compare without regard to letter case in both
 * directions of use. Parsing keeps every field in order, duplicates included, and leaves it to the
 * lookup to choose between them.
 */
#include "message.h"

#include "link/compose.h"
#include "link/text_compare.h"
#include "xml/xml_document.h"

namespace roomlink::exchange {

bool sameCommand(std::string_view a, std::string_view b) { return equalsIgnoringCase(a, b); }

const Field *Message::find(std::string_view name) const {
    // Searching from the back makes the last of several equal names win. The pointer refers into
    // fields, so adding a field may invalidate it.
    for (auto it = fields.rbegin(); it != fields.rend(); ++it)
        if (equalsIgnoringCase(it->name, name)) return &*it;
    return nullptr;
}

std::string Message::value(std::string_view name) const {
    const Field *field = find(name);
    return field != nullptr ? field->value : std::string();
}

Message &Message::add(std::string_view name, std::string_view value, std::string_view type) {
    fields.push_back({std::string(name), std::string(value), std::string(type)});
    return *this;
}

bool parseMessage(std::string_view text, Message &out, std::string &error) {
    out = Message{};
    XmlDocument doc;
    setDocument(doc, text);
    if (!findElement(doc, "VipMsg")) {
        error = "no VipMsg element";
        return false;
    }
    out.command = getAttribute(doc, "Command");
    out.sequence = leadingInteger(getAttribute(doc, "Sequence"));
    // Each VipData is entered so that its own attributes are read, then left again so that the
    // search goes on among the children of VipMsg.
    while (findChildElement(doc, "VipData")) {
        intoElement(doc);
        Field field{getAttribute(doc, "Field"), getAttribute(doc, "Value"), getAttribute(doc, "Type")};
        outOfElement(doc);
        out.fields.push_back(std::move(field));
    }
    return true;
}

std::string composeText(const Message &message) {
    FieldList list;
    std::string value;
    for (const Field &field : message.fields) {
        // The frame characters are replaced in a copy, so the caller's message keeps its original
        // value.
        value = field.value;
        for (char &c : value)
            if (c == '\x02' || c == '\x03') c = '?';
        list.add(field.name, value, field.type);
    }
    return composeMessage(message.command, message.sequence, list);
}

Message positiveAck(int32_t sequence) {
    Message ack{"VIPAcknowledgement", sequence, {}};
    ack.add("Success", "TRUE", "Boolean").add("ErrorCode", "0", "Numerical").add("ErrorMsg", "OK", "String");
    return ack;
}

Message negativeAck(int32_t sequence, int32_t errorCode, std::string_view errorText) {
    Message ack{"VIPAcknowledgement", sequence, {}};
    ack.add("Success", "FALSE", "Boolean")
        .add("ErrorCode", std::to_string(errorCode), "Numerical")
        .add("ErrorMsg", errorText, "String");
    return ack;
}

}  // namespace roomlink::exchange
