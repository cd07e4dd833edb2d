// Frame reception: what hostReadByte delivers, and what receiveFrame makes of it.
#include <gtest/gtest.h>

#include "link/frame.h"
#include "support/test_host.h"

namespace roomlink {
namespace {

using testing::frame;
using testing::TestHost;

const std::string kMessage = "<VipMsg Command=\"VIPLinkStatus\" Sequence=\"4\"></VipMsg>";

struct FrameCase {
    const char *name;
    std::string bytes;
    int32_t result;
    std::string text;  // checked when the result is 0
};

class ReceiveFrame : public ::testing::TestWithParam<FrameCase> {};

TEST_P(ReceiveFrame, ReadsOneFrame) {
    TestHost host;
    host.queueBytes(GetParam().bytes);
    std::string text = "left over";
    EXPECT_EQ(receiveFrame(*host.callbacks(), text), GetParam().result);
    if (GetParam().result == 0) {
        EXPECT_EQ(text, GetParam().text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReceiveFrame,
    ::testing::Values(
        FrameCase{"plain", frame(kMessage), 0, kMessage},
        FrameCase{"noise_and_etx_before", "xy\x03z" + frame(kMessage), 0, kMessage},
        FrameCase{"control_bytes_after_stx", frame(kMessage, '\x02', '\x03'), 0, kMessage},
        FrameCase{"second_stx_drops_two_bytes",
                  "\x02" "00<VipMsg Command=\"A\"\x02" "ab Sequence=\"1\"/>\x03", 0,
                  "<VipMsg Command=\"A\" Sequence=\"1\"/>"},
        FrameCase{"empty_frame", "\x02" "00\x03", 1, ""},
        FrameCase{"other_root", frame("<Other/>"), 1, ""},
        FrameCase{"vipmsg_not_at_top_level", frame("<a><VipMsg/></a>"), 1, ""},
        FrameCase{"unended_vipmsg_counts", frame("<VipMsg Command=\"X\"><VipData Field=\"a\"/>"), 0,
                  "<VipMsg Command=\"X\"><VipData Field=\"a\"/>"},
        FrameCase{"nothing_at_all", "", 1, ""},
        FrameCase{"frame_without_etx", "\x02" "00<VipMsg/>", 1, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ReceiveFrame, LinkLostAtEveryPointOfAFrame) {
    const std::string bytes = frame(kMessage);
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        TestHost host;
        host.queueBytes(bytes.substr(0, cut));
        host.queueLinkLost();
        std::string text;
        EXPECT_EQ(receiveFrame(*host.callbacks(), text), -1) << "after " << cut << " bytes";
    }
}

TEST(ReceiveFrame, AFrameCutByASilentLinkIsLostUpToTheNextStx) {
    TestHost host;
    host.queueBytes("\x02" "00<VipMsg Command=\"First\"");
    host.queueNoByte();
    host.queueBytes(" Sequence=\"1\"/>\x03");
    host.queueBytes(frame(kMessage));
    std::string text;
    EXPECT_EQ(receiveFrame(*host.callbacks(), text), 1);
    EXPECT_EQ(receiveFrame(*host.callbacks(), text), 0);
    EXPECT_EQ(text, kMessage);
}

std::string messageOfLength(size_t length) {
    const std::string head = "<VipMsg Command=\"VIPLinkStatus\" Sequence=\"1\">";
    const std::string tail = "</VipMsg>";
    return head + std::string(length - head.size() - tail.size(), ' ') + tail;
}

TEST(ReceiveFrame, TextsUpToOneMebibyteAreReadWholeLongerOnesSkipped) {
    TestHost host;
    const std::string longest = messageOfLength(kMaxFrameText);
    host.queueFrame(longest);
    host.queueFrame(messageOfLength(kMaxFrameText + 1));
    host.queueFrame(kMessage);
    std::string text;
    ASSERT_EQ(receiveFrame(*host.callbacks(), text), 0);
    EXPECT_EQ(text.size(), kMaxFrameText);
    EXPECT_EQ(text, longest);
    EXPECT_EQ(receiveFrame(*host.callbacks(), text), 1);  // skipped up to its ETX
    EXPECT_LE(text.size(), kMaxFrameText);
    ASSERT_EQ(receiveFrame(*host.callbacks(), text), 0);  // the next frame is intact
    EXPECT_EQ(text, kMessage);
}

}  // namespace
}  // namespace roomlink
