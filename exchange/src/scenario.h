// Scenario files: timed actions of the exchange, one a line.
//   @10s charge 101 0123456789 3725 14.70     10 s after the first log-in
//   +2s  bill 101 1733                        2 s after the action before
//   after-login +1s poll                      the same as @1s
// Texts are UTF-8 in the file and Windows-1250 in the actions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace roomlink::exchange {

enum class Verb {
    kCharge,        // ROOM DIGITS DURATION COST [CALLTYPE]
    kWakeUpReport,  // ROOM ANSWERED|NOANSWER|BUSY
    kWakeUpSet,     // ROOM YYYYMMDD HHMMSS, or ROOM +DURATION on the simulated clock
    kWakeUpClear,   // ROOM
    kRoomStatus,    // ROOM CODE
    kBill,          // ROOM GUESTNUMBER
    kLocate,        // GUESTNUMBER
    kResync,
    kPoll,
    kEmailCharge,   // ROOM
    kUnknown,       // COMMAND
    kWaitIdle,      // [TIMEOUT]
    kDrop,
    kSay,           // TEXT
    kQuit,
};

struct ScenarioAction {
    int line = 0;
    bool relative = false;  // '+': after the action before; '@': after the first log-in
    int64_t offsetMs = 0;
    Verb verb = Verb::kPoll;
    std::vector<std::string> args;  // Windows-1250, checked and normalised (a cost always has two decimals)
};

// "2s", "1.5s", "500ms", "3m", "1h"; false when the text is none of these.
bool parseDuration(std::string_view text, int64_t &ms);

// Splits a line into words: blanks separate, double quotes group (\" and \\ inside), '#' outside a word
// starts a comment.
bool splitWords(std::string_view line, std::vector<std::string> &words, std::string &error);

// The whole file. On failure error reads "line N: ...".
bool parseScenario(std::string_view text, std::vector<ScenarioAction> &actions, std::string &error);

const char *verbName(Verb verb);

}  // namespace roomlink::exchange
