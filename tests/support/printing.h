// How test parameters print: printable ASCII as it is and every other byte as \xNN, so that the names of
// parameterised tests stay the same from build to build and the output stays valid UTF-8, whatever bytes
// of Windows-1250 or control characters a case holds.
#pragma once

#include <string>
#include <string_view>

namespace roomlink::testing {

inline std::string printable(std::string_view text) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out.push_back(c);
        } else {
            out.append("\\x");
            out.push_back(kDigits[byte >> 4]);
            out.push_back(kDigits[byte & 15]);
        }
    }
    return out + "\"";
}

inline std::string printable(const char *text) { return text != nullptr ? printable(std::string_view(text)) : "(none)"; }

}  // namespace roomlink::testing
