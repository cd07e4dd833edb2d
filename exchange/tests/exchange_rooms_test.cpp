// The room state that the driver's requests build up at the exchange.
#include <gtest/gtest.h>

#include "rooms.h"

namespace roomlink::exchange {
namespace {

// The fields keep the order they are given in. Each is typed "String", flags and numbers included,
// and the messages all carry the same number 1, so what these tests show about the room book rests
// on command, names and values alone.
Message request(const std::string &command, std::vector<std::pair<std::string, std::string>> fields) {
    Message m{command, 1, {}};
    for (auto &[name, value] : fields) m.add(name, value, "String");
    return m;
}

// The display name is built from the first name and the fixed surname, so "Ana" is stored as "Ana
// Horvat", the text later tests compare with. Leaving share out gives a plain check-in, which
// displaces whoever is in the room; pass true to add a guest to an occupied one.
Message checkIn(const std::string &room, const std::string &guest, const std::string &name, bool share = false) {
    return request("VIPGuestCheckIn", {{"RoomNumber", room},
                                       {"GuestNumber", guest},
                                       {"GuestFirstName", name},
                                       {"GuestLastName", "Horvat"},
                                       {"GuestDisplayName", name + " Horvat"},
                                       {"SwapFlag", "FALSE"},
                                       {"ShareFlag", share ? "TRUE" : "FALSE"}});
}

// A room the book does not hold and a room without guests both give an empty list, so an empty
// result does not prove that the room exists. The numbers come in stored order, and comparing the
// whole vector therefore checks the order as well.
std::vector<std::string> guestsIn(const RoomBook &book, const std::string &room) {
    std::vector<std::string> out;
    if (const Room *r = book.room(room))
        for (const Guest &g : r->guests) out.push_back(g.number);
    return out;
}

// One book is carried through the whole test and each step builds on the last: the guests of 101
// go from {1} to {1, 2}, back to {1}, then to {3} and finally to none. Moving a step changes what
// the later ones must find.
TEST(Rooms, CheckInSharingAndCheckOut) {
    RoomBook book;
    EXPECT_TRUE(book.apply(checkIn("101", "1", "Ana")).refusal.empty());
    EXPECT_TRUE(book.apply(checkIn("101", "2", "Ivo", true)).refusal.empty());
    EXPECT_EQ(guestsIn(book, "101"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(book.room("101")->guests[0].displayName, "Ana Horvat");
    // A sharer leaving leaves the other guest; a plain check-in takes the room alone.
    book.apply(request("VIPGuestCheckOut", {{"RoomNumber", "101"}, {"GuestNumber", "2"}, {"ShareFlag", "TRUE"}}));
    EXPECT_EQ(guestsIn(book, "101"), (std::vector<std::string>{"1"}));
    // Guest 1 has not checked out. The missing share flag alone has to displace him.
    book.apply(checkIn("101", "3", "Eva"));
    EXPECT_EQ(guestsIn(book, "101"), (std::vector<std::string>{"3"}));
    book.apply(request("VIPGuestCheckOut", {{"RoomNumber", "101"}, {"GuestNumber", "3"}, {"ShareFlag", "FALSE"}}));
    EXPECT_TRUE(guestsIn(book, "101").empty());
}

// The flags and the wake-up order are first switched on by requests, because a fresh room could
// hold the same values as a reset one and the checks at the end would then prove nothing.
TEST(Rooms, CheckOutOfTheLastGuestResetsTheRoomsOrders) {
    RoomBook book;
    book.apply(checkIn("101", "1", "Ana"));
    book.apply(request("VIPDoNotDisturb", {{"RoomNumber", "101"}, {"DoNotDisturbFlag", "TRUE"}}));
    book.apply(request("VIPMWILampStatus", {{"RoomNumber", "101"}, {"MWILampStatusFlag", "true"}}));
    book.apply(request("VIPSetWakeUp", {{"RoomNumber", "101"}, {"WakeUpDate", "20240316"}, {"WakeUpTime", "063000"}}));
    book.apply(request("VIPSetLineStatus", {{"RoomNumber", "101"}, {"LineStatus", "2"}}));
    book.apply(request("VIPGuestCheckOut", {{"RoomNumber", "101"}, {"GuestNumber", "1"}, {"ShareFlag", "FALSE"}}));
    // The pointer is fetched after the last request and read without a null check: the book has to
    // keep a room once it is empty, or its line class would be lost with it.
    const Room *room = book.room("101");
    EXPECT_FALSE(room->doNotDisturb);
    EXPECT_FALSE(room->messageLamp);
    EXPECT_FALSE(room->wakeUp);
    EXPECT_EQ(room->classOfService, "2");  // the line's class stays with the line
}

TEST(Rooms, FlagsAndClassOfService) {
    struct Case {
        const char *command, *field, *value;
        // A pointer to member lets one loop check different flags of Room: each row names the flag
        // its command should move, and ->* reads it from the room under test.
        bool Room::*flag;
        bool expected;
    } cases[] = {
        {"VIPDoNotDisturb", "DoNotDisturbFlag", "TRUE", &Room::doNotDisturb, true},
        {"VIPDoNotDisturb", "DoNotDisturbFlag", "FALSE", &Room::doNotDisturb, false},
        {"VIPMWILampStatus", "MWILampStatusFlag", "True", &Room::messageLamp, true},
        {"VIPVoiceMailNotification", "VoiceMailFlag", "TRUE", &Room::voiceMail, true},
        {"VIPVoiceMailNotification", "VoiceMailFlag", "yes", &Room::voiceMail, false},
    };
    for (const Case &c : cases) {
        // A new book for each row keeps a flag set by one row from carrying over into the next,
        // which may expect it to be off.
        RoomBook book;
        book.apply(checkIn("101", "1", "Ana"));
        Applied a = book.apply(request(c.command, {{"RoomNumber", "101"}, {"GuestNumber", "1"}, {c.field, c.value}}));
        // A value that is not a known word is no refusal: "yes" is accepted and leaves the flag
        // off, while "True" counts as TRUE whatever its letter case.
        EXPECT_TRUE(a.refusal.empty()) << c.command;
        EXPECT_EQ(book.room("101")->*c.flag, c.expected) << c.command << " " << c.value;
    }
}

// Nobody is checked in to 204. The order itself brings the room into the book, so wake-up orders
// must not depend on a guest being there.
TEST(Rooms, WakeUpOrderSetClearedWithNullAndBadTimesRefused) {
    RoomBook book;
    book.apply(request("VIPSetWakeUp", {{"RoomNumber", "204"}, {"WakeUpDate", "20240316"}, {"WakeUpTime", "070000"}}));
    // This has to stop the test on failure, since the next line reads through wakeUp.
    ASSERT_TRUE(book.room("204")->wakeUp);
    EXPECT_EQ(book.room("204")->wakeUp->time, "070000");
    // The word NULL, sent as ordinary text in both fields, is what takes an order back.
    book.apply(request("VIPSetWakeUp", {{"RoomNumber", "204"}, {"WakeUpDate", "NULL"}, {"WakeUpTime", "NULL"}}));
    EXPECT_FALSE(book.room("204")->wakeUp);
    // Month 13 and day 32 do not exist, so the order is refused. The earlier order was cleared
    // just before, which lets the last check show that a refused request stores nothing.
    Applied bad = book.apply(request("VIPSetWakeUp", {{"RoomNumber", "204"}, {"WakeUpDate", "20241332"}, {"WakeUpTime", "070000"}}));
    EXPECT_EQ(bad.refusal, "Invalid wake-up time");
    EXPECT_FALSE(book.room("204")->wakeUp);
}

TEST(Rooms, RoomChangeTakesTheGuestAndTheOrdersAlong) {
    RoomBook book;
    book.apply(checkIn("101", "7", "Ana"));
    book.apply(request("VIPSetWakeUp", {{"RoomNumber", "101"}, {"WakeUpDate", "20240316"}, {"WakeUpTime", "063000"}}));
    book.apply(request("VIPSendTextMessage", {{"RoomNumber", "101"}, {"TextMessage", "Call home"}, {"TextMessageId", "5"}}));
    // The request carries the guest's number but none of his names, so the "Ana Horvat" found in
    // 305 can only come from the record held for 101.
    Applied a = book.apply(request("VIPGuestRoomChange", {{"NewRoomNumber", "305"},
                                                          {"OldRoomNumber", "101"},
                                                          {"GuestNumber", "7"},
                                                          {"NewShareFlag", "FALSE"},
                                                          {"OldShareFlag", "FALSE"}}));
    EXPECT_TRUE(a.refusal.empty());
    EXPECT_TRUE(guestsIn(book, "101").empty());
    EXPECT_EQ(guestsIn(book, "305"), (std::vector<std::string>{"7"}));
    EXPECT_EQ(book.room("305")->guests[0].displayName, "Ana Horvat");
    EXPECT_TRUE(book.room("305")->wakeUp);
    EXPECT_EQ(book.room("305")->textMessages.at("5"), "Call home");
    // The order is moved and not copied; one left behind in 101 would ring in the empty room.
    EXPECT_FALSE(book.room("101")->wakeUp);
}

TEST(Rooms, GuestDataChangeUpdatesTheGuestInPlace) {
    RoomBook book;
    book.apply(checkIn("101", "1", "Ana"));
    book.apply(checkIn("101", "2", "Ivo", true));
    // Only the display name is sent. The guest is found by number, and what the request leaves
    // out, here the share flag from the check-in, must keep its value.
    book.apply(request("VIPGuestInfoChange", {{"RoomNumber", "101"}, {"GuestNumber", "2"}, {"GuestDisplayName", "Ivo Kralj"}}));
    ASSERT_EQ(book.room("101")->guests.size(), 2u);
    EXPECT_EQ(book.room("101")->guests[1].displayName, "Ivo Kralj");
    EXPECT_TRUE(book.room("101")->guests[1].share);
}

TEST(Rooms, TextMessagesAreFiledByNumberSoAnUnrewrittenDeleteFindsThem) {
    RoomBook book;
    book.apply(request("VIPSendTextMessage", {{"RoomNumber", "101"}, {"GuestNumber", "1"}, {"TextMessage", "A"}, {"TextMessageId", "7"}}));
    book.apply(request("VIPSendTextMessage", {{"RoomNumber", "101"}, {"GuestNumber", "1"}, {"TextMessage", "B"}, {"TextMessageId", "8"}}));
    EXPECT_EQ(book.room("101")->textMessages.size(), 2u);
    // The blank and the leading zero in " 07" must reduce to the same key as the "7" the message
    // was filed under. Finding "B" afterwards shows that the right one of the two went.
    book.apply(request("VIPDeleteTextMessage", {{"RoomNumber", "101"}, {"GuestNumber", "1"}, {"TextMessageId", " 07"}}));
    ASSERT_EQ(book.room("101")->textMessages.size(), 1u);
    EXPECT_EQ(book.room("101")->textMessages.begin()->second, "B");
}

// Room 101 is left out of the resynchronisation, 102 is repeated and 205 is new. Closing the
// bracket must therefore empty 101, keep guest 2 once in 102 and add guest 9 in 205.
TEST(Rooms, ResynchronisationReplacesTheGuestList) {
    RoomBook book;
    book.apply(checkIn("101", "1", "Ana"));
    book.apply(checkIn("102", "2", "Ivo"));
    book.apply(request("VIPDatabaseResyncStart", {}));
    EXPECT_TRUE(book.inResync());
    book.apply(checkIn("102", "2", "Ivo"));
    book.apply(checkIn("205", "9", "Eva"));
    // Inside the bracket the old list still stands.
    EXPECT_EQ(guestsIn(book, "101"), (std::vector<std::string>{"1"}));
    book.apply(request("VIPDatabaseResyncEnd", {}));
    EXPECT_FALSE(book.inResync());
    EXPECT_TRUE(guestsIn(book, "101").empty());
    EXPECT_EQ(guestsIn(book, "102"), (std::vector<std::string>{"2"}));
    EXPECT_EQ(guestsIn(book, "205"), (std::vector<std::string>{"9"}));
    EXPECT_EQ(book.resyncsCompleted(), 1);
}

TEST(Rooms, BillItemsBalanceAndLocatorAnswersAreRecorded) {
    RoomBook book;
    book.apply(request("VIPGuestBillItem", {{"RoomNumber", "204"}, {"GuestNumber", "1733"}, {"ItemAmount", "12.50"}, {"ItemDescription", "Minibar"}}));
    book.apply(request("VIPGuestBillItem", {{"RoomNumber", "204"}, {"GuestNumber", "1733"}, {"ItemAmount", "3.25"}, {"ItemDescription", "Telefon"}}));
    book.apply(request("VIPGuestBillBalance", {{"RoomNumber", "204"}, {"GuestNumber", "1733"}, {"BalanceAmount", "15.75"}}));
    // The balance closes the bill but leaves its items readable; they go when the next bill comes
    // in.
    ASSERT_EQ(book.room("204")->bill.size(), 2u);
    EXPECT_EQ(book.room("204")->bill[1].description, "Telefon");
    EXPECT_EQ(book.room("204")->balance, "15.75");
    // The next bill starts afresh; a balance without items is an empty bill.
    book.apply(request("VIPGuestBillBalance", {{"RoomNumber", "204"}, {"GuestNumber", "1733"}, {"BalanceAmount", "0.00"}}));
    EXPECT_TRUE(book.room("204")->bill.empty());

    book.apply(request("VIPGuestLocatorReport", {{"RoomNumber", "205"}, {"GuestNumber", "9"}, {"AnswerStatus", "TRUE"}}));
    // An empty room number is a valid answer here, for a guest who was not located, and is filed
    // as an empty string under his number.
    book.apply(request("VIPGuestLocatorReport", {{"RoomNumber", ""}, {"GuestNumber", "10"}, {"AnswerStatus", "FALSE"}}));
    EXPECT_EQ(book.locatorAnswers().at("9"), "205");
    EXPECT_EQ(book.locatorAnswers().at("10"), "");
}

// The one field sent is an empty RoomNumber, so an empty value has to count as a missing one. A
// room change names the new room in its refusal, and the locator report asks for the guest, as its
// room may be empty.
TEST(Rooms, RequestsWithoutTheirRoomAreRefusedAndUnknownOnesFlagged) {
    struct Case {
        const char *command;
        const char *refusal;
    } cases[] = {
        {"VIPGuestCheckIn", "Missing RoomNumber"},     {"VIPGuestCheckOut", "Missing RoomNumber"},
        {"VIPGuestRoomChange", "Missing NewRoomNumber"}, {"VIPSetWakeUp", "Missing RoomNumber"},
        {"VIPDoNotDisturb", "Missing RoomNumber"},     {"VIPGuestBillItem", "Missing RoomNumber"},
        {"VIPGuestLocatorReport", "Missing GuestNumber"}, {"VIPSendTextMessage", "Missing RoomNumber"},
    };
    for (const Case &c : cases) {
        RoomBook book;
        Applied a = book.apply(request(c.command, {{"RoomNumber", ""}}));
        // A command that is recognised but incomplete stays known. That keeps it apart from an
        // unsupported one, which the server answers with a different error code.
        EXPECT_TRUE(a.known) << c.command;
        EXPECT_EQ(a.refusal, c.refusal) << c.command;
        // The fields must be checked before the room is created, or a refused request would leave
        // an empty room behind.
        EXPECT_TRUE(book.rooms().empty()) << c.command;
    }
    RoomBook book;
    EXPECT_FALSE(book.apply(request("VIPTeleportGuest", {{"RoomNumber", "101"}})).known);
    // Command names are matched without regard to letter case, as the driver does.
    EXPECT_TRUE(book.apply(request("vipguestcheckin", {{"roomnumber", "101"}})).refusal.empty());
    EXPECT_EQ(guestsIn(book, "101").size(), 1u);
}

}  // namespace
}  // namespace roomlink::exchange
