// Reads the simulator's journal back: one flat JSON object a line, whose "fields" holds strings.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace roomlink::exchange::testing {

struct JournalEntry {
    int64_t tMs = 0;
    std::string dir, command, error, again;
    int32_t sequence = 0;
    std::map<std::string, std::string> fields;
    bool parsed = false;
};

std::vector<JournalEntry> readJournal(const std::string &text);
std::string readFile(const std::string &path);

}  // namespace roomlink::exchange::testing
