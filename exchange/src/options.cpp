#include "options.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace roomlink::exchange {
namespace {

bool toInt(const std::string &text, int64_t low, int64_t high, int64_t &out) {
    if (text.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != 0 || value < low || value > high) return false;
    out = value;
    return true;
}

bool toDouble(const std::string &text, double low, double high, double &out) {
    if (text.empty()) return false;
    char *end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (*end != 0 || !std::isfinite(value) || value < low || value > high) return false;
    out = value;
    return true;
}

bool validCommandName(const std::string &name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

}  // namespace

const char *usageText() {
    return "usage: roomlink-exchange [options]\n"
           "  --version                 print the program's version and exit\n"
           "  --listen ADDR:PORT        listen there (default 127.0.0.1:5010; port 0 picks a free one)\n"
           "  --port-file PATH          also write the port number to PATH\n"
           "  --config FILE             user=... and password=... lines (mode 600); else the environment\n"
           "                            ROOMLINK_EXCHANGE_USER and ROOMLINK_EXCHANGE_PASSWORD\n"
           "  --scenario FILE           timed actions, one a line (see docs/exchange.md)\n"
           "  --exit-after-scenario     exit 0 once the scenario has run and the driver has answered\n"
           "  --grace SECONDS           how long to wait for those answers (default 15)\n"
           "  --journal FILE|-          one JSON line per message in either direction\n"
           "  --clock-speed F           the simulated clock runs F times faster (default 1)\n"
           "  --clock-start \"YYYY-MM-DD HH:MM:SS\"  the simulated clock's start (default: now)\n"
           "  --wakeup-answer STATUS    AnswerStatus of wake-up calls: ANSWERED (default), NOANSWER, BUSY\n"
           "  --unanswered ROOM:N       the room answers none of its first N wake-up calls (NOANSWER)\n"
           "  --busy ROOM:N             the room's line is busy for its first N wake-up calls (BUSY)\n"
           "  --clock-offset MINUTES    the exchange's clock runs that far ahead of the local time (negative: slow)\n"
           "  --summer-time             the simulated clock jumps at the changes of summer time of the zone (TZ);\n"
           "                            with --clock-start, the day of a change\n"
           "  --load RATE --load-duration SECONDS --load-kind charge|bill|locate|poll\n"
           "                            generated messages per second for a bounded time\n"
           "faults:\n"
           "  --nak-with CODE[:COMMAND] answer requests negatively with CODE (all, or only COMMAND)\n"
           "  --answer-late MS          hold every answer back MS milliseconds\n"
           "  --no-answer[=COMMAND]     answer no request (or only COMMAND)\n"
           "  --foreign-sequence        answer with a sequence number that is not the request's\n"
           "  --drop-after N            close the connection when its Nth message arrives\n"
           "  --noise                   send noise bytes between frames\n"
           "  --split-bytes             write frames one byte per write\n"
           "  --flood N                 send N unsolicited VIPRoomStatus before each answer\n";
}

bool parseOptions(const std::vector<std::string> &args, Options &out, std::string &error) {
    out = Options{};
    bool rateGiven = false, durationGiven = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::optional<std::string> inlineValue;
        if (arg.rfind("--", 0) == 0) {
            size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                inlineValue = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
            }
        }
        auto value = [&](std::string &v) {
            if (inlineValue) {
                v = *inlineValue;
                return true;
            }
            if (i + 1 >= args.size()) {
                error = arg + " needs a value";
                return false;
            }
            v = args[++i];
            return true;
        };
        auto bad = [&](const std::string &v, const char *what) {
            error = arg + ": " + what + ", not \"" + v + "\"";
            return false;
        };
        auto noValue = [&]() {
            if (!inlineValue) return true;
            error = arg + " takes no value";
            return false;
        };
        std::string v;
        int64_t n = 0;
        if (arg == "--help" || arg == "-h") {
            out.help = true;
        } else if (arg == "--version") {
            if (!noValue()) return false;
            out.version = true;
        } else if (arg == "--listen") {
            if (!value(v)) return false;
            size_t colon = v.rfind(':');
            if (colon == std::string::npos || colon == 0 || !toInt(v.substr(colon + 1), 0, 65535, n))
                return bad(v, "expected ADDR:PORT such as 127.0.0.1:5010");
            out.host = v.substr(0, colon);
            out.port = static_cast<uint16_t>(n);
            in_addr probe{};
            if (inet_pton(AF_INET, out.host.c_str(), &probe) != 1) return bad(v, "expected an IPv4 address such as 127.0.0.1");
        } else if (arg == "--port-file") {
            if (!value(out.portFile)) return false;
        } else if (arg == "--config") {
            if (!value(out.configFile)) return false;
        } else if (arg == "--scenario") {
            if (!value(out.scenarioFile)) return false;
        } else if (arg == "--journal") {
            if (!value(out.journalPath)) return false;
        } else if (arg == "--exit-after-scenario") {
            if (!noValue()) return false;
            out.exitAfterScenario = true;
        } else if (arg == "--grace") {
            if (!value(v)) return false;
            if (!toDouble(v, 0, 3600, out.graceS)) return bad(v, "expected seconds from 0 to 3600");
        } else if (arg == "--clock-speed") {
            if (!value(v)) return false;
            if (!toDouble(v, 0.001, 1e6, out.clockSpeed)) return bad(v, "expected a factor from 0.001 to 1000000");
        } else if (arg == "--clock-start") {
            if (!value(v)) return false;
            out.clockStart = parseCivil(v);
            if (!out.clockStart) return bad(v, "expected \"YYYY-MM-DD HH:MM:SS\"");
        } else if (arg == "--wakeup-answer") {
            if (!value(v)) return false;
            if (v != "ANSWERED" && v != "NOANSWER" && v != "BUSY") return bad(v, "expected ANSWERED, NOANSWER or BUSY");
            out.wakeUpAnswer = v;
        } else if (arg == "--unanswered" || arg == "--busy") {
            if (!value(v)) return false;
            size_t colon = v.rfind(':');
            int64_t n = 0;
            if (colon == std::string::npos || colon == 0 || !toInt(v.substr(colon + 1), 1, 1000, n))
                return bad(v, "expected ROOM:N, the room and how many of its first wake-up calls");
            out.roomAnswers[v.substr(0, colon)] = {n, arg == "--busy" ? "BUSY" : "NOANSWER"};
        } else if (arg == "--summer-time") {
            out.summerTime = true;
        } else if (arg == "--clock-offset") {
            if (!value(v)) return false;
            if (!toInt(v, -100000, 100000, out.clockOffsetMinutes)) return bad(v, "expected minutes, negative for a slow clock");
        } else if (arg == "--load") {
            if (!value(v)) return false;
            if (!toDouble(v, 0.001, 100000, out.load.rate)) return bad(v, "expected messages per second up to 100000");
            rateGiven = true;
        } else if (arg == "--load-duration") {
            if (!value(v)) return false;
            if (!toDouble(v, 0.001, 86400, out.load.durationS)) return bad(v, "expected seconds up to 86400");
            durationGiven = true;
        } else if (arg == "--load-kind") {
            if (!value(v)) return false;
            if (v == "charge") out.load.kind = LoadKind::kCharge;
            else if (v == "bill") out.load.kind = LoadKind::kBill;
            else if (v == "locate") out.load.kind = LoadKind::kLocate;
            else if (v == "poll") out.load.kind = LoadKind::kPoll;
            else return bad(v, "expected charge, bill, locate or poll");
        } else if (arg == "--nak-with") {
            if (!value(v)) return false;
            size_t colon = v.find(':');
            if (!toInt(v.substr(0, colon), -2147483647, 2147483647, n)) return bad(v, "expected CODE or CODE:COMMAND");
            out.faults.nakCode = static_cast<int32_t>(n);
            if (colon != std::string::npos) {
                out.faults.nakCommand = v.substr(colon + 1);
                if (!validCommandName(out.faults.nakCommand)) return bad(v, "expected CODE:COMMAND such as 5:VIPGuestCheckIn");
            }
        } else if (arg == "--answer-late") {
            if (!value(v)) return false;
            if (!toInt(v, 1, 3600000, out.faults.answerLateMs)) return bad(v, "expected milliseconds");
        } else if (arg == "--no-answer") {
            out.faults.noAnswer = true;
            if (inlineValue) {
                out.faults.noAnswerCommand = *inlineValue;
                if (!validCommandName(*inlineValue)) return bad(*inlineValue, "expected a command name");
            }
        } else if (arg == "--foreign-sequence") {
            if (!noValue()) return false;
            out.faults.foreignSequence = true;
        } else if (arg == "--drop-after") {
            if (!value(v)) return false;
            if (!toInt(v, 1, 1000000000, out.faults.dropAfter)) return bad(v, "expected a count of 1 or more");
        } else if (arg == "--noise") {
            if (!noValue()) return false;
            out.faults.noise = true;
        } else if (arg == "--split-bytes") {
            if (!noValue()) return false;
            out.faults.splitBytes = true;
        } else if (arg == "--flood") {
            if (!value(v)) return false;
            if (!toInt(v, 1, 100000, n)) return bad(v, "expected a count of 1 or more");
            out.faults.flood = static_cast<int32_t>(n);
        } else {
            error = "unknown option " + args[i] + " (see --help)";
            return false;
        }
    }
    if (rateGiven != durationGiven) {
        error = "--load and --load-duration go together";
        return false;
    }
    return true;
}

}  // namespace roomlink::exchange
