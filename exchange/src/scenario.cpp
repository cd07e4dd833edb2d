/*
 * Turns scenario text into a list of timed actions, stopping at the first line that breaks a rule.
 * Each line is split into words, then its time is read, its verb is looked up in a table that also
 * gives the argument counts, and its arguments are converted to Windows-1250 before their content
 * is checked. Only then does the action join the list, so later code can index arguments without
 * testing them again. Nothing is kept between calls: results and error texts travel through
 * reference parameters.
 */
#include "scenario.h"

#include <cmath>
#include <cstdlib>

#include "clock.h"
#include "codepage.h"

namespace roomlink::exchange {
namespace {

// Both bounds are inclusive and count only what follows the verb, not the time or the verb itself.
struct VerbRule {
    const char *name;
    Verb verb;
    size_t minArgs, maxArgs;
    const char *usage;
};

// checkArgs indexes its arguments on the strength of these minimum counts: charge demands four, so
// args[3] exists, while args[4] needs a size test. Lowering a minimum means adding such a test
// there.
constexpr VerbRule kVerbs[] = {
    {"charge", Verb::kCharge, 4, 5, "charge ROOM DIGITS DURATION COST [CALLTYPE]"},
    {"wakeup-report", Verb::kWakeUpReport, 2, 2, "wakeup-report ROOM ANSWERED|NOANSWER|BUSY"},
    {"wakeup-set", Verb::kWakeUpSet, 2, 3, "wakeup-set ROOM YYYYMMDD HHMMSS | wakeup-set ROOM +DURATION"},
    {"wakeup-clear", Verb::kWakeUpClear, 1, 1, "wakeup-clear ROOM"},
    {"room-status", Verb::kRoomStatus, 2, 2, "room-status ROOM CODE"},
    {"bill", Verb::kBill, 2, 2, "bill ROOM GUESTNUMBER"},
    {"locate", Verb::kLocate, 1, 1, "locate GUESTNUMBER"},
    {"resync", Verb::kResync, 0, 0, "resync"},
    {"poll", Verb::kPoll, 0, 0, "poll"},
    {"email-charge", Verb::kEmailCharge, 1, 1, "email-charge ROOM"},
    {"unknown", Verb::kUnknown, 1, 1, "unknown COMMAND"},
    {"wait-idle", Verb::kWaitIdle, 0, 1, "wait-idle [TIMEOUT]"},
    {"drop", Verb::kDrop, 0, 0, "drop"},
    {"say", Verb::kSay, 1, 1, "say TEXT"},
    {"quit", Verb::kQuit, 0, 0, "quit"},
};

bool allDigits(std::string_view text) {
    // Empty text is refused here, so callers such as normaliseCost need no test of their own for a
    // missing number.
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// A cost: digits, optionally a point and one or two decimals; written back with two.
bool normaliseCost(std::string &cost) {
    size_t point = cost.find('.');
    // With no point, find gives npos and substr takes the whole text. So "14" becomes "14.00" and
    // "14.7" becomes "14.70", while "14." and ".50" are refused.
    std::string whole = cost.substr(0, point);
    std::string decimals = point == std::string::npos ? "" : cost.substr(point + 1);
    if (!allDigits(whole) || decimals.size() > 2 || (point != std::string::npos && decimals.empty()) ||
        (!decimals.empty() && !allDigits(decimals)))
        return false;
    while (decimals.size() < 2) decimals.push_back('0');
    // The argument is overwritten only after all checks pass, so the error message can still quote
    // what was typed.
    cost = whole + "." + decimals;
    return true;
}

// What each verb demands of its arguments; empty when they are fine.
std::string checkArgs(Verb verb, std::vector<std::string> &args) {
    switch (verb) {
        case Verb::kCharge:
            // An empty digit string passes this loop untouched; the test for empty values at the
            // end catches it.
            for (char c : args[1])
                if (!((c >= '0' && c <= '9') || c == '*' || c == '#' || c == '+'))
                    return "dialled digits may hold only 0-9, *, # and +: " + args[1];
            if (!allDigits(args[2])) return "duration must be whole seconds: " + args[2];
            if (!normaliseCost(args[3])) return "cost must read like 14.70: " + args[3];
            if (args.size() > 4 && !allDigits(args[4])) return "call type must be a number: " + args[4];
            break;
        case Verb::kWakeUpReport:
            if (args[1] != "ANSWERED" && args[1] != "NOANSWER" && args[1] != "BUSY")
                return "wake-up answer must be ANSWERED, NOANSWER or BUSY: " + args[1];
            break;
        case Verb::kWakeUpSet:
            // Two arguments mean a time from now, three a date and a time. The parsed milliseconds
            // are dropped: the check only proves the text readable, and the action keeps the text.
            if (args.size() == 2) {
                int64_t ms = 0;
                if (args[1].size() < 2 || args[1][0] != '+' || !parseDuration(std::string_view(args[1]).substr(1), ms))
                    return "a wake-up time from now reads like +30m: " + args[1];
            } else if (!parseExchangeDateTime(args[1], args[2]))
                return "wake-up time must be a real YYYYMMDD HHMMSS: " + args[1] + " " + args[2];
            break;
        case Verb::kUnknown:
            for (char c : args[0])
                if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
                    return "a command name holds only letters, digits and _: " + args[0];
            break;
        case Verb::kWaitIdle:
            if (!args.empty()) {
                int64_t ms = 0;
                if (!parseDuration(args[0], ms)) return "wait-idle takes a time such as 30s: " + args[0];
            }
            break;
        default:
            break;
    }
    // A quoted "" arrives as a real but empty argument. Only say may carry one.
    for (const std::string &arg : args)
        if (arg.empty() && verb != Verb::kSay) return "empty value";
    return {};
}

}  // namespace

const char *verbName(Verb verb) {
    for (const VerbRule &rule : kVerbs)
        if (rule.verb == verb) return rule.name;
    return "?";
}

// Reads a number followed directly by a mandatory unit: "1.5s" splits into "1.5" and "s", giving
// 1.5 * 1000 = 1500. A bare "10" fails for want of a unit, and ms is left alone on failure.
bool parseDuration(std::string_view text, int64_t &ms) {
    size_t unit = 0;
    while (unit < text.size() && ((text[unit] >= '0' && text[unit] <= '9') || text[unit] == '.')) ++unit;
    std::string number(text.substr(0, unit));
    std::string_view suffix = text.substr(unit);
    // Finding the same first and last point means there is at most one. ".5s" therefore passes as
    // 500 ms, while "1.2.3s" does not.
    if (number.empty() || number == "." || number.find('.') != number.rfind('.')) return false;
    double scale = suffix == "ms" ? 1 : suffix == "s" ? 1000 : suffix == "m" ? 60000 : suffix == "h" ? 3600000 : -1;
    if (scale < 0) return false;
    double value = std::strtod(number.c_str(), nullptr) * scale;
    // The upper bound keeps the rounded value well inside int64_t, and an infinite result from a
    // very long number fails it too.
    if (!(value >= 0 && value < 1e12)) return false;
    ms = static_cast<int64_t>(std::llround(value));
    return true;
}

bool splitWords(std::string_view line, std::vector<std::string> &words, std::string &error) {
    words.clear();
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        // Reached only where a word would start, so "a#b" stays one word while "a #b" ends after
        // "a".
        if (c == '#') break;
        std::string word;
        if (c == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char d = line[i++];
                if (d == '"') {
                    closed = true;
                    break;
                }
                // A backslash escapes only a quote or another backslash; before anything else it
                // stays in the text as an ordinary character.
                if (d == '\\' && i < line.size() && (line[i] == '"' || line[i] == '\\')) d = line[i++];
                word.push_back(d);
            }
            if (!closed) {
                error = "unclosed quote";
                return false;
            }
            // Without this test, "ab"cd would silently become two words.
            if (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
                error = "a quoted value must end at a blank";
                return false;
            }
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
                if (line[i] == '"') {
                    error = "a quote inside a word";
                    return false;
                }
                word.push_back(line[i++]);
            }
        }
        // An empty pair of quotes also lands here and counts as a word, which is how an empty text
        // reaches an action.
        words.push_back(std::move(word));
    }
    return true;
}

// On failure the list still holds the actions of the lines before the bad one, so callers must go
// by the return value.
bool parseScenario(std::string_view text, std::vector<ScenarioAction> &actions, std::string &error) {
    actions.clear();
    int lineNumber = 0;
    size_t start = 0;
    std::vector<std::string> words;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        // The last line needs no newline; it simply ends where the text does.
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        // Returns false so that each check can report and leave in one statement; the line number
        // is captured by reference and is the current one.
        auto fail = [&](const std::string &why) {
            error = "line " + std::to_string(lineNumber) + ": " + why;
            return false;
        };
        // The cast matters where char is signed: bytes of UTF-8 letters would be negative there
        // and pass for control characters.
        for (char c : line)
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r') return fail("control character");
        std::string splitError;
        if (!splitWords(line, words, splitError)) return fail(splitError);
        // Blank and comment-only lines yield no action but have already been counted, so error
        // messages match the file.
        if (words.empty()) {
            if (end == text.size()) break;
            continue;
        }
        ScenarioAction action;
        action.line = lineNumber;
        // "after-login +1s" spells out what "@1s" means.
        bool afterLogin = words[0] == "after-login";
        if (afterLogin) {
            if (words.size() < 2 || words[1].empty() || words[1][0] != '+')
                return fail("after-login takes a time such as +1s");
            // Dropping the marker leaves "+1s" in front, so both spellings share the code below;
            // afterLogin remembers that this plus sign is not relative to the previous action.
            words.erase(words.begin());
        }
        const std::string &when = words[0];
        if (when.size() < 2 || (when[0] != '@' && when[0] != '+'))
            return fail("a line starts with a time such as @10s or +2s, not \"" + when + "\"");
        action.relative = when[0] == '+' && !afterLogin;
        if (!parseDuration(std::string_view(when).substr(1), action.offsetMs))
            return fail("bad time \"" + when + "\" (use ms, s, m or h, e.g. +1.5s)");
        if (words.size() < 2) return fail("no action after the time");
        const VerbRule *rule = nullptr;
        for (const VerbRule &candidate : kVerbs)
            if (words[1] == candidate.name) rule = &candidate;
        if (rule == nullptr) return fail("unknown action \"" + words[1] + "\"");
        // The time and the verb are taken off: "@10s charge 101 0123456789 3725 14.70" has six
        // words and so four arguments.
        size_t count = words.size() - 2;
        if (count < rule->minArgs || count > rule->maxArgs) return fail(std::string("usage: ") + rule->usage);
        action.verb = rule->verb;
        for (size_t k = 2; k < words.size(); ++k) {
            std::string converted, why;
            if (!utf8ToCp1250(words[k], converted, why)) return fail(why);
            action.args.push_back(std::move(converted));
        }
        std::string why = checkArgs(action.verb, action.args);
        // The message may quote an argument that is already Windows-1250, so it is turned back
        // into UTF-8 like the other errors.
        if (!why.empty()) return fail(cp1250ToUtf8(why));
        actions.push_back(std::move(action));
        if (end == text.size()) break;
    }
    return true;
}

}  // namespace roomlink::exchange
