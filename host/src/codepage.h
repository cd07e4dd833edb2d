// The host speaks UTF-8; the driver speaks Windows-1250. Conversion happens only at the driver boundary.
#pragma once

#include <string>
#include <string_view>

namespace roomlink::host {

// What stands for a character that has no form in the target code page (or a byte that is no character).
inline constexpr char kReplacementCharacter = '?';

struct Converted {
    std::string text;
    int replaced = 0;  // characters that became kReplacementCharacter
};

Converted utf8ToWindows1250(std::string_view utf8);
Converted windows1250ToUtf8(std::string_view windows1250);

}  // namespace roomlink::host
