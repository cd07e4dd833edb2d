// The incoming command table: how each message of the exchange is answered, and the field-reading rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "incoming/dispatcher.h"
#include "link/compose.h"
#include "support/printing.h"
#include "support/test_host.h"

namespace roomlink {
namespace {

using testing::ackMessage;
using testing::commandOf;
using testing::describe;
using testing::exchangeMessage;
using testing::fieldOf;
using testing::sequenceOf;
using testing::TestHost;

// One row of the command table: the command put into the message and whether its answer must be
// positive. A row with positive false also has to bring the error fields 255 and "Unsupported
// command".
struct AnswerCase {
    // Goes into the message as spelt here, and the log line must repeat that spelling, so
    // viplinkstatus is expected there in lower case.
    const char *command;
    bool positive;
};

// GoogleTest finds PrintTo through the namespace of its argument, so it has to stand beside the
// type. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const AnswerCase &c, std::ostream *os) { *os << testing::printable(c.command); }

class IncomingCommandTable : public ::testing::TestWithParam<AnswerCase> {};

// The messages carry no fields of their own, so the posting commands in the table are answered
// here without anything to post. Sequence 42 must come back in the answer.
TEST_P(IncomingCommandTable, EveryCommandIsLoggedAndAnsweredWithItsSequence) {
    TestHost host;
    const std::string text = exchangeMessage(GetParam().command, 42);
    dispatchIncomingMessage(*host.callbacks(), text);
    // At least one, not exactly one: messages sent after the answer are allowed, but the answer
    // has to be the first. The assertion also guards the index below.
    ASSERT_GE(host.sent.size(), 1u);
    const std::string &answer = host.sent[0];
    EXPECT_EQ(commandOf(answer), "VIPAcknowledgement");
    EXPECT_EQ(sequenceOf(answer), 42);
    EXPECT_EQ(fieldOf(answer, "Success"), GetParam().positive ? "TRUE" : "FALSE");
    if (!GetParam().positive) {
        EXPECT_EQ(fieldOf(answer, "ErrorCode"), "255");
        EXPECT_EQ(fieldOf(answer, "ErrorMsg"), "Unsupported command");
    }
    ASSERT_FALSE(host.logs.empty());
    EXPECT_EQ(host.logs[0].text, std::string("Primljena je poruka ") + GetParam().command);
}

// Commands match without regard to case but otherwise letter for letter: VIPDatabaseResynRequest
// is supported, VIPDatabaseResyncRequest is not. An empty command is answered like an unknown one,
// not dropped.
INSTANTIATE_TEST_SUITE_P(
    Table, IncomingCommandTable,
    ::testing::Values(AnswerCase{"VIPLinkStatus", true}, AnswerCase{"viplinkstatus", true},
                      AnswerCase{"VIPWakeUpReport", true}, AnswerCase{"VIPSetWakeUp", true},
                      AnswerCase{"VIPClearWakeUp", true}, AnswerCase{"VIPRoomStatus", true},
                      AnswerCase{"VIPGuestBillRequest", true}, AnswerCase{"VIPDatabaseResynRequest", true},
                      AnswerCase{"VIPGuestLocatorRequest", true}, AnswerCase{"VIPPhoneChargePosting", true},
                      AnswerCase{"VIPEmailChargePosting", true}, AnswerCase{"vipciscobbsmchargeposting", true},
                      AnswerCase{"VIPFoo", false}, AnswerCase{"VIPDatabaseResyncRequest", false},
                      AnswerCase{"", false}));

// The command is in lower case here too, so the silent drop, like the answers, does not depend on
// spelling. The result 0 is the same as after an answer that went out.
TEST(IncomingDispatch, AnAcknowledgementOutsideAWaitIsDroppedSilently) {
    TestHost host;
    EXPECT_EQ(dispatchIncomingMessage(*host.callbacks(), exchangeMessage("vipacknowledgement", 3)), 0);
    EXPECT_TRUE(host.sent.empty());
    EXPECT_TRUE(host.logs.empty());
}

TEST(IncomingDispatch, ResultsFollowTheAnswersSend) {
    TestHost host;
    // Used up one per send, in the order of the three calls below: -99, the lost link, makes the
    // dispatcher return -1; 5, another send failure, makes it return 3; 0 gives 0. A command that
    // sent a second message would shift the list.
    host.sendResults = {-99, 5, 0};
    EXPECT_EQ(dispatchIncomingMessage(*host.callbacks(), exchangeMessage("VIPLinkStatus", 1)), -1);
    EXPECT_EQ(dispatchIncomingMessage(*host.callbacks(), exchangeMessage("VIPFoo", 7)), 3);
    EXPECT_EQ(dispatchIncomingMessage(*host.callbacks(), exchangeMessage("VIPEmailChargePosting", 8)), 0);
    EXPECT_TRUE(host.charges.empty());
}

TEST(IncomingDispatch, SequenceIsTheLeadingIntegerOfTheAttribute) {
    TestHost host;
    // No Sequence attribute at all reads as 0, and the message is still answered.
    dispatchIncomingMessage(*host.callbacks(), "<VipMsg Command=\"VIPLinkStatus\"/>");
    // Reading stops at the first character that is not a digit: "12abc" gives 12.
    dispatchIncomingMessage(*host.callbacks(), "<VipMsg Command=\"VIPLinkStatus\" Sequence=\"12abc\"/>");
    dispatchIncomingMessage(*host.callbacks(), "<Other Command=\"VIPLinkStatus\" Sequence=\"5\"/>");
    ASSERT_EQ(host.sent.size(), 3u);
    EXPECT_EQ(sequenceOf(host.sent[0]), 0);
    EXPECT_EQ(sequenceOf(host.sent[1]), 12);
    // without a VipMsg element both attributes read as empty: an unsupported command numbered 0
    EXPECT_EQ(sequenceOf(host.sent[2]), 0);
    EXPECT_EQ(fieldOf(host.sent[2], "ErrorCode"), "255");
}

// ---- postings: answered once the host has them ----

using Fields = std::vector<std::pair<std::string, std::string>>;

// One posting with the fields it needs. The row serves two suites: PostingAnswers sends the
// fields, PostingWithoutItsFields takes the command alone.
struct PostingCase {
    const char *name;
    const char *command;
    Fields fields;
    const char *post;  // the test host's trace line of the post
};

// The trace lines are compared whole, so the blank at the end of "wake-up 14 212 " counts: it
// stands before the answer status, which only the wake-up report fills. The number after wake-up
// tells the three commands apart: 22 for the report, 14 for setting, 15 for clearing. The charge
// has to stay first, because PostingNotStored takes its fields from kPostings[0].
const PostingCase kPostings[] = {
    {"Charge", "VIPPhoneChargePosting",
     {{"RoomNumber", "118"}, {"DialedDigits", "0123456789"}, {"Duration", "60"}, {"TotalCost", "1.50"},
      {"PostingDate", "20240402"}, {"PostingTime", "101530"}},
     "charge 118"},
    {"WakeUpReport", "VIPWakeUpReport",
     {{"RoomNumber", "105"}, {"WakeUpDate", "20240315"}, {"WakeUpTime", "063000"}, {"AnswerStatus", "ANSWERED"}},
     "wake-up 22 105 ANSWERED"},
    {"SetWakeUp", "VIPSetWakeUp", {{"RoomNumber", "212"}, {"WakeUpDate", "20240316"}, {"WakeUpTime", "070000"}},
     "wake-up 14 212 "},
    {"ClearWakeUp", "VIPClearWakeUp", {{"RoomNumber", "212"}}, "wake-up 15 212 "},
    {"RoomStatus", "VIPRoomStatus", {{"RoomNumber", "301"}, {"RoomStatus", "2"}}, "room-status 21 301 2"},
};

// One result of the host's post operation and whether the answer must then report the posting as
// stored.
struct PostResult {
    const char *name;
    int32_t result;  // what the host's post operation returns
    bool stored;
};

// Zero and above counts as stored, below zero as not stored. The -99 that means a lost link when a
// send returns it is here just another refusal: the dispatcher still answers and still returns 0.
const PostResult kPostResults[] = {{"Zero", 0, true},      {"True", 1, true},           {"Positive", 7, true},
                                   {"MinusOne", -1, false}, {"LinkLostCode", -99, false}};

void PrintTo(const PostingCase &c, std::ostream *os) { *os << c.name; }
void PrintTo(const PostResult &c, std::ostream *os) { *os << c.name; }

// Pairs five postings with five results, 25 runs, so the meaning of a result is shown to be the
// same for each kind of posting.
class PostingAnswers : public ::testing::TestWithParam<std::tuple<PostingCase, PostResult>> {};

// The host's post comes first; the answer follows it and says whether the host stored the posting.
TEST_P(PostingAnswers, FollowThePostAndItsResult) {
    const auto &[posting, post] = GetParam();
    TestHost host;
    host.postResults = {post.result};
    EXPECT_EQ(dispatchIncomingMessage(*host.callbacks(), exchangeMessage(posting.command, 31, posting.fields)), 0);
    // The whole line has to match, so this also checks that room, status and number reached the
    // host as they were sent.
    const auto postAt = std::find(host.trace.begin(), host.trace.end(), posting.post);
    ASSERT_NE(postAt, host.trace.end());
    // Finds the first send in the trace; rfind with position 0 is a test for the prefix. As the
    // first send must come after the post, an answer sent too early fails even if another one
    // followed it.
    const auto answerAt = std::find_if(host.trace.begin(), host.trace.end(),
                                       [](const std::string &line) { return line.rfind("send ", 0) == 0; });
    ASSERT_NE(answerAt, host.trace.end());
    EXPECT_LT(postAt - host.trace.begin(), answerAt - host.trace.begin());
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(commandOf(host.sent[0]), "VIPAcknowledgement");
    EXPECT_EQ(sequenceOf(host.sent[0]), 31);
    if (post.stored) {
        EXPECT_EQ(fieldOf(host.sent[0], "Success"), "TRUE");
        EXPECT_EQ(fieldOf(host.sent[0], "ErrorCode"), "0");
    } else {
        EXPECT_EQ(fieldOf(host.sent[0], "Success"), "FALSE");
        EXPECT_EQ(fieldOf(host.sent[0], "ErrorCode"), "253");
        EXPECT_EQ(fieldOf(host.sent[0], "ErrorMsg"), "Posting not stored");
    }
}

// The test names join both parts, as in Charge_MinusOne. GoogleTest accepts only letters, digits
// and underscores there, which limits what the name members may hold.
INSTANTIATE_TEST_SUITE_P(FivePostings, PostingAnswers,
                         ::testing::Combine(::testing::ValuesIn(kPostings), ::testing::ValuesIn(kPostResults)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

class PostingWithoutItsFields : public ::testing::TestWithParam<PostingCase> {};

// Nothing is posted, so nothing can be lost: the answer is positive, whatever the host would have said.
TEST_P(PostingWithoutItsFields, IsAnsweredPositively) {
    TestHost host;
    // A refusal lies ready: if something were posted after all, the answer would turn to FALSE
    // with code 253 and the check below would fail.
    host.postResults = {-1};
    dispatchIncomingMessage(*host.callbacks(), exchangeMessage(GetParam().command, 32, {{"Other", "1"}}));
    EXPECT_TRUE(host.charges.empty() && host.wakeUps.empty() && host.roomStatuses.empty());
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(fieldOf(host.sent[0], "Success"), "TRUE");
    EXPECT_EQ(sequenceOf(host.sent[0]), 32);
}

INSTANTIATE_TEST_SUITE_P(FivePostings, PostingWithoutItsFields, ::testing::ValuesIn(kPostings),
                         [](const auto &info) { return std::string(info.param.name); });

// Through Run: the exchange keeps a refused posting and sends it again; the host stores it the second time.
TEST(PostingNotStored, TheExchangesRepeatIsPostedAndAcknowledged) {
    TestHost host;
    // Taken in order: the first post is refused, the repeat is stored.
    host.postResults = {-1, 0};
    const std::string charge = exchangeMessage("VIPPhoneChargePosting", 17, kPostings[0].fields);
    // Plays the exchange. A request of the driver, such as the log-in, gets its acknowledgement; a
    // negative answer puts the same charge in the queue again. A positive answer queues nothing,
    // which ends the repetition.
    host.onSend = [&charge](TestHost &h, const std::string &message) {
        if (commandOf(message) != "VIPAcknowledgement") {
            h.queueFrame(ackMessage(sequenceOf(message)));
        } else if (fieldOf(message, "Success") == "FALSE") {
            h.queueFrame(charge);
        }
    };
    host.queueAfterLogIn(charge);
    host.run();
    // The test host records refused posts as well, so two entries mean two attempts and not two
    // stored charges.
    ASSERT_EQ(host.charges.size(), 2u);
    EXPECT_EQ(host.charges[1].room, "118");
    EXPECT_DOUBLE_EQ(host.charges[1].cost, 1.5);
    std::vector<std::string> answers;
    // The log-in and other requests are in the sent list too, so the answers are picked out by
    // command before they are compared.
    for (const auto &message : host.sent)
        if (commandOf(message) == "VIPAcknowledgement")
            answers.push_back(fieldOf(message, "Success") + " " + fieldOf(message, "ErrorCode"));
    EXPECT_EQ(answers, (std::vector<std::string>{"FALSE 253", "TRUE 0"}));
}

// Trace for RoomNumber: "roomnumber" gives 101, then the later "RoomNumber" replaces it with "102
// & 103", its entity decoded. The Other element, the VipData without a Field and the unwanted name
// leave the results alone.
TEST(ReadFields, MatchesNamesWithoutCaseAndKeepsTheLastOccurrence) {
    XmlDocument doc;
    setDocument(doc,
                "<VipMsg Command=\"X\"><VipData Field=\"roomnumber\" Value=\"101\"/>"
                "<Other Field=\"RoomStatus\" Value=\"9\"/>"
                "<VipData Value=\"no field\"/>"
                "<VipData Field=\"RoomNumber\" Value=\"102 &amp; 103\"/>"
                "<VipData Field=\"Unwanted\" Value=\"x\"/>"
                "<VipData Field=\"ROOMSTATUS\" Value=\" 2 \"/></VipMsg>");
    // Moves the document onto the VipMsg element; readFields then goes through the VipData
    // elements below it.
    ASSERT_TRUE(findElement(doc, "VipMsg"));
    const char *const names[] = {"RoomNumber", "RoomStatus", "Date"};
    std::string values[3];
    // Names and values run in parallel, so the array needs as many places as the count says. Date
    // occurs nowhere in the message and its place stays empty.
    readFields(doc, names, 3, values);
    EXPECT_EQ(values[0], "102 & 103");
    EXPECT_EQ(values[1], " 2 ");  // taken as they are, nothing trimmed
    EXPECT_EQ(values[2], "");
}

// A date and a time as the exchange sends them, and the moment they must give, or "invalid".
struct MomentCase {
    const char *date;
    const char *time;
    const char *expected;
};

void PrintTo(const MomentCase &c, std::ostream *os) { *os << testing::printable(c.date) << " " << testing::printable(c.time); }

class ExchangeDateTime : public ::testing::TestWithParam<MomentCase> {};

TEST_P(ExchangeDateTime, CutsSixNumbers) {
    EXPECT_EQ(describe(exchangeDateTime(GetParam().date, GetParam().time)), GetParam().expected);
}

// Day and seconds are the last two characters of their text, not those at a fixed place: "0630"
// gives 06:30:30, "7" gives 07:00:07 and "2024031" gives the 31st. Missing digits count as zero,
// which is a good time but no good month or day, so an empty time is midnight while "2024" is
// invalid. Dates the calendar lacks, such as 30 February, are invalid too.
INSTANTIATE_TEST_SUITE_P(Table, ExchangeDateTime,
                         ::testing::Values(MomentCase{"20240131", "071500", "2024-01-31 07:15:00"},
                                           MomentCase{"20240230", "071500", "invalid"},
                                           MomentCase{"20241301", "000000", "invalid"},
                                           MomentCase{"", "", "invalid"},
                                           MomentCase{"20240315", "0630", "2024-03-15 06:30:30"},
                                           MomentCase{"20240315", "", "2024-03-15 00:00:00"},
                                           MomentCase{"2024031", "063000", "2024-03-31 06:30:00"},
                                           MomentCase{"2024", "063000", "invalid"},
                                           MomentCase{"20240315", "7", "2024-03-15 07:00:07"},
                                           MomentCase{"2024xx15", "063000", "invalid"}));

}  // namespace
}  // namespace roomlink
