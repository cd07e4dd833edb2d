// Confirmation of an event's request from what crosses the link: the request the driver sends and the
// acknowledgement bytes that it reads.
#include <gtest/gtest.h>

#include <algorithm>

#include "daemon/delivery.h"
#include "link/frame.h"
#include "support/fake_exchange.h"

namespace roomlink::host {
namespace {

using testing::composeMessage;

std::string frame(const std::string &text) { return "\x02" "17" + text + "\x03"; }

std::string ack(int64_t sequence, const std::string &success, const std::string &code, const std::string &message) {
    return composeMessage("VIPAcknowledgement", sequence, {{"Success", success}, {"ErrorCode", code}, {"ErrorMsg", message}});
}

struct Case {
    const char *name;
    std::vector<std::string> sent;  // in order, before the bytes
    std::string bytes;
    Delivery::Verdict verdict;
    std::string detail;
};

TEST(DeliveryWatch, JudgesTheEventsRequestByItsOwnAcknowledgement) {
    const std::string checkIn = composeMessage("VIPGuestCheckIn", 7, {{"RoomNumber", "101"}});
    const Case cases[] = {
        {"positive", {checkIn}, frame(ack(7, "TRUE", "0", "OK")), Delivery::kConfirmed, ""},
        {"positive in small letters, split by noise", {checkIn}, "zz\x03" + frame(ack(7, "true", "0", "OK")), Delivery::kConfirmed, ""},
        {"error code 2 is accepted", {checkIn}, frame(ack(7, "FALSE", "2", "duplicate")), Delivery::kConfirmed, ""},
        {"negative", {checkIn}, frame(ack(7, "FALSE", "5", "no such room")), Delivery::kRejected, "5 no such room"},
        {"error code 1 is worth a new attempt, its reason kept", {checkIn}, frame(ack(7, "FALSE", "1", "not bound")),
         Delivery::kLogInAgain, "1 not bound"},
        {"another sequence", {checkIn}, frame(ack(8, "TRUE", "0", "OK")), Delivery::kNoAnswer, ""},
        {"nothing came", {checkIn}, "", Delivery::kNoAnswer, ""},
        {"nothing was sent", {}, frame(ack(7, "TRUE", "0", "OK")), Delivery::kNoRequest, ""},
        // While the request waits, the driver answers the exchange's own message; that answer is not the request.
        {"nested answer first",
         {composeMessage("VIPAcknowledgement", 5001, {{"Success", "TRUE"}}), checkIn},
         frame(composeMessage("VIPRoomStatus", 5001, {{"RoomNumber", "101"}})) + frame(ack(7, "TRUE", "0", "OK")),
         Delivery::kConfirmed, ""},
        {"a later request is not the event's", {checkIn, composeMessage("VIPGuestBillItem", 8, {})},
         frame(ack(8, "TRUE", "0", "OK")), Delivery::kNoAnswer, ""},
    };
    for (const Case &c : cases) {
        DeliveryWatch watch;
        watch.begin(42);
        for (const auto &s : c.sent) watch.sent(s);
        for (char b : c.bytes) watch.received(static_cast<uint8_t>(b));
        Delivery d = watch.finish();
        EXPECT_EQ(d.verdict, c.verdict) << c.name;
        EXPECT_EQ(d.detail, c.detail) << c.name;
        if (!c.sent.empty() && c.verdict != Delivery::kNoRequest) {
            EXPECT_EQ(d.request, "VIPGuestCheckIn") << c.name;
        }
    }
}

TEST(DeliveryWatch, BytesBeforeTheFetchDoNotConfirmTheNextEvent) {
    DeliveryWatch watch;
    for (char b : frame(ack(3, "TRUE", "0", "OK"))) watch.received(static_cast<uint8_t>(b));
    watch.begin(1);
    watch.sent(composeMessage("VIPSetWakeUp", 3, {}));
    Delivery d = watch.finish();
    EXPECT_EQ(d.verdict, Delivery::kNoAnswer);
    // A frame cut in two by the end of one event is still read whole for the next.
    watch.begin(2);
    watch.sent(composeMessage("VIPSetWakeUp", 4, {}));
    std::string f = frame(ack(4, "TRUE", "0", "OK"));
    for (size_t i = 0; i < f.size(); ++i) watch.received(static_cast<uint8_t>(f[i]));
    EXPECT_EQ(watch.finish().verdict, Delivery::kConfirmed);
}

TEST(FrameSniffer, DropsASecondStartAndItsTwoBytesLikeTheDriver) {
    FrameSniffer s;
    std::string bytes = std::string("\x02") + "00<Vip" + "\x02" + "99" + "Msg/>" + "\x03";
    bool complete = false;
    for (char b : bytes) complete = s.feed(static_cast<uint8_t>(b));
    EXPECT_TRUE(complete);
    EXPECT_EQ(s.text(), "<VipMsg/>");
}

TEST(FrameSniffer, AFrameWithoutEndKeepsAtMostTheDriversBoundAndTheNextFrameIsReadWhole) {
    // A peer that never sends ETX: the copy stops at the driver's bound instead of growing with the stream.
    FrameSniffer s;
    const std::string head = "\x02" "00";
    for (char b : head) s.feed(static_cast<uint8_t>(b));
    size_t largest = 0;
    bool anyComplete = false;
    for (size_t i = 0; i < 3 * roomlink::kMaxFrameText; ++i) {
        anyComplete |= s.feed('A');
        largest = std::max(largest, s.text().capacity());
    }
    EXPECT_FALSE(anyComplete);
    EXPECT_LE(largest, 2 * roomlink::kMaxFrameText);
    EXPECT_EQ(s.text().capacity() < 64, true) << "released once the bound was passed";
    EXPECT_TRUE(s.inFrame());
    EXPECT_FALSE(s.feed(0x03)) << "the skipped frame is no message";
    EXPECT_FALSE(s.inFrame());
    bool complete = false;
    for (char b : frame("<VipMsg/>")) complete = s.feed(static_cast<uint8_t>(b));
    EXPECT_TRUE(complete);
    EXPECT_EQ(s.text(), "<VipMsg/>");
}

TEST(FrameSniffer, AFrameOfExactlyTheBoundIsKept) {
    FrameSniffer s;
    std::string text(roomlink::kMaxFrameText, 'x');
    bool complete = false;
    for (char b : frame(text)) complete = s.feed(static_cast<uint8_t>(b));
    EXPECT_TRUE(complete);
    EXPECT_EQ(s.text().size(), roomlink::kMaxFrameText);
}

}  // namespace
}  // namespace roomlink::host
