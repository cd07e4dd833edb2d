// The command line of roomlink-exchange.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "faults.h"
#include "server.h"

namespace roomlink::exchange {

struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 5010;
    std::string portFile;
    std::string configFile;
    std::string scenarioFile;
    std::string journalPath;  // "-": stdout
    bool exitAfterScenario = false;
    double clockSpeed = 1;
    std::optional<CivilTime> clockStart;
    std::string wakeUpAnswer = "ANSWERED";
    std::map<std::string, RoomAnswers> roomAnswers;  // rooms whose first wake-up calls go otherwise
    int64_t clockOffsetMinutes = 0;
    bool summerTime = false;  // the simulated clock runs this far ahead (behind: negative) of the local time
    double graceS = 15;
    LoadPlan load;
    Faults faults;
    bool help = false;
    bool version = false;
};

// False with a message naming the option when the command line is wrong.
bool parseOptions(const std::vector<std::string> &args, Options &out, std::string &error);

const char *usageText();

}  // namespace roomlink::exchange
