// Outgoing message text: the VipMsg envelope, VipData fields normalised by type and escaped, the Date and
// Time trailer, and the driver-wide request numbering.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace roomlink {

// Driver-wide request numbering: 0 on load, set to 1 by every log-in.
extern int32_t sequenceCounter;

// Hands out the counter's value and advances it; 16380 is handed out, the number after it is 0.
int32_t nextSequenceNumber();

class FieldList;

// While one lives (the main loop keeps one for its run), field lists compose in blocks kept here for the run
// instead of one of their own: a block is taken when a list is made and given back when it goes, so a run's
// messages cost no allocation, and a nested wait does not carry a message-sized block on the stack.
class ComposeBlocks {
public:
    ComposeBlocks();
    ~ComposeBlocks();
    ComposeBlocks(const ComposeBlocks &) = delete;
    ComposeBlocks &operator=(const ComposeBlocks &) = delete;

    // Lists alive at once: one per open wait (its request's) and the one being composed, with room to spare.
    static constexpr int kBlocks = 24;
    static constexpr size_t kBlockSize = 2048;
    // Blocks made so far (each is made the first time it is needed and kept for the run).
    int made() const;

private:
    friend class FieldList;
    // A free block and its slot; nullptr when every block is taken.
    char *take(int &slot);
    void give(int slot) { inUse_ &= ~(1u << slot); }

    char *blocks_[kBlocks] = {};
    uint32_t inUse_ = 0;
    ComposeBlocks *previous_;
};

// The fields of a message being composed, in order. The finished VipData elements are written into one block
// (the run's, see ComposeBlocks, or the list's own on the heap; a larger one once the message outgrows it),
// after room kept in front for the envelope, so that sending composes the whole message in place: no text of
// its own, and no copy.
class FieldList {
public:
    FieldList();
    ~FieldList();
    FieldList(const FieldList &) = delete;
    FieldList &operator=(const FieldList &) = delete;

    // Appends one finished element, as composeField makes it.
    void append(std::string_view element);
    // Composes a field straight into the list.
    void add(std::string_view name, std::string_view value, std::string_view type);
    // The finished elements.
    std::string_view text() const { return std::string_view(data_ + kEnvelopeRoom, size_ - kEnvelopeRoom); }
    // Hands over the finished elements, leaving the list empty.
    std::string take();
    int32_t count() const { return count_; }

    // Room for n more bytes at the end, returned for writing.
    char *extend(size_t n) {
        if (capacity_ - size_ < n) grow(n);
        char *at = data_ + size_;
        size_ += n;
        return at;
    }

    // The whole message, composed once in the list's own block: the envelope written into the room in front
    // of the fields, the trailer after them, a zero after its end. Valid while the list lives and is not
    // changed.
    std::string_view composeInPlace(std::string_view command, int32_t sequence);

private:
    // Room for the longest envelope any command needs: 43 bytes and the command's name.
    static constexpr size_t kEnvelopeRoom = 96;

    void grow(size_t n);
    void terminate();

    std::unique_ptr<char[]> own_;     // the list's own block, when it has one
    ComposeBlocks *blocks_ = nullptr;  // the run's blocks, while the list holds one of them
    int slot_ = -1;
    char *data_ = nullptr;
    size_t size_ = kEnvelopeRoom;
    size_t capacity_ = 0;
    int32_t count_ = 0;
};

// Appends <VipData Field="name" Value="value" Type="type"/> to out, the value normalised by its type name
// (STRING: Croatian letters to ASCII; NUMERICAL: commas to full stops) and escaped.
void appendField(std::string &out, std::string_view name, std::string_view value, std::string_view type);
std::string composeField(std::string_view name, std::string_view value, std::string_view type);

// The whole message: envelope, the fields in order, Date and Time from one reading of the local clock.
std::string composeMessage(std::string_view command, int32_t sequence, const FieldList &fields);
std::string composeMessage(std::string_view command, int32_t sequence, FieldList &&fields);

// Rewrites the text as the decimal form of the integer it begins with (leading blanks, one sign, digits;
// 0 when it begins with no number). A number beyond 32 bits saturates at INT32_MIN or INT32_MAX.
void canonicalInteger(std::string &text);

// The leading integer of a text by the same reading, saturated to 32 bits.
int32_t leadingInteger(std::string_view text);

}  // namespace roomlink
