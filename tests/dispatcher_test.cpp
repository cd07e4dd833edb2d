// The incoming command table: how each message of the exchange is answered, and the field-reading rules.
#include <gtest/gtest.h>

#include "incoming/dispatcher.h"
#include "link/compose.h"
#include "support/test_host.h"

namespace roomlink {
namespace {

using testing::commandOf;
using testing::describe;
using testing::exchangeMessage;
using testing::fieldOf;
using testing::sequenceOf;
using testing::TestHost;

struct AnswerCase {
    const char *command;
    bool positive;
};

class IncomingCommandTable : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(IncomingCommandTable, EveryCommandIsLoggedAndAnsweredWithItsSequence) {
    TestHost host;
    const std::string text = exchangeMessage(GetParam().command, 42);
    dispatchIncomingMessage(*host.callbacks(), text);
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

TEST(IncomingDispatch, AnAcknowledgementOutsideAWaitIsDroppedSilently) {
    TestHost host;
    EXPECT_EQ(dispatchIncomingMessage(*host.callbacks(), exchangeMessage("vipacknowledgement", 3)), 0);
    EXPECT_TRUE(host.sent.empty());
    EXPECT_TRUE(host.logs.empty());
}

TEST(IncomingDispatch, ResultsFollowTheAnswersSend) {
    TestHost host;
    host.sendResults = {-99, 5, 0};
    EXPECT_EQ(dispatchIncomingMessage(*host.callbacks(), exchangeMessage("VIPLinkStatus", 1)), -1);
    EXPECT_EQ(dispatchIncomingMessage(*host.callbacks(), exchangeMessage("VIPFoo", 7)), 3);
    EXPECT_EQ(dispatchIncomingMessage(*host.callbacks(), exchangeMessage("VIPEmailChargePosting", 8)), 0);
    EXPECT_TRUE(host.charges.empty());
}

TEST(IncomingDispatch, SequenceIsTheLeadingIntegerOfTheAttribute) {
    TestHost host;
    dispatchIncomingMessage(*host.callbacks(), "<VipMsg Command=\"VIPLinkStatus\"/>");
    dispatchIncomingMessage(*host.callbacks(), "<VipMsg Command=\"VIPLinkStatus\" Sequence=\"12abc\"/>");
    dispatchIncomingMessage(*host.callbacks(), "<Other Command=\"VIPLinkStatus\" Sequence=\"5\"/>");
    ASSERT_EQ(host.sent.size(), 3u);
    EXPECT_EQ(sequenceOf(host.sent[0]), 0);
    EXPECT_EQ(sequenceOf(host.sent[1]), 12);
    // without a VipMsg element both attributes read as empty: an unsupported command numbered 0
    EXPECT_EQ(sequenceOf(host.sent[2]), 0);
    EXPECT_EQ(fieldOf(host.sent[2], "ErrorCode"), "255");
}

TEST(ReadFields, MatchesNamesWithoutCaseAndKeepsTheLastOccurrence) {
    XmlDocument doc;
    setDocument(doc,
                "<VipMsg Command=\"X\"><VipData Field=\"roomnumber\" Value=\"101\"/>"
                "<Other Field=\"RoomStatus\" Value=\"9\"/>"
                "<VipData Value=\"no field\"/>"
                "<VipData Field=\"RoomNumber\" Value=\"102 &amp; 103\"/>"
                "<VipData Field=\"Unwanted\" Value=\"x\"/>"
                "<VipData Field=\"ROOMSTATUS\" Value=\" 2 \"/></VipMsg>");
    ASSERT_TRUE(findElement(doc, "VipMsg"));
    const char *const names[] = {"RoomNumber", "RoomStatus", "Date"};
    std::string values[3];
    readFields(doc, names, 3, values);
    EXPECT_EQ(values[0], "102 & 103");
    EXPECT_EQ(values[1], " 2 ");  // taken as they are, nothing trimmed
    EXPECT_EQ(values[2], "");
}

struct MomentCase {
    const char *date;
    const char *time;
    const char *expected;
};

class ExchangeDateTime : public ::testing::TestWithParam<MomentCase> {};

TEST_P(ExchangeDateTime, CutsSixNumbers) {
    EXPECT_EQ(describe(exchangeDateTime(GetParam().date, GetParam().time)), GetParam().expected);
}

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
