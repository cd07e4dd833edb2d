// Fault modes: ways in which the simulated exchange misbehaves on purpose, each switched on by one flag.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace roomlink::exchange {

struct Faults {
    // Answer the driver's requests negatively with this code (only `nakCommand` when set).
    std::optional<int32_t> nakCode;
    std::string nakCommand;
    int64_t answerLateMs = 0;
    bool noAnswer = false;
    std::string noAnswerCommand;  // empty: every request
    bool foreignSequence = false;
    int64_t dropAfter = 0;        // close the connection on the Nth message received, 0: never
    bool noise = false;
    bool splitBytes = false;
    int32_t flood = 0;            // unsolicited messages sent before each acknowledgement

    // Whether a fault aimed at the requests (all, or the one named) hits this command. The log-in is hit
    // only when named, so that a faulty exchange still lets the driver in.
    static bool aims(std::string_view target, std::string_view command);
    bool refuses(std::string_view command) const { return nakCode && aims(nakCommand, command); }
    bool ignores(std::string_view command) const { return noAnswer && aims(noAnswerCommand, command); }
    bool any() const;
    std::string describe() const;  // e.g. "nak 5 for VIPGuestCheckIn, split bytes"
};

}  // namespace roomlink::exchange
