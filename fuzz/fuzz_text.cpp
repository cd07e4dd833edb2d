// Fuzz target of the host's text checks and its Windows-1250 conversion. The first byte picks what the rest is:
// a UTF-8 text for a message field, Windows-1250 bytes from the link, or a number, an amount, a room or a class of
// service as a client types it. The simulator's own converter reads the same texts, and the two must agree.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "codepage.h"
#include "validation.h"

// The simulator's converter, in its own namespace (its header shares the host's file name).
namespace roomlink::exchange {
std::string cp1250ToUtf8(std::string_view text);
bool utf8ToCp1250(std::string_view text, std::string &out, std::string &error);
}  // namespace roomlink::exchange

namespace {

using namespace roomlink::host;

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

// The five bytes that Windows-1250 leaves undefined.
bool undefinedInCodePage(unsigned char c) { return c == 0x81 || c == 0x83 || c == 0x88 || c == 0x90 || c == 0x98; }

size_t codePoints(std::string_view utf8) {
    size_t n = 0;
    for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
    return n;
}

bool allDigits(std::string_view text) { return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos; }

void utf8Text(std::string_view text) {
    Converted to = utf8ToWindows1250(text);
    std::string simulated, error;
    bool carried = roomlink::exchange::utf8ToCp1250(text, simulated, error);
    if (!checkText(text, "text").empty()) return;
    // A text that validates becomes one byte per character, each the character's own or the replacement.
    check(to.text.size() == codePoints(text), "one Windows-1250 byte per character");
    check(carried == (to.replaced == 0), "host and simulator agree on what the code page carries");
    if (to.replaced != 0) return;
    check(simulated == to.text, "host and simulator convert alike");
    Converted back = windows1250ToUtf8(to.text);
    check(back.replaced == 0 && back.text == text, "a text the code page carries converts back to itself");
}

void codePageBytes(std::string_view bytes) {
    Converted utf8 = windows1250ToUtf8(bytes);
    int undefined = 0;
    bool control = false;
    for (unsigned char c : bytes) {
        undefined += undefinedInCodePage(c);
        control |= (c < 0x20 && c != '\t') || c == 0x7F;
    }
    check(utf8.replaced == undefined, "only the undefined bytes are replaced");
    if (!control) check(checkText(utf8.text, "text").empty(), "link text converts to a valid field text");
    if (undefined != 0) return;
    check(roomlink::exchange::cp1250ToUtf8(bytes) == utf8.text, "host and simulator read the code page alike");
    Converted back = utf8ToWindows1250(utf8.text);
    check(back.replaced == 0 && back.text == bytes, "link text converts back to its bytes");
}

void numbers(std::string_view text) {
    for (int64_t low : {0, 1}) {
        int64_t value = -1;
        if (!parseDriverInteger(text, low, "n", value).empty()) continue;
        check(allDigits(text) && value >= low && value <= kMaxDriverInteger, "a driver integer is digits in range");
        std::string_view digits = text.substr(std::min(text.find_first_not_of('0'), text.size()));
        check(std::to_string(value) == (digits.empty() ? "0" : std::string(digits)), "a driver integer is the digits' value");
    }
    double amount = NAN;
    if (parseAmount(text, "amount", amount).empty()) {
        check(std::isfinite(amount) && std::fabs(amount) < 1e12, "an amount is finite and bounded");
        // Cents survive: the amount printed with two decimals reads back as the same value.
        char printed[64];
        std::snprintf(printed, sizeof printed, "%.2f", amount);
        double again = NAN;
        check(parseAmount(printed, "amount", again).empty() && again == amount, "an amount keeps its cents");
    }
    if (checkRoom(text, "room").empty()) check(allDigits(text) && text.size() <= kMaxRoomDigits, "a room is 1 to 10 digits");
    if (checkClassOfService(text, "class").empty())
        check(allDigits(text) && std::strtol(std::string(text).c_str(), nullptr, 10) <= kMaxClassOfService, "a class of service is 0 to 99");
}

// Fields of a guest record or a message, split at zero bytes: the checks refuse or pass, never crash.
void records(std::string_view rest) {
    std::string_view parts[7];
    for (auto &part : parts) {
        size_t zero = rest.find('\0');
        part = rest.substr(0, zero);
        rest = zero == std::string_view::npos ? std::string_view() : rest.substr(zero + 1);
    }
    (void)checkGuestData(parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6]);
    (void)checkTextMessage(parts[0], parts[1], parts[2]);
    (void)checkBillItem(parts[0], parts[1], parts[2]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (data[0] % 4) {
        case 0: utf8Text(rest); break;
        case 1: codePageBytes(rest); break;
        case 2: numbers(rest); break;
        default: records(rest); break;
    }
    return 0;
}
