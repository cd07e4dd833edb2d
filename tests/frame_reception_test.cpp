// Frame reception: what hostReadByte delivers, and what receiveFrame makes of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/compose.h"
#include "link/frame.h"
#include "support/test_host.h"

namespace roomlink {
namespace {

using testing::exchangeMessage;
using testing::frame;
using testing::TestHost;

const std::string kMessage = "<VipMsg Command=\"VIPLinkStatus\" Sequence=\"4\"></VipMsg>";
const char kDropped[] = "Odba\xE8" "ena je preduga\xE8" "ka poruka";

struct FrameCase {
    const char *name;
    std::string bytes;
    int32_t result;
    std::string text;  // checked when the result is 0
};

void PrintTo(const FrameCase &c, std::ostream *os) { *os << c.name; }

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

// The form that gathers the text into the document answers as the text form does, also into a document
// that held an earlier message, and leaves no VipMsg element in the document when no message came.
TEST_P(ReceiveFrame, ReadsOneFrameIntoADocument) {
    const std::string earlier = "<VipMsg Command=\"VIPRoomStatus\" Sequence=\"77\"><VipData Field=\"RoomNumber\" Value=\"101\"/></VipMsg>";
    for (bool reused : {false, true}) {
        TestHost host;
        if (reused) host.queueBytes(frame(earlier));
        host.queueBytes(GetParam().bytes);
        XmlDocument doc;
        if (reused) {
            ASSERT_EQ(receiveFrame(*host.callbacks(), doc), 0);
        }
        ASSERT_EQ(receiveFrame(*host.callbacks(), doc), GetParam().result) << (reused ? "reused" : "fresh");
        if (GetParam().result == 0) {
            EXPECT_EQ(doc.text, GetParam().text);
            EXPECT_EQ(getAttribute(doc, "Command"), std::string(GetParam().text).substr(17, GetParam().text.find('"', 17) - 17));
        } else {
            EXPECT_EQ(getAttribute(doc, "Command"), "") << (reused ? "reused" : "fresh");
            EXPECT_FALSE(findElement(doc, "VipMsg")) << (reused ? "reused" : "fresh");
        }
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

// The text is gathered in blocks: a message of several blocks arrives whole, and the parsed form of the
// frame stands on its VipMsg element, ready to be read without a second parse.
TEST(ReceiveFrame, LongMessageArrivesWholeAndParsed) {
    std::vector<std::pair<std::string, std::string>> fields;
    for (int i = 0; i < 20; ++i)
        fields.emplace_back("Field" + std::to_string(i), std::string(static_cast<size_t>(i), 'v'));
    const std::string message = exchangeMessage("VIPRoomStatus", 9, fields);
    ASSERT_GT(message.size(), 1000u);
    TestHost host;
    host.queueBytes(frame(message));
    std::string text;
    XmlDocument doc;
    ASSERT_EQ(receiveFrame(*host.callbacks(), text, doc), 0);
    EXPECT_EQ(text, message);
    EXPECT_EQ(getAttribute(doc, "Command"), "VIPRoomStatus");
    std::vector<std::string> values;
    while (findChildElement(doc, "VipData")) {
        intoElement(doc);
        values.push_back(getAttribute(doc, "Value"));
        outOfElement(doc);
    }
    ASSERT_EQ(values.size(), 22u);  // the fields, then Date and Time
    EXPECT_EQ(values[19], std::string(19, 'v'));
}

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

// Inside a frame the plain bytes are read in runs into a block of 256 bytes, eight reads between two tests
// for the run's end: a byte that is not plain ends the run, and at every place of a run (every phase of the
// eight, either side of a block's end) it is taken as it is anywhere, and no byte after the frame is read.
TEST(ReceiveFrame, EveryKindOfByteAtEveryPlaceOfARun) {
    const std::string head = "<VipMsg Command=\"VIPLinkStatus\" Sequence=\"1\">";
    const std::string tail = "</VipMsg>";
    const std::string filler(530, 'f');  // the text passes two block ends
    enum Kind { kZero, kOne, kInnerStx, kEtxThere, kSilent, kLost };
    for (Kind kind : {kZero, kOne, kInnerStx, kEtxThere, kSilent, kLost}) {
        for (size_t at = head.size(); at <= head.size() + filler.size(); ++at) {
            const std::string message = head + filler + tail;
            const std::string before = message.substr(0, at), after = message.substr(at);
            TestHost host;
            host.queueBytes("\x02" "00" + before);
            int32_t result = 0;
            std::string text = message;
            size_t reads = 3 + at + 1;  // up to the byte that ends the frame early, or the frame's ETX
            switch (kind) {
                case kZero:  // kept, and the text ends there
                    host.queueBytes(std::string(1, '\0') + after + "\x03");
                    text = before;
                    reads = 3 + message.size() + 2;
                    break;
                case kOne:
                    host.queueBytes("\x01" + after + "\x03");
                    text = before + '\x01' + after;
                    reads = 3 + message.size() + 2;
                    break;
                case kInnerStx:
                    host.queueBytes("\x02" "ab" + after + "\x03");
                    reads = 3 + message.size() + 4;
                    break;
                case kEtxThere:
                    host.queueBytes("\x03" + after + "\x03");
                    text = before;
                    break;
                case kSilent:
                    host.queueNoByte();
                    host.queueBytes(after + "\x03");
                    result = 1;
                    break;
                case kLost:
                    host.queueLinkLost();
                    host.queueBytes(after + "\x03");
                    result = -1;
                    break;
            }
            host.queueFrame(kMessage);
            XmlDocument doc;
            SCOPED_TRACE("kind " + std::to_string(kind) + " at " + std::to_string(at));
            ASSERT_EQ(receiveFrame(*host.callbacks(), doc), result);
            EXPECT_EQ(static_cast<size_t>(host.reads), reads);
            if (result == 0) {
                EXPECT_TRUE(doc.text == text);
            }
            // what is left of the frame is passed over, and the next frame arrives whole
            if (kind == kEtxThere || kind == kSilent || kind == kLost) {
                ASSERT_EQ(receiveFrame(*host.callbacks(), doc), 0);
                EXPECT_EQ(doc.text, kMessage);
            }
        }
    }
}

std::string messageOfLength(size_t length) {
    const std::string head = "<VipMsg Command=\"VIPLinkStatus\" Sequence=\"1\">";
    const std::string tail = "</VipMsg>";
    return head + std::string(length - head.size() - tail.size(), ' ') + tail;
}

TEST(ReceiveFrame, TextsUpToOneMebibyteAreReadWholeLongerOnesSkippedAndLoggedOnce) {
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
    EXPECT_EQ(host.logTexts(), std::vector<std::string>{kDropped});
}

// A frame several times the bound: each call gives up after one frame's worth of bytes, the following calls
// pass over the rest, and the frame after it arrives whole.
TEST(ReceiveFrame, TheRestOfAnOverlongFrameIsSkippedOverTheFollowingCalls) {
    TestHost host;
    host.queueFrame(messageOfLength(2 * kMaxFrameText + kMaxFrameText / 2));
    host.queueFrame(kMessage);
    std::string text;
    std::vector<int32_t> results;
    for (int call = 0; call < 6 && (results.empty() || results.back() != 0); ++call) {
        const int before = host.reads;
        results.push_back(receiveFrame(*host.callbacks(), text));
        EXPECT_LE(static_cast<size_t>(host.reads - before), kMaxFrameBytes);
    }
    EXPECT_EQ(results, (std::vector<int32_t>{1, 1, 0}));
    EXPECT_EQ(text, kMessage);
    EXPECT_EQ(host.logTexts(), std::vector<std::string>{kDropped});
}

// Each frame's bound counts from its own STX: what came before it (noise, or the rest of a frame dropped as
// overlong) never costs a frame within the bound its place. The link is played through every call that reads
// it, and each call stays within two bounds' worth of reads.
struct BoundCase {
    const char *name;
    std::string bytes;
    std::vector<std::string> texts;  // the frames read whole, in order
    size_t dropped;                  // frames logged as overlong
};

void PrintTo(const BoundCase &c, std::ostream *os) { *os << c.name; }

class FrameBound : public ::testing::TestWithParam<BoundCase> {};

// A frame of `bytes` bytes in all, STX and ETX included.
std::string frameOfBytes(size_t bytes) { return frame(messageOfLength(bytes - 4)); }

TEST_P(FrameBound, EveryFrameWithinTheBoundIsReadWhole) {
    TestHost host;
    const std::string &bytes = GetParam().bytes;
    size_t at = 0;
    host.linkWithoutEnd = [&bytes, &at](uint8_t &byte) {
        if (at == bytes.size()) return false;
        byte = static_cast<uint8_t>(bytes[at++]);
        return true;
    };
    std::vector<std::string> texts;
    std::string text;
    for (int call = 0; call < 20 && at < bytes.size(); ++call) {
        const int before = host.reads;
        if (receiveFrame(*host.callbacks(), text) == 0) texts.push_back(text);
        EXPECT_LE(static_cast<size_t>(host.reads - before), 2 * kMaxFrameBytes) << "call " << call;
    }
    EXPECT_EQ(at, bytes.size());
    ASSERT_EQ(texts.size(), GetParam().texts.size());
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_TRUE(texts[i] == GetParam().texts[i]) << "frame " << i;
    EXPECT_EQ(host.logTexts(), std::vector<std::string>(GetParam().dropped, kDropped));
}

const std::string kFullText = messageOfLength(kMaxFrameText);
const std::string kNoiseSlice(kMaxFrameBytes, 'n');
// An ordinary message of 54 bytes.
const std::string &kOrdinary = kMessage;

INSTANTIATE_TEST_SUITE_P(
    Table, FrameBound,
    ::testing::Values(
        BoundCase{"OneNoiseByteThenAFrameOfTheBound", "x" + frame(kFullText), {kFullText}, 0},
        BoundCase{"HalfAMebibyteOfNoiseThen600KiB", std::string(512 * 1024, 'n') + frame(messageOfLength(600 * 1024)),
                  {messageOfLength(600 * 1024)}, 0},
        BoundCase{"OverlongThen700KiB", frameOfBytes(1536 * 1024) + frame(messageOfLength(700 * 1024)),
                  {messageOfLength(700 * 1024)}, 1},
        BoundCase{"OverlongOfTwoBoundsLess20ThenOrdinary", frameOfBytes(2 * kMaxFrameBytes - 20) + frame(kOrdinary),
                  {kOrdinary}, 1},
        // the noise fills the first call's slice to its last byte, then to the byte before its end
        BoundCase{"AWholeSliceOfNoiseThenAFrameOfTheBound", kNoiseSlice + frame(kFullText), {kFullText}, 0},
        BoundCase{"NoiseShortOfASliceThenAFrameOfTheBound", kNoiseSlice.substr(1) + frame(kFullText), {kFullText}, 0},
        BoundCase{"OneByteBeyondTheBoundThenTheBound", frameOfBytes(kMaxFrameBytes + 1) + frame(kFullText),
                  {kFullText}, 1},
        BoundCase{"FiveBoundsOverlongThenOrdinary", frameOfBytes(5 * kMaxFrameBytes) + frame(kOrdinary), {kOrdinary},
                  1},
        BoundCase{"FramesOfTheBoundBackToBack", frame(kFullText) + frame(kOrdinary) + frame(kFullText),
                  {kFullText, kOrdinary, kFullText}, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Three peers that send without end, none of them ever completing a frame.
struct EndlessCase {
    const char *name;
    std::string prefix;   // sent once
    std::string pattern;  // then repeated for ever
    std::vector<std::string> logsAfterTwoCalls;
    std::vector<size_t> readsPerCall = {kMaxFrameBytes, kMaxFrameBytes};
};

void PrintTo(const EndlessCase &c, std::ostream *os) { *os << c.name; }

class EndlessPeer : public ::testing::TestWithParam<EndlessCase> {};

TEST_P(EndlessPeer, EveryCallEndsWithinItsBounds) {
    TestHost host;
    host.queueBytes(GetParam().prefix);
    size_t next = 0;
    const std::string pattern = GetParam().pattern;
    // Far more than any call may read, but not endless: a driver that reads on fails instead of hanging.
    host.linkWithoutEnd = [&next, &pattern](uint8_t &byte) {
        byte = static_cast<uint8_t>(pattern[next++ % pattern.size()]);
        return next < 8 * kMaxFrameBytes;
    };
    std::string text;
    for (int call = 0; call < 2; ++call) {
        const int before = host.reads;
        EXPECT_EQ(receiveFrame(*host.callbacks(), text), 1);
        EXPECT_EQ(static_cast<size_t>(host.reads - before), GetParam().readsPerCall[static_cast<size_t>(call)]);
        EXPECT_LE(text.size(), kMaxFrameText);
    }
    EXPECT_EQ(host.logTexts(), GetParam().logsAfterTwoCalls);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, EndlessPeer,
    ::testing::Values(EndlessCase{"NoiseWithoutStx", "", "noise\x03", {}},
                      // the first call drops the frame; the next ones read its endless rest as noise
                      EndlessCase{"FrameWithoutEtx", "\x02" "00<VipMsg>", "<VipData/>", {kDropped}},
                      // the text never grows, but every call is one frame that does not end
                      // the second call passes over the byte left of the triplet the first one ended in
                      EndlessCase{"StxAndTwoBytesOverAndOver", "", "\x02" "ab", {kDropped, kDropped},
                                  {kMaxFrameBytes, kMaxFrameBytes + 1}},
                      // the frame has its whole bound after half a slice of noise; then its rest is noise
                      EndlessCase{"NoiseThenFrameWithoutEtx", std::string(kMaxFrameBytes / 2, 'n') + "\x02" "00<VipMsg>",
                                  "<VipData/>", {kDropped}, {kMaxFrameBytes / 2 + kMaxFrameBytes, kMaxFrameBytes}}),
    [](const auto &info) { return std::string(info.param.name); });

// The main loop goes on against such a peer: host events go out and a stop request is noticed.
TEST(EndlessPeer, TheMainLoopGoesOnAndStops) {
    sequenceCounter = 0;
    TestHost host;
    host.answerLogIn();
    testing::EventSpec event;
    event.commandCode = "63";
    event.roomNumber = "101";
    event.lineStatus = "2";
    host.events = {event, event};
    size_t sent = 0;
    host.linkWithoutEnd = [&sent](uint8_t &byte) {
        byte = 'x';
        return ++sent < 8 * kMaxFrameBytes;
    };
    const int stopAfter = static_cast<int>(3 * kMaxFrameBytes);
    host.stopWhen = [stopAfter](const TestHost &h) { return h.reads > stopAfter; };
    EXPECT_EQ(host.run(), 0);
    EXPECT_EQ(host.completed.size(), 2u);
    EXPECT_LE(host.reads, stopAfter + static_cast<int>(kMaxFrameBytes));
    EXPECT_EQ(host.sentCommands().back(), "VIPUnbind");
}

}  // namespace
}  // namespace roomlink
