// Outgoing message text: the VipMsg envelope, VipData fields normalised by type and escaped, the Date and
// Time trailer, and the driver-wide request numbering.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace roomlink {

// Driver-wide request numbering: 0 on load, set to 1 by every log-in.
extern int32_t sequenceCounter;

// Hands out the counter's value and advances it; 16380 is handed out, the number after it is 0.
int32_t nextSequenceNumber();

// The fields of a message being composed, in order. One buffer holds the finished VipData elements, so a
// message costs one growing text however many fields it has.
class FieldList {
public:
    // Appends one finished element, as composeField makes it.
    void append(std::string_view element) { text_.append(element); ++count_; }
    // Composes a field straight into the list.
    void add(std::string_view name, std::string_view value, std::string_view type);
    const std::string &text() const { return text_; }
    // Hands over the finished elements, leaving the list empty.
    std::string take() {
        count_ = 0;
        return std::move(text_);
    }
    int32_t count() const { return count_; }

private:
    std::string text_;
    int32_t count_ = 0;
};

// Appends <VipData Field="name" Value="value" Type="type"/> to out, the value normalised by its type name
// (STRING: Croatian letters to ASCII; NUMERICAL: commas to full stops) and escaped.
void appendField(std::string &out, std::string_view name, std::string_view value, std::string_view type);
std::string composeField(std::string_view name, std::string_view value, std::string_view type);

// The whole message: envelope, the fields in order, Date and Time from one reading of the local clock.
std::string composeMessage(std::string_view command, int32_t sequence, const FieldList &fields);
// The same, built in the list's own buffer (the envelope moved in before the fields), so the message costs
// no text of its own.
std::string composeMessage(std::string_view command, int32_t sequence, FieldList &&fields);

// Rewrites the text as the decimal form of the integer it begins with (leading blanks, one sign, digits;
// 0 when it begins with no number). A number beyond 32 bits saturates at INT32_MIN or INT32_MAX.
void canonicalInteger(std::string &text);

// The leading integer of a text by the same reading, saturated to 32 bits.
int32_t leadingInteger(std::string_view text);

}  // namespace roomlink
