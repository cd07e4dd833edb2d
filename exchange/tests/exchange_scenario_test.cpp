// Scenario files: what each line means, and the error (with its line number) for each bad one.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "scenario.h"

namespace roomlink::exchange {
namespace {

// A unit is required and must be one of ms, s, m or h directly after the number. Fractions are
// allowed, so 1.5s is 1500 ms, while a sign, a second point or a blank makes the text invalid.
TEST(ScenarioDurations, Units) {
    struct Case {
        const char *text;
        bool ok;
        int64_t ms;
    } cases[] = {{"2s", true, 2000},  {"1.5s", true, 1500}, {"500ms", true, 500}, {"3m", true, 180000},
                 {"1h", true, 3600000}, {"0s", true, 0},    {"2", false, 0},      {"s", false, 0},
                 {"-1s", false, 0},   {"1.2.3s", false, 0}, {"2 s", false, 0},    {"2sec", false, 0}};
    for (const Case &c : cases) {
        // The start value of -1 appears in no row, so a parser that returns true without writing a
        // result fails even for "0s", where 0 is expected.
        int64_t ms = -1;
        EXPECT_EQ(parseDuration(c.text, ms), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(ms, c.ms) << c.text;
        }
    }
}

// Each row is parsed as a scenario of its own, which is why the line number is 1 throughout. A
// time with + is relative to the action before; @ and after-login both give an offset that is not,
// so "after-login +1.5s" yields 1500 with relative false.
TEST(ScenarioLines, GoodLinesAndWhatTheyMean) {
    struct Case {
        const char *line;
        Verb verb;
        bool relative;
        int64_t offsetMs;
        // Arguments come out normalised: a cost of 14.7 becomes "14.70" and 3 becomes "3.00". A
        // wake-up time such as +30m stays as text, because it can be worked out only when the
        // action runs. Spoken text is expected in Windows-1250, and its literal is split after
        // \xF0 since a hex escape would otherwise take in the letter a that follows.
        std::vector<std::string> args;
    } cases[] = {
        {"@10s charge 101 0123456789 3725 14.7", Verb::kCharge, false, 10000, {"101", "0123456789", "3725", "14.70"}},
        {"+2s charge 101 *99# 0 3 4", Verb::kCharge, true, 2000, {"101", "*99#", "0", "3.00", "4"}},
        {"+0s wakeup-report 204 NOANSWER", Verb::kWakeUpReport, true, 0, {"204", "NOANSWER"}},
        {"@1m wakeup-set 204 20240229 063000", Verb::kWakeUpSet, false, 60000, {"204", "20240229", "063000"}},
        {"+1s wakeup-set 204 +30m", Verb::kWakeUpSet, true, 1000, {"204", "+30m"}},
        {"+1s wakeup-clear 204   # trailing comment", Verb::kWakeUpClear, true, 1000, {"204"}},
        {"+1s room-status 101 2", Verb::kRoomStatus, true, 1000, {"101", "2"}},
        {"+1s bill 204 1733", Verb::kBill, true, 1000, {"204", "1733"}},
        {"+1s locate 1802", Verb::kLocate, true, 1000, {"1802"}},
        {"+1s resync", Verb::kResync, true, 1000, {}},
        {"+1s poll", Verb::kPoll, true, 1000, {}},
        {"+1s email-charge 101", Verb::kEmailCharge, true, 1000, {"101"}},
        {"+1s unknown VIPFoo_2", Verb::kUnknown, true, 1000, {"VIPFoo_2"}},
        {"+1s wait-idle", Verb::kWaitIdle, true, 1000, {}},
        {"+1s wait-idle 5s", Verb::kWaitIdle, true, 1000, {"5s"}},
        {"+1s drop", Verb::kDrop, true, 1000, {}},
        {"+1s say \"Đurđa says \\\"hi\\\" \\\\ bye\"", Verb::kSay, true, 1000, {"\xD0ur\xF0" "a says \"hi\" \\ bye"}},
        {"+1s room-status \"10 1\" 2", Verb::kRoomStatus, true, 1000, {"10 1", "2"}},
        {"@0s quit", Verb::kQuit, false, 0, {}},
        {"after-login +1.5s poll", Verb::kPoll, false, 1500, {}},
    };
    for (const Case &c : cases) {
        std::vector<ScenarioAction> actions;
        std::string error;
        ASSERT_TRUE(parseScenario(c.line, actions, error)) << c.line << ": " << error;
        // The index 0 used below needs exactly one action, so this must stop the test.
        ASSERT_EQ(actions.size(), 1u) << c.line;
        EXPECT_EQ(actions[0].verb, c.verb) << c.line;
        EXPECT_EQ(actions[0].relative, c.relative) << c.line;
        EXPECT_EQ(actions[0].offsetMs, c.offsetMs) << c.line;
        EXPECT_EQ(actions[0].args, c.args) << c.line;
        EXPECT_EQ(actions[0].line, 1);
    }
}

// Dates and times are checked against the calendar and the clock: 29 February is refused for 2023
// but accepted for 2024 in the table of good lines, and 246000 fails on both hour and minute.
TEST(ScenarioLines, BadLinesNameTheLineAndTheFault) {
    struct Case {
        const char *text;
        // This is the beginning of the expected message, not always all of it; "dialled digits may
        // hold only" leaves the rest open. The line number belongs to it, and comments and blank
        // lines count towards that number.
        const char *error;
    } cases[] = {
        {"charge 101 1 1 1", "line 1: a line starts with a time such as @10s or +2s, not \"charge\""},
        {"# ok\n\n+1x poll", "line 3: bad time \"+1x\""},
        {"+1s", "line 1: no action after the time"},
        {"after-login @1s poll", "line 1: after-login takes a time such as +1s"},
        {"+1s dance", "line 1: unknown action \"dance\""},
        {"+1s charge 101 123 60", "line 1: usage: charge ROOM DIGITS DURATION COST [CALLTYPE]"},
        {"+1s poll now", "line 1: usage: poll"},
        {"+1s charge 101 12a 60 1.00", "line 1: dialled digits may hold only"},
        {"+1s charge 101 123 1m 1.00", "line 1: duration must be whole seconds"},
        {"+1s charge 101 123 60 1,50", "line 1: cost must read like 14.70"},
        {"+1s charge 101 123 60 1.505", "line 1: cost must read like 14.70"},
        {"+1s charge 101 123 60 1.", "line 1: cost must read like 14.70"},
        {"+1s wakeup-report 204 MAYBE", "line 1: wake-up answer must be ANSWERED, NOANSWER or BUSY"},
        {"+1s wakeup-set 204 20230229 063000", "line 1: wake-up time must be a real YYYYMMDD HHMMSS"},
        {"+1s wakeup-set 204 20240316 246000", "line 1: wake-up time must be a real YYYYMMDD HHMMSS"},
        {"+1s wakeup-set 204 30m", "line 1: a wake-up time from now reads like +30m"},
        {"+1s unknown VIP-Foo", "line 1: a command name holds only letters, digits and _"},
        {"+1s wait-idle soon", "line 1: wait-idle takes a time such as 30s"},
        {"+1s say \"open", "line 1: unclosed quote"},
        {"+1s say \"a\"b", "line 1: a quoted value must end at a blank"},
        {"+1s room-status 1\"0 2", "line 1: a quote inside a word"},
        {"+1s room-status \"\" 2", "line 1: empty value"},
        {"+1s say \"日本\"", "line 1: character 日 (U+65E5) has no Windows-1250 form"},
        {"+1s say \"\x02\"", "line 1: control character"},
        {"+1s poll\n+1s poll\n+1s bill 101", "line 3: usage: bill ROOM GUESTNUMBER"},
    };
    for (const Case &c : cases) {
        std::vector<ScenarioAction> actions;
        std::string error;
        EXPECT_FALSE(parseScenario(c.text, actions, error)) << c.text;
        // Searching backwards from position 0 can match only at the very start, so this reads as
        // "error begins with c.error".
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << "\n  got: " << error;
    }
}

TEST(ScenarioFile, CommentsBlankLinesAndWindowsLineEndsKeepLineNumbers) {
    std::vector<ScenarioAction> actions;
    std::string error;
    // Windows and plain line ends are mixed on purpose. The poll stands on the third line and the
    // resync on the fifth, so skipped lines must still be counted and a carriage return must not
    // become part of a word.
    ASSERT_TRUE(parseScenario("# header\r\n\r\n@1s poll\r\n   # indented comment\n+2s resync\n", actions, error)) << error;
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0].line, 3);
    EXPECT_EQ(actions[1].line, 5);
    EXPECT_EQ(actions[1].verb, Verb::kResync);
}

TEST(ScenarioFile, TheShippedDemoParses) {
    // The directory is a string literal from the build, joined to the file name by the compiler.
    // Binary mode hands the line ends to the parser as they are in the file.
    std::ifstream file(ROOMLINK_EXCHANGE_SCENARIOS "/demo.scenario", std::ios::binary);
    // Without this stop, a missing file would reach the parser as empty text and hide the real
    // cause.
    ASSERT_TRUE(file);
    std::stringstream text;
    text << file.rdbuf();
    std::vector<ScenarioAction> actions;
    std::string error;
    ASSERT_TRUE(parseScenario(text.str(), actions, error)) << error;
    // Only the presence of these three kinds is required, so the demo may change freely as long as
    // it keeps a charge, a bill and a resynchronisation.
    bool charge = false, bill = false, resync = false;
    for (const ScenarioAction &a : actions) {
        charge |= a.verb == Verb::kCharge;
        bill |= a.verb == Verb::kBill;
        resync |= a.verb == Verb::kResync;
    }
    EXPECT_TRUE(charge && bill && resync);
}

}  // namespace
}  // namespace roomlink::exchange
