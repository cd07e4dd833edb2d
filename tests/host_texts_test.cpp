// Texts the host hands over end at their first zero byte: what follows a zero never reaches the wire, and
// a log line that shows the text is written whole. One table over every kind of host text the driver reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "support/numeric_locale.h"
#include "support/test_host.h"

namespace roomlink {
namespace {

using testing::commandOf;
using testing::EventSpec;
using testing::exchangeMessage;
using testing::fieldOf;
using testing::GuestSpec;
using testing::TestHost;

std::string cut(const std::string &value) { return value.substr(0, value.find('\0')); }

EventSpec event(std::string code, std::string room) {
    EventSpec e;
    e.commandCode = std::move(code);
    e.roomNumber = std::move(room);
    e.guestId = 5;
    return e;
}

// Plants the value where the host keeps that kind of text and queues what makes the driver read it.
using Plant = void (*)(TestHost &, const std::string &value);

struct TextKind {
    const char *name;
    const char *base;  // the text before the zero is placed
    Plant plant;
    const char *command;     // the request that carries the text
    const char *field;       // its field there
    const char *logPattern;  // the line that shows the text, %s standing for it; nullptr: none does
};

void guestIn101(TestHost &h) { h.guests["101"] = {"42", "Ana", "Horvat", "Mr", "hr", "HR"}; }

// One host event of this code for room 101 (a guest lives there), with one member set to the value.
template <std::string EventSpec::*member>
void eventWith(TestHost &h, const std::string &code, const std::string &value) {
    guestIn101(h);
    h.guests["205"] = h.guests["101"];
    EventSpec e = event(code, "101");
    e.lineStatus = "2";
    e.messageId = "12";
    e.*member = value;
    h.events.push_back(e);
}

// A check-in of the guest of room 101, one of whose texts holds the value.
template <std::string GuestSpec::*member>
void guestWith(TestHost &h, const std::string &code, const std::string &value) {
    guestIn101(h);
    h.guests["101"].*member = value;
    h.events.push_back(event(code, "101"));
}

const TextKind kKinds[] = {
    {"EventRoom", "101", [](TestHost &h, const std::string &v) { eventWith<&EventSpec::roomNumber>(h, "63", v); },
     "VIPSetLineStatus", "RoomNumber", "Poslano je: Promjena klase 2, za telefon %s"},
    {"EventLineStatus", "2", [](TestHost &h, const std::string &v) { eventWith<&EventSpec::lineStatus>(h, "63", v); },
     "VIPSetLineStatus", "LineStatus", "Poslano je: Promjena klase %s, za telefon 101"},
    {"EventOldRoom", "205", [](TestHost &h, const std::string &v) { eventWith<&EventSpec::oldRoomNumber>(h, "51", v); },
     "VIPGuestRoomChange", "OldRoomNumber", nullptr},
    {"EventMessageId", "12", [](TestHost &h, const std::string &v) { eventWith<&EventSpec::messageId>(h, "56", v); },
     "VIPDeleteTextMessage", "TextMessageId", nullptr},
    {"MessageText", "Hello",
     [](TestHost &h, const std::string &v) {
         h.textMessages["12"] = v;
         eventWith<&EventSpec::messageId>(h, "55", "12");
     },
     "VIPSendTextMessage", "TextMessage", nullptr},
    {"GuestFirstName", "Ana", [](TestHost &h, const std::string &v) { guestWith<&GuestSpec::firstName>(h, "76", v); },
     "VIPGuestCheckIn", "GuestFirstName", "Poslano je: Prijava za  %s Horvat, za telefon 101"},
    {"GuestLastName", "Horvat", [](TestHost &h, const std::string &v) { guestWith<&GuestSpec::lastName>(h, "76", v); },
     "VIPGuestCheckIn", "GuestLastName", "Poslano je: Prijava za  Ana %s, za telefon 101"},
    {"GuestTitle", "Mr", [](TestHost &h, const std::string &v) { guestWith<&GuestSpec::title>(h, "52", v); },
     "VIPGuestInfoChange", "GuestTitle", nullptr},
    {"GuestLanguage", "hr", [](TestHost &h, const std::string &v) { guestWith<&GuestSpec::language>(h, "76", v); },
     "VIPGuestCheckIn", "GuestLanguage", nullptr},
    {"GuestOriginate", "HR", [](TestHost &h, const std::string &v) { guestWith<&GuestSpec::originate>(h, "76", v); },
     "VIPGuestCheckIn", "GuestOriginate", nullptr},
    {"BillItemDescription", "Minibar",
     [](TestHost &h, const std::string &v) {
         h.accounts["1733"] = 55;
         h.billItems[55] = {{v, 12.5}};
         h.queueAfterLogIn(exchangeMessage("VIPGuestBillRequest", 9, {{"RoomNumber", "204"}, {"GuestNumber", "1733"}}));
     },
     "VIPGuestBillItem", "ItemDescription", "\x8A" "aljem ra\xE8" "un za gosta: 1733 - %s:     12.50\n"},
    {"LocatorRoom", "101",
     [](TestHost &h, const std::string &v) {
         h.locator["42"] = v;
         h.queueAfterLogIn(exchangeMessage("VIPGuestLocatorRequest", 9, {{"GuestNumber", "42"}}));
     },
     "VIPGuestLocatorReport", "RoomNumber", nullptr},
    {"GuestListRoom", "214",
     [](TestHost &h, const std::string &v) {
         h.guests[cut(v)] = {"7", "John", "Smith", "", "", ""};
         h.guestList = {event("76", v)};
         h.queueAfterLogIn(exchangeMessage("VIPDatabaseResynRequest", 9));
     },
     "VIPGuestCheckIn", "RoomNumber", "Poslano je: Resync za  John Smith, za telefon %s"},
};

struct ZeroAt {
    const char *name;
    std::string (*place)(const std::string &base);
};

const ZeroAt kPlaces[] = {
    {"Start", [](const std::string &base) { return std::string(1, '\0') + base; }},
    {"Middle", [](const std::string &base) { return base + std::string(1, '\0') + "X"; }},
    {"End", [](const std::string &base) { return base + std::string(1, '\0'); }},
};

void PrintTo(const TextKind &kind, std::ostream *os) { *os << kind.name; }
void PrintTo(const ZeroAt &place, std::ostream *os) { *os << place.name; }

class HostTexts : public ::testing::TestWithParam<std::tuple<TextKind, ZeroAt>> {};

TEST_P(HostTexts, EndAtTheirFirstZeroOnTheWireAndInTheLog) {
    const auto &[kind, place] = GetParam();
    testing::NumericLocale locale("C");
    TestHost host;
    const std::string value = place.place(kind.base);
    const std::string expected = cut(value);
    kind.plant(host, value);
    host.run();

    const std::string *request = nullptr;
    for (const auto &message : host.sent) {
        EXPECT_EQ(message.find('\0'), std::string::npos) << commandOf(message);
        if (request == nullptr && commandOf(message) == kind.command) request = &message;
    }
    ASSERT_NE(request, nullptr) << kind.command << " was not sent";
    EXPECT_EQ(fieldOf(*request, kind.field), expected);
    if (kind.logPattern != nullptr) {
        std::string line = kind.logPattern;
        line.replace(line.find("%s"), 2, expected);
        const auto texts = host.logTexts();
        EXPECT_NE(std::find(texts.begin(), texts.end(), line), texts.end()) << ::testing::PrintToString(line);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, HostTexts,
                         ::testing::Combine(::testing::ValuesIn(kKinds), ::testing::ValuesIn(kPlaces)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// The command code is compared up to its first zero too: "76" and a zero is the check-in, a zero first is no
// code at all. The guest list's entries are read by the same rule.
struct CodeCase {
    const char *name;
    std::string code;
    bool checkIn;
};

void PrintTo(const CodeCase &c, std::ostream *os) { *os << c.name; }

class CommandCodes : public ::testing::TestWithParam<CodeCase> {};

TEST_P(CommandCodes, AreReadUpToTheirFirstZero) {
    TestHost host;
    guestIn101(host);
    host.events.push_back(event(GetParam().code, "101"));
    host.run();
    const auto sent = host.sentCommands();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "VIPGuestCheckIn"), GetParam().checkIn ? 1 : 0);
    EXPECT_EQ(host.failed.empty(), GetParam().checkIn);
    if (!GetParam().checkIn) {
        const auto texts = host.logTexts();
        EXPECT_NE(std::find(texts.begin(), texts.end(), "Nije poslano: Nepoznata komanda  za 101"), texts.end());
    }

    TestHost resync;
    guestIn101(resync);
    resync.guestList = {event(GetParam().code, "101")};
    resync.queueAfterLogIn(exchangeMessage("VIPDatabaseResynRequest", 9));
    resync.run();
    const auto resent = resync.sentCommands();
    EXPECT_EQ(std::count(resent.begin(), resent.end(), "VIPGuestCheckIn"), GetParam().checkIn ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Codes, CommandCodes,
                         ::testing::Values(CodeCase{"ZeroAtTheEnd", std::string("76", 3), true},
                                           CodeCase{"ZeroInTheMiddle", std::string("76\0" "6", 4), true},
                                           CodeCase{"ZeroFirst", std::string("\0" "76", 3), false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace roomlink
