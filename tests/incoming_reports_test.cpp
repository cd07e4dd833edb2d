// Wake-up reports, wake-up calls set or cleared at the exchange, and room status codes, end to end through
// Run: what reaches the host, the log lines byte for byte, and the required fields.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/test_host.h"

namespace roomlink {
namespace {

using testing::commandOf;
using testing::describe;
using testing::fieldOf;
using testing::sequenceOf;
using testing::TestHost;

using Fields = std::vector<std::pair<std::string, std::string>>;

// A message exactly as given: no Date and Time trailer is added.
std::string message(const std::string &command, int32_t sequence, const Fields &fields) {
    // Names and values go in without XML escaping, so callers must pass text free of quotes,
    // ampersands and angle brackets.
    std::string out = "<VipMsg Command=\"" + command + "\" Sequence=\"" + std::to_string(sequence) + "\">";
    // Pairs keep their order and repeated names are written out again, which the case of two
    // RoomNumber fields depends on.
    for (const auto &[name, value] : fields)
        out += "<VipData Field=\"" + name + "\" Value=\"" + value + "\" Type=\"String\"/>";
    return out + "</VipMsg>";
}

// The log lines a handler wrote: all but the log-in's, the acknowledgements' and the reception lines.
std::vector<std::string> handlerLogs(const TestHost &host) {
    // The order of the remaining lines is kept, so a test can compare the whole vector. An empty
    // result means the handler logged nothing of its own.
    std::vector<std::string> out;
    for (const auto &text : host.logTexts())
        if (text != "Poslan je VIPBind" && text != "Primljen je ACK" && text.rfind("Primljena je poruka ", 0) != 0)
            out.push_back(text);
    return out;
}

// The first acknowledgement carrying this sequence number decides: TRUE gives true, any other
// Success value gives false. Without such an acknowledgement the result is false too.
bool acknowledged(const TestHost &host, int32_t sequence) {
    for (const auto &sent : host.sent)
        if (commandOf(sent) == "VIPAcknowledgement" && sequenceOf(sent) == sequence)
            return fieldOf(sent, "Success") == "TRUE";
    return false;
}

// The test host's local time. It differs from the dates inside the messages, so a moment equal to
// it was read from the host and not taken from a message.
const char kNow[] = "2021-03-03 14:05:09";

TEST(WakeUpReport, ReachesTheHostAsCode22WithTheAnswerStatus) {
    TestHost host;
    host.queueAfterLogIn(message("VIPWakeUpReport", 4,
                                 {{"RoomNumber", "105"}, {"WakeUpDate", "20240315"}, {"WakeUpTime", "063000"},
                                  {"AnswerStatus", "ANSWERED"}, {"Date", "20240315"}, {"Time", "063100"}}));
    host.run();
    // An ASSERT, not an EXPECT: with no post the test must stop here, before element 0 is read.
    ASSERT_EQ(host.wakeUps.size(), 1u);
    const auto &post = host.wakeUps[0];
    EXPECT_EQ(post.code, "22");
    // The message's own Date and Time, 20240315 and 063100, do not show up here.
    EXPECT_EQ(describe(post.now), kNow);
    EXPECT_EQ(describe(post.wakeUp), "2024-03-15 06:30:00");
    EXPECT_EQ(describe(post.wakeUpAgain), "2024-03-15 06:30:00");
    EXPECT_EQ(post.room, "105");
    EXPECT_EQ(post.status, "ANSWERED");
    EXPECT_TRUE(handlerLogs(host).empty());
    // Entries 0 and 1 are the log-in's "Poslan je VIPBind" and "Primljen je ACK", so the first
    // line after the log-in is at index 2.
    EXPECT_EQ(host.logTexts()[2], "Primljena je poruka VIPWakeUpReport");
}

TEST(SetWakeUp, LogsTheTextsAsReceivedAndPostsCode14WithAnEmptyStatus) {
    TestHost host;
    host.queueAfterLogIn(message("VIPSetWakeUp", 4,
                                 {{"RoomNumber", "212"}, {"WakeUpDate", "20240316"}, {"WakeUpTime", "070000"},
                                  {"Date", "20240315"}, {"Time", "221503"}}));
    host.run();
    // The literal is split after \xF0 because a hex escape takes in every hex digit that follows,
    // and the "e" of "enje" is one.
    EXPECT_EQ(handlerLogs(host), std::vector<std::string>{"Bu\xF0" "enje za 212: 20240316 070000 20240315 221503"});
    ASSERT_EQ(host.wakeUps.size(), 1u);
    EXPECT_EQ(host.wakeUps[0].code, "14");
    EXPECT_EQ(describe(host.wakeUps[0].wakeUp), "2024-03-16 07:00:00");
    EXPECT_EQ(host.wakeUps[0].status, "");
}

TEST(ClearWakeUp, WithOnlyTheRoomLogsEmptyPlacesAndPostsAnInvalidMoment) {
    TestHost host;
    host.queueAfterLogIn(message("VIPClearWakeUp", 4, {{"RoomNumber", "212"}}));
    host.run();
    // Four spaces follow the colon: one stands before the first text and three separate the four
    // texts, all of them empty here.
    EXPECT_EQ(handlerLogs(host), std::vector<std::string>{"Brisanje bu\xF0" "enja za 212:    "});
    ASSERT_EQ(host.wakeUps.size(), 1u);
    EXPECT_EQ(host.wakeUps[0].code, "15");
    // The room alone is enough for this command. Missing date and time texts do not stop the post;
    // they only make its moment invalid.
    EXPECT_EQ(describe(host.wakeUps[0].wakeUp), "invalid");
    EXPECT_EQ(describe(host.wakeUps[0].now), kNow);
    EXPECT_EQ(host.wakeUps[0].status, "");
}

TEST(RoomStatus, PostsCode21NowTwiceAndTheFixedText) {
    TestHost host;
    // The odd letter case is deliberate: field names must be found whatever their case.
    host.queueAfterLogIn(message("VIPRoomStatus", 4, {{"roomnumber", "301"}, {"ROOMSTATUS", "2"}}));
    host.run();
    ASSERT_EQ(host.roomStatuses.size(), 1u);
    const auto &post = host.roomStatuses[0];
    EXPECT_EQ(post.code, "21");
    EXPECT_EQ(describe(post.now), kNow);
    EXPECT_EQ(describe(post.nowAgain), kNow);
    EXPECT_EQ(post.room, "301");
    EXPECT_EQ(post.fixed, "0001");
    EXPECT_EQ(post.status, "2");
    EXPECT_TRUE(handlerLogs(host).empty());
}

// Month 13 in 20241315 makes the moment impossible. All required fields are present, so the report
// still reaches the host, unlike one with a missing field.
TEST(WakeUpReport, AnImpossibleMomentIsPassedOnInvalid) {
    TestHost host;
    host.queueAfterLogIn(message("VIPWakeUpReport", 4,
                                 {{"RoomNumber", "105"}, {"WakeUpDate", "20241315"}, {"WakeUpTime", "063000"},
                                  {"AnswerStatus", "NOANSWER"}}));
    host.run();
    ASSERT_EQ(host.wakeUps.size(), 1u);
    EXPECT_EQ(describe(host.wakeUps[0].wakeUp), "invalid");
}

// ---- required fields ----

struct MissingCase {
    // Also becomes the test's name suffix, so it must be unique and hold only letters, digits or
    // underscores.
    const char *name;
    const char *command;
    Fields fields;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MissingCase. Failure output then shows the case name instead of raw bytes.
void PrintTo(const MissingCase &c, std::ostream *os) { *os << c.name; }

class RequiredFields : public ::testing::TestWithParam<MissingCase> {};

TEST_P(RequiredFields, AMissingOneIsAcknowledgedAndGoesNoFurther) {
    TestHost host;
    host.queueAfterLogIn(message(GetParam().command, 8, GetParam().fields));
    host.run();
    // The acknowledgement must be positive: the exchange is not told that a field was missing.
    EXPECT_TRUE(acknowledged(host, 8));
    EXPECT_TRUE(host.wakeUps.empty());
    EXPECT_TRUE(host.roomStatuses.empty());
    EXPECT_TRUE(handlerLogs(host).empty());
}

// Holds what a wake-up report needs except AnswerStatus, so the report cases that drop another
// field add that one first. Then just one field is missing in each.
const Fields kWake = {{"RoomNumber", "105"}, {"WakeUpDate", "20240315"}, {"WakeUpTime", "063000"}};

// Works on a copy, so kWake stays intact for the other cases. It removes every pair with exactly
// this name, letter case included.
Fields without(Fields fields, const std::string &name) {
    std::erase_if(fields, [&](const auto &f) { return f.first == name; });
    return fields;
}

// Appends even when the name is already there: adding an empty RoomNumber to kWake gives "105"
// first and "" last, and the empty one counts.
Fields plus(Fields fields, std::string name, std::string value) {
    fields.emplace_back(std::move(name), std::move(value));
    return fields;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, RequiredFields,
    ::testing::Values(MissingCase{"ReportWithoutAnswerStatus", "VIPWakeUpReport", kWake},
                      MissingCase{"ReportWithoutRoom", "VIPWakeUpReport",
                                  without(plus(kWake, "AnswerStatus", "ANSWERED"), "RoomNumber")},
                      MissingCase{"ReportWithoutDate", "VIPWakeUpReport",
                                  without(plus(kWake, "AnswerStatus", "ANSWERED"), "WakeUpDate")},
                      MissingCase{"SetWithoutTime", "VIPSetWakeUp", without(kWake, "WakeUpTime")},
                      MissingCase{"SetWithoutDate", "VIPSetWakeUp", without(kWake, "WakeUpDate")},
                      MissingCase{"ClearWithoutRoom", "VIPClearWakeUp", without(kWake, "RoomNumber")},
                      // an empty value counts as absent, and the last of two fields wins
                      MissingCase{"ClearWithEmptyRoom", "VIPClearWakeUp", plus(kWake, "RoomNumber", "")},
                      MissingCase{"StatusWithoutStatus", "VIPRoomStatus", {{"RoomNumber", "301"}}},
                      MissingCase{"StatusWithoutRoom", "VIPRoomStatus", {{"RoomStatus", "2"}}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace roomlink
