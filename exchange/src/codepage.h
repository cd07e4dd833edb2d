// Windows-1250 (the link's code page) to UTF-8 and back, for the console, the journal and scenario files.
#pragma once

#include <string>
#include <string_view>

namespace roomlink::exchange {

// Every byte maps to one character; the five bytes the code page leaves undefined become U+FFFD.
std::string cp1250ToUtf8(std::string_view text);

// False when the text is not UTF-8 or holds a character that Windows-1250 cannot carry; error names it.
bool utf8ToCp1250(std::string_view text, std::string &out, std::string &error);

}  // namespace roomlink::exchange
