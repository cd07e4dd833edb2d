// The room status codes that the exchange posts, in words: one table for the operator's page and the command line.
#pragma once

#include <string>

namespace roomlink::host {

struct RoomStatusWord {
    const char *code;
    const char *words;
};
// A hotel whose exchange uses other codes changes this table.
extern const RoomStatusWord kRoomStatusWords[];
extern const size_t kRoomStatusWordCount;

// "cleaned (2)", or "status code 7" for a code without words.
std::string roomStatusText(const std::string &code);

}  // namespace roomlink::host
