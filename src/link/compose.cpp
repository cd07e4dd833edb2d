#include "link/compose.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <initializer_list>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/digits.h"
#include "base/time_seam.h"

namespace roomlink {

int32_t sequenceCounter = 0;

int32_t nextSequenceNumber() {
    int32_t result = sequenceCounter;
    ++sequenceCounter;
    if (sequenceCounter > 16380) sequenceCounter = 0;
    return result;
}

namespace {

// Croatian letters of Windows-1250 and their ASCII forms. Each letter maps to one replacement, so applying
// the replacements one after the other equals a single pass over the value.
const char *asciiForm(unsigned char c) {
    switch (c) {
        case 0x9A: return "s";
        case 0x8A: return "S";
        case 0xF0: return "dj";
        case 0xD0: return "Dj";
        case 0xC8: return "C";
        case 0xE8: return "c";
        case 0xC6: return "C";
        case 0xE6: return "c";
        case 0x8E: return "Z";
        case 0x9E: return "z";
        default: return nullptr;
    }
}

// How a value is written: by its type's name, compared without regard to case.
enum class Kind : uint8_t { kString, kNumerical, kOther };

// The bytes of a text of at most eight bytes in one word, each with its 0x20 bit set: for letters that bit is
// the one difference between the cases, and no byte but the letter's two forms has the letter's bits with it
// set, so two words compare equal when the texts are the same letters in any case.
constexpr uint64_t foldMask(size_t size) {
    std::array<unsigned char, 8> mask{};
    for (size_t i = 0; i < size && i < mask.size(); ++i) mask[i] = 0x20;
    return std::bit_cast<uint64_t>(mask);
}

uint64_t foldedWord(const char *text, size_t size) {
    uint64_t word = 0;
    std::memcpy(&word, text, size);
    return word | foldMask(size);
}

template <size_t N>
constexpr uint64_t foldedWord(const char (&lower)[N]) {
    std::array<char, 8> bytes{};
    for (size_t i = 0; i + 1 < N && i < bytes.size(); ++i) bytes[i] = lower[i];
    return std::bit_cast<uint64_t>(bytes) | foldMask(N - 1);
}

// Every field's type is one of a few short words: compared a word at a time, not a byte at a time.
Kind kindOf(std::string_view type) {
    if (type.size() == 6) {
        if (foldedWord(type.data(), 6) == foldedWord("string")) return Kind::kString;
    } else if (type.size() == 9) {
        if (foldedWord(type.data(), 8) == foldedWord("numerica") && (static_cast<unsigned char>(type[8]) | 0x20) == 'l')
            return Kind::kNumerical;
    }
    return Kind::kOther;
}

// A markup character, which a value carries as a reference.
constexpr bool needsEscape(unsigned char c) { return c == '&' || c == '<' || c == '>' || c == '"' || c == '\''; }

// Per kind, the bytes of a value that are not written as they stand.
struct SpecialBytes {
    bool of[3][256];
};

constexpr SpecialBytes makeSpecialBytes() {
    SpecialBytes t{};
    for (int c = 0; c < 256; ++c) {
        const auto u = static_cast<unsigned char>(c);
        t.of[static_cast<int>(Kind::kString)][c] = needsEscape(u) || u >= 0x80;
        t.of[static_cast<int>(Kind::kNumerical)][c] = needsEscape(u) || u == ',';
        t.of[static_cast<int>(Kind::kOther)][c] = needsEscape(u);
    }
    return t;
}

constexpr SpecialBytes kSpecialBytes = makeSpecialBytes();

// What one byte of a value becomes after the first special one: a Croatian letter's ASCII form (STRING), a
// full stop for a comma (NUMERICAL), a reference for a markup character, else the byte itself.
std::string_view written(Kind kind, const char &c) {
    if (kind == Kind::kString) {
        if (const char *ascii = asciiForm(static_cast<unsigned char>(c))) return ascii;
    }
    if (kind == Kind::kNumerical && c == ',') return ".";
    switch (c) {
        case '&': return "&amp;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '"': return "&quot;";
        case '\'': return "&apos;";
        default: return std::string_view(&c, 1);
    }
}

constexpr std::string_view kOpen = "<VipData Field=\"";
constexpr std::string_view kValue = "\" Value=\"";
constexpr std::string_view kType = "\" Type=\"";
constexpr std::string_view kClose = "\"/>";

// An empty view may have no data at all, which memcpy must not be given. Names, values and types are mostly
// short: up to 16 bytes go as two overlapping fixed-size copies instead of a call.
[[gnu::always_inline]] inline char *put(char *at, std::string_view part) {
    const char *from = part.data();
    const size_t n = part.size();
    if (n >= 8 && n <= 16) {
        uint64_t head, tail;
        std::memcpy(&head, from, 8);
        std::memcpy(&tail, from + n - 8, 8);
        std::memcpy(at, &head, 8);
        std::memcpy(at + n - 8, &tail, 8);
    } else if (n >= 4 && n < 8) {
        uint32_t head, tail;
        std::memcpy(&head, from, 4);
        std::memcpy(&tail, from + n - 4, 4);
        std::memcpy(at, &head, 4);
        std::memcpy(at + n - 4, &tail, 4);
    } else if (n > 0 && n < 4) {
        at[0] = from[0];
        at[n / 2] = from[n / 2];
        at[n - 1] = from[n - 1];
    } else if (n != 0) {
        std::memcpy(at, from, n);
    }
    return at + n;
}

// Writes <VipData Field="name" Value="value" Type="type"/> into what extend(n) gives: the size is known
// before the first byte is written, so each field grows its text once.
template <typename Extend>
void writeField(Extend &&extend, std::string_view name, std::string_view value, std::string_view type) {
    const Kind kind = kindOf(type);
    const bool *special = kSpecialBytes.of[static_cast<int>(kind)];
    size_t plain = 0;
    while (plain < value.size() && !special[static_cast<unsigned char>(value[plain])]) ++plain;
    size_t valueSize = plain;
    for (size_t i = plain; i < value.size(); ++i) valueSize += written(kind, value[i]).size();
    char *at = extend(kOpen.size() + name.size() + kValue.size() + valueSize + kType.size() + type.size() +
                      kClose.size());
    at = put(at, kOpen);
    at = put(at, name);
    at = put(at, kValue);
    at = put(at, value.substr(0, plain));
    for (size_t i = plain; i < value.size(); ++i) at = put(at, written(kind, value[i]));
    at = put(at, kType);
    at = put(at, type);
    put(at, kClose);
}

// "<VipMsg Command="command" Sequence="n">" into out, which has room for it; its length.
size_t writeEnvelope(char *out, std::string_view command, std::string_view number) {
    char *at = out;
    for (std::string_view part : {std::string_view("<VipMsg Command=\""), command, std::string_view("\" Sequence=\""),
                                  number, std::string_view("\">")}) {
        at = put(at, part);
    }
    return static_cast<size_t>(at - out);
}

constexpr size_t kEnvelopeFixed = 17 + 12 + 2;

// The Date and Time fields from one reading of the local clock, and the envelope's close.
template <typename Extend>
void writeTrailer(Extend &&extend) {
    const LocalTime now = localNow();
    char date[32];
    char time[32];
    size_t dateSize = formatPadded(date, sizeof date, now.year, 4);
    dateSize += formatPadded(date + dateSize, sizeof date - dateSize, now.month, 2);
    dateSize += formatPadded(date + dateSize, sizeof date - dateSize, now.day, 2);
    size_t timeSize = formatPadded(time, sizeof time, now.hour, 2);
    timeSize += formatPadded(time + timeSize, sizeof time - timeSize, now.minute, 2);
    timeSize += formatPadded(time + timeSize, sizeof time - timeSize, now.second, 2);
    writeField(extend, "Date", std::string_view(date, dateSize), "String");
    writeField(extend, "Time", std::string_view(time, timeSize), "String");
    put(extend(9), "</VipMsg>");
}

// Grows a std::string by n bytes and gives where they start.
struct StringExtend {
    std::string &out;
    char *operator()(size_t n) const {
        const size_t at = out.size();
        out.resize(at + n);
        return out.data() + at;
    }
};

}  // namespace

void appendField(std::string &out, std::string_view name, std::string_view value, std::string_view type) {
    writeField(StringExtend{out}, name, value, type);
}

std::string composeField(std::string_view name, std::string_view value, std::string_view type) {
    std::string out;
    out.reserve(40 + name.size() + value.size() + type.size());
    appendField(out, name, value, type);
    return out;
}

namespace {
// The blocks of the run in progress, when one is open.
ComposeBlocks *runBlocks = nullptr;
}  // namespace

ComposeBlocks::ComposeBlocks() : previous_(runBlocks) { runBlocks = this; }

ComposeBlocks::~ComposeBlocks() {
    runBlocks = previous_;
    for (char *block : blocks_) delete[] block;
}

int ComposeBlocks::made() const {
    int n = 0;
    for (const char *block : blocks_) n += block != nullptr;
    return n;
}

char *ComposeBlocks::take(int &slot) {
    if (inUse_ == (1u << kBlocks) - 1) return nullptr;
    slot = __builtin_ctz(~inUse_);
    inUse_ |= 1u << slot;
    char *&block = blocks_[slot];
    if (block == nullptr) block = new char[kBlockSize];
    return block;
}

FieldList::FieldList() {
    if (runBlocks != nullptr && (data_ = runBlocks->take(slot_)) != nullptr) {
        blocks_ = runBlocks;
        capacity_ = ComposeBlocks::kBlockSize;
        return;
    }
    own_.reset(new char[ComposeBlocks::kBlockSize]);
    data_ = own_.get();
    capacity_ = ComposeBlocks::kBlockSize;
}

FieldList::~FieldList() {
    if (blocks_ != nullptr) blocks_->give(slot_);
}

void FieldList::append(std::string_view element) {
    put(extend(element.size()), element);
    ++count_;
}

void FieldList::add(std::string_view name, std::string_view value, std::string_view type) {
    writeField([this](size_t n) { return extend(n); }, name, value, type);
    ++count_;
}

void FieldList::grow(size_t n) {
    size_t capacity = capacity_ * 2;
    while (capacity - size_ < n) capacity *= 2;
    std::unique_ptr<char[]> block(new char[capacity]);
    std::memcpy(block.get(), data_, size_);
    own_ = std::move(block);
    data_ = own_.get();
    capacity_ = capacity;
    if (blocks_ != nullptr) {
        // The message has left the run's block: it goes back for the next list.
        blocks_->give(slot_);
        blocks_ = nullptr;
    }
}

// A zero after the text, which its length does not count, as a host that reads the text as a C string
// expects.
void FieldList::terminate() {
    extend(1);
    data_[--size_] = '\0';
}

std::string FieldList::take() {
    std::string out(text());
    size_ = kEnvelopeRoom;
    count_ = 0;
    return out;
}

std::string_view FieldList::composeInPlace(std::string_view command, int32_t sequence) {
    char digits[16];
    const auto converted = std::to_chars(digits, digits + sizeof digits, sequence);
    const std::string_view number(digits, static_cast<size_t>(converted.ptr - digits));
    writeTrailer([this](size_t n) { return extend(n); });
    const size_t envelope = kEnvelopeFixed + command.size() + number.size();
    if (envelope > kEnvelopeRoom) {
        // A command longer than any the protocol has: the fields move along to make the room.
        const size_t more = envelope - kEnvelopeRoom;
        extend(more);
        std::memmove(data_ + envelope, data_ + kEnvelopeRoom, size_ - envelope);
        writeEnvelope(data_, command, number);
        terminate();
        return std::string_view(data_, size_);
    }
    terminate();
    char *start = data_ + kEnvelopeRoom - envelope;
    writeEnvelope(start, command, number);
    return std::string_view(start, size_ - (kEnvelopeRoom - envelope));
}

std::string composeMessage(std::string_view command, int32_t sequence, const FieldList &fields) {
    std::string out;
    char digits[16];
    const auto converted = std::to_chars(digits, digits + sizeof digits, sequence);
    const std::string_view number(digits, static_cast<size_t>(converted.ptr - digits));
    out.reserve(kEnvelopeFixed + command.size() + number.size() + fields.text().size() + 160);
    out.resize(kEnvelopeFixed + command.size() + number.size());
    writeEnvelope(out.data(), command, number);
    out.append(fields.text());
    writeTrailer(StringExtend{out});
    return out;
}

std::string composeMessage(std::string_view command, int32_t sequence, FieldList &&fields) {
    return std::string(fields.composeInPlace(command, sequence));
}

int32_t leadingInteger(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    constexpr int64_t kLimit = static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > kLimit) value = kLimit;  // saturate; more digits cannot bring it back
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<int32_t>::max()) value = std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(value);
}

void canonicalInteger(std::string &text) { text = std::to_string(leadingInteger(text)); }

}  // namespace roomlink
