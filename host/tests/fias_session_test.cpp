// The PMS's FIAS link without a socket: the record reader, the link's set-up and supervision on the host's clock
// seam, the PMS's records as queued hotel events (rooms mapped onto extensions), and the postings' delivery.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fias/record.h"
#include "store/fias_rooms.h"
#include "fias/session.h"
#include "store/store.h"
#include "support/processes.h"

namespace roomlink::host::fias {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> records(const std::string &bytes) {
    RecordReader reader;
    std::vector<RecordReader::Item> items;
    reader.feed(bytes.data(), bytes.size(), items);
    std::vector<std::string> out;
    for (const auto &i : items) out.push_back(i.kind == RecordReader::Item::kRecord ? i.text : i.kind == RecordReader::Item::kOverlong ? "overlong " + std::to_string(i.bytes) : "garbage " + std::to_string(i.bytes));
    return out;
}

TEST(FiasRecordTest, TheReaderSplitsFramesAndBoundsWhatIsNoRecord) {
    struct Case {
        const char *name;
        std::string bytes;
        std::vector<std::string> items;
    } cases[] = {
        {"two records", "\x02LA|DA270102|\x03\x02LE|\x03", {"LA|DA270102|", "LE|"}},
        {"line ends between records are no garbage", "\x02LA|\x03\r\n\x02LE|\x03", {"LA|", "LE|"}},
        {"garbage before a record", "xyz\x02LA|\x03", {"garbage 3", "LA|"}},
        {"a frame without its end is abandoned at the next start", "\x02GI|RN1\x02LA|\x03", {"garbage 7", "LA|"}},
        {"an overlong frame is skipped to its end", "\x02" + std::string(kMaxRecordBytes + 10, 'A') + "\x03\x02LA|\x03",
         {"overlong " + std::to_string(kMaxRecordBytes + 12), "LA|"}},
    };
    for (const Case &c : cases) EXPECT_EQ(records(c.bytes), c.items) << c.name;
    // Fed a byte at a time, the same.
    RecordReader reader;
    std::vector<RecordReader::Item> items;
    std::string bytes = "\x02GI|RN101|G#7|\x03";
    for (char b : bytes) reader.feed(&b, 1, items);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].text, "GI|RN101|G#7|");
}

TEST(FiasRecordTest, FieldsAreReadInAnyOrderAndWrittenInOneForm) {
    Record r;
    std::string why, skipped;
    ASSERT_TRUE(parseRecord("gi|GFAndreas|RN101|X|G#1733|GNKoehler, A.|", r, why, &skipped));
    EXPECT_EQ(r.type, "GI");
    EXPECT_EQ(r.get("RN"), "101");
    EXPECT_EQ(r.get("GN"), "Koehler, A.");
    EXPECT_EQ(r.get("ZZ"), "");
    EXPECT_EQ(skipped, "X");
    for (const char *bad : {"", "G", "|RN1|", "GIRN101|"}) EXPECT_FALSE(parseRecord(bad, r, why)) << bad;
    // A separator or control character in a value cannot end the record.
    EXPECT_EQ(formatRecord(Record{"PS", {}}.add("RN", "1|2").add("CT", "a\x03" "b")), "\x02PS|RN1 2|CTa b|\x03");
    EXPECT_EQ(textFromPms("K\xf6hler"), "K\xc3\xb6hler");  // Latin-1 from an ANSI PMS
    EXPECT_EQ(textFromPms("K\xc3\xb6hler"), "K\xc3\xb6hler");
    EXPECT_EQ(dateTimeFromFias("270103", "0630"), "2027-01-03 06:30:00");
    EXPECT_EQ(dateTimeFromFias("271303", "0630"), "");
    EXPECT_EQ(dateTimeFromFias("270103", "6:30"), "");
}

class FiasSessionTest : public ::testing::Test {
protected:
    FiasSessionTest() {
        time_.now = [this] { return now_; };
        setFiasMark(store_, true);
        session_ = std::make_unique<Session>(store_, options_, time_, [this] { ++wakes_; });
    }

    // What the session wrote since the last call, record by record.
    std::vector<std::string> written() {
        std::vector<std::string> out = records(session_->output());
        session_->output().clear();
        return out;
    }
    void pms(const std::string &text) {
        std::string framed = "\x02" + text + "\x03";
        session_->received(framed.data(), framed.size());
    }
    void linkUp() {
        session_->connected();
        pms("LS|DA270102|TI080000|");
        pms("LA|DA270102|TI080000|");
        ASSERT_EQ(session_->state(), Session::kUp);
        written();
    }
    void advance(std::chrono::milliseconds d) {
        now_ += d;
        session_->tick();
    }
    std::vector<Event> queued() { return store_.events(100); }
    std::string postingState(int64_t seq) {
        auto s = store_.database().cached("SELECT state FROM fias_postings WHERE seq = ?");
        s->bind(1, seq);
        return s->step() ? s->text(0) : "";
    }
    static bool startsWith(const std::string &s, const std::string &p) { return s.rfind(p, 0) == 0; }

    testing::TempDir dir_;
    Store store_{dir_ / "hotel.db"};
    SessionOptions options_{30, 20, 2, false};
    SteadyTime time_;
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 1000h;
    int wakes_ = 0;
    std::unique_ptr<Session> session_;
};

TEST_F(FiasSessionTest, TheLinkIsSetUpByStartDescriptionRecordsAndAlive) {
    session_->connected();
    std::vector<std::string> out = written();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(startsWith(out[0], "LS|DA")) << out[0];
    pms("LS|DA270102|TI080000|");
    out = written();
    ASSERT_GE(out.size(), 3u);
    EXPECT_TRUE(startsWith(out.front(), "LD|DA")) << out.front();
    EXPECT_NE(out.front().find("|IFPB|"), std::string::npos) << out.front();
    EXPECT_NE(std::find(out.begin(), out.end(), "LR|RIPS|FLRNPTP#TADDDUDATI|"), out.end());
    EXPECT_NE(std::find(out.begin(), out.end(), "LR|RIGI|FLRNG#GSGNGFGTGLGVGG|"), out.end());
    EXPECT_TRUE(startsWith(out.back(), "LA|")) << out.back();
    EXPECT_EQ(session_->state(), Session::kConfiguring);
    pms("LA|DA270102|TI080000|");
    EXPECT_EQ(session_->state(), Session::kUp);
}

TEST_F(FiasSessionTest, RecordsBeforeTheLinkIsSetUpAreRefusedAndTheStartIsRepeated) {
    session_->connected();
    written();
    now_ += 5s;
    pms("GI|RN101|G#1733|GNKoehler|");
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(session_->counters.refused, 1);
    std::vector<std::string> out = written();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(startsWith(out[0], "LS|"));
    // After the set-up the same record is taken.
    pms("LS|");
    pms("LA|");
    pms("GI|RN101|G#1733|GNKoehler|");
    ASSERT_EQ(queued().size(), 1u);
    EXPECT_EQ(wakes_, 1);
}

TEST_F(FiasSessionTest, AnUnansweredLinkAliveResetsTheLinkOnTheClockSeam) {
    linkUp();
    advance(29s);
    EXPECT_TRUE(written().empty());
    advance(1s);
    std::vector<std::string> out = written();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(startsWith(out[0], "LA|DA")) << out[0];
    pms("LA|");  // answered: the next one is due a period later
    advance(30s);
    EXPECT_FALSE(session_->resetWanted());
    written();
    advance(29s);
    EXPECT_FALSE(session_->resetWanted());
    advance(1s);
    EXPECT_TRUE(session_->resetWanted());
}

TEST_F(FiasSessionTest, APmsThatSendsLinkAliveOfItsOwnIsAnsweredOncePerPeriodNotInALoop) {
    linkUp();
    pms("LA|");
    pms("LA|");  // as a PMS would answer roomlink's answer
    EXPECT_EQ(written().size(), 1u);
    now_ += 10s;
    pms("LA|");
    EXPECT_TRUE(written().empty());
    now_ += 20s;
    pms("LA|");
    EXPECT_EQ(written().size(), 1u);
}

TEST_F(FiasSessionTest, APostingIsNotMarkedWrittenWhileThePmsHasNotReadWhatWentBefore) {
    linkUp();
    session_->output() = "\x02LA|\x03";  // still in the buffer: the PMS reads nothing
    store_.postRoomStatus({"101", "2", "2027-01-03 09:00:00"});
    session_->tick();
    EXPECT_EQ(postingState(1), "pending");
    written();
    session_->tick();
    EXPECT_EQ(postingState(1), "delivered");
    EXPECT_EQ(written(), std::vector<std::string>{"RE|RN101|RS2|"});
}

TEST_F(FiasSessionTest, GarbageIsBoundedAndAnOverlongRecordSkippedWithTheLinkKept) {
    linkUp();
    std::string overlong = "\x02GI|RN101|GN" + std::string(kMaxRecordBytes, 'A') + "|\x03";
    session_->received(overlong.data(), overlong.size());
    EXPECT_EQ(session_->counters.overlong, 1);
    EXPECT_FALSE(session_->resetWanted());
    EXPECT_TRUE(queued().empty());
    pms("GI|RN101|G#1|GNKept|");
    EXPECT_EQ(queued().size(), 1u);
    std::string garbage(kMaxGarbageBytes / 2, 'x');
    session_->received(garbage.data(), garbage.size());
    EXPECT_FALSE(session_->resetWanted());
    session_->received(garbage.data(), garbage.size());
    session_->received("xx", 2);
    EXPECT_TRUE(session_->resetWanted());
}

TEST_F(FiasSessionTest, ASuiteWithTwoExtensionsGetsBothAndASecondReservationSharesTheRoom) {
    setRoomExtensions(store_, "12A", {"1201", "1202"});
    linkUp();
    pms("GI|RN12A|G#500|GNNamenlos-Langername, Maria Theresia Walburga Amalia Christina|GFMaria|GG77|");
    std::vector<Event> e = queued();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].room, "1201");
    EXPECT_EQ(e[1].room, "1202");
    auto g = store_.guestById(e[0].guestId);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->lastName, "Namenlos-Langername, Maria Theresia Walburga Amalia Christina");
    ASSERT_EQ(pmsGuestsOf(store_, "500").size(), 2u);
    EXPECT_EQ(pmsGuestsOf(store_, "500")[0].group, "77");
    // The same check-in again (a repeat after a lost link) queues nothing; a second reservation shares.
    pms("GI|RN12A|G#500|GNNamenlos-Langername, Maria Theresia Walburga Amalia Christina|GFMaria|GG77|");
    EXPECT_EQ(queued().size(), 2u);
    pms("GI|RN12A|G#501|GNZweiter|");
    ASSERT_EQ(queued().size(), 4u);
    EXPECT_TRUE(queued()[3].share);
    EXPECT_EQ(store_.guestsInRoom("1201").size(), 2u);
    // The check-out of the first reservation leaves the second in.
    pms("GO|RN12A|G#500|");
    EXPECT_EQ(store_.guestsInRoom("1201").size(), 1u);
    EXPECT_EQ(store_.guestsInRoom("1201")[0].guestNumber, "501");
}

TEST_F(FiasSessionTest, ARoomChangeMovesTheGuestFromTheOldRoomsExtensions) {
    linkUp();
    pms("GI|RN101|G#1733|GNKoehler|GFAndreas|");
    pms("GC|RN102|RO101|G#1733|GNKoehler-Maier|");
    std::vector<Event> e = queued();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[1].code, "51");
    EXPECT_EQ(e[1].oldRoom, "101");
    EXPECT_EQ(e[1].room, "102");
    EXPECT_EQ(e[2].code, "52");
    EXPECT_EQ(store_.guestsInRoom("102").at(0).lastName, "Koehler-Maier");
    // A change without RO is a change of guest data; one that names nobody queues nothing.
    pms("GC|RN102|G#1733|GTDr.|");
    EXPECT_EQ(queued().size(), 4u);
    pms("GC|RN105|G#999|GTDr.|");
    EXPECT_EQ(queued().size(), 4u);
    EXPECT_EQ(session_->counters.eventsRefused, 1);
}

TEST_F(FiasSessionTest, WakeUpsAndRoomEquipmentBecomeTheirEvents) {
    linkUp();
    pms("GI|RN101|G#1733|GNKoehler|");
    pms("WR|RN101|DA991231|TI0630|");
    pms("WC|RN101|");
    pms("RE|RN101|MLY|DNN|CS3|RS1|");
    std::vector<std::string> codes;
    for (const Event &e : queued()) codes.push_back(e.code);
    EXPECT_EQ(codes, (std::vector<std::string>{"76", "64", "65", "63", "54", "53"}));
    EXPECT_EQ(queued()[1].wakeAt, "2099-12-31 06:30:00");
    EXPECT_TRUE(queued()[4].switchOn);    // the lamp
    EXPECT_FALSE(queued()[5].switchOn);   // do not disturb
    // A lamp for an empty room is refused whole, logged, nothing queued.
    pms("RE|RN777|MLY|");
    EXPECT_EQ(queued().size(), 6u);
}

TEST_F(FiasSessionTest, TheResyncChecksOutThePmsGuestsItDoesNotNameAgain) {
    linkUp();
    pms("GI|RN101|G#1|GNStays|");
    pms("GI|RN102|G#2|GNLeft|");
    pms("DS|");
    pms("GI|RN101|G#1|GNStays|SF|");
    pms("GI|RN103|G#3|GNNew|SF|");
    pms("DE|");
    EXPECT_EQ(store_.guestsInRoom("101").size(), 1u);
    EXPECT_TRUE(store_.guestsInRoom("102").empty());
    EXPECT_EQ(store_.guestsInRoom("103").size(), 1u);
}

TEST_F(FiasSessionTest, AChargeIsDeliveredOnlyOnThePositiveAnswerAndRepeatedUnderItsNumberOnSilence) {
    linkUp();
    session_->tick();  // nothing waits yet: later passes read the postings only when the daemon has committed
    Store daemon(dir_ / "hotel.db");
    ASSERT_TRUE(daemon.postCharge({"101", "0123456789", "2027-01-02 10:15:30", 3725, 14.7, ""}));
    session_->tick();
    std::vector<std::string> out = written();
    ASSERT_EQ(out, std::vector<std::string>{"PS|RN101|PTC|P#1|TA1470|DD0123456789|DU010205|DA270102|TI101530|"});
    EXPECT_EQ(postingState(1), "sent");
    advance(19s);
    EXPECT_TRUE(written().empty());
    advance(1s);
    EXPECT_EQ(written(), out);  // the answer was lost: the same posting again
    pms("PA|RN101|P#1|ASOK|");
    session_->tick();  // the answers are marked with the next write of the postings
    EXPECT_EQ(postingState(1), "delivered");
    pms("PA|RN101|P#1|ASOK|");  // the answer to the repeat
    EXPECT_EQ(session_->counters.answersAgain, 1);
    advance(60s);
    for (const std::string &r : written()) EXPECT_FALSE(startsWith(r, "PS|")) << r;
}

TEST_F(FiasSessionTest, PostingsSentBeforeADropOrARestartGoAgainAndARefusalIsKept) {
    setRoomExtensions(store_, "12A", {"1201", "1202"});
    linkUp();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_.postCharge({"1202", "4711", "2027-01-02 10:15:3" + std::to_string(i), 35, 0.4, ""}));
    session_->tick();
    std::vector<std::string> out = written();
    ASSERT_EQ(out.size(), 2u);  // the window
    EXPECT_TRUE(startsWith(out[0], "PS|RN12A|PTC|P#1|TA40|")) << out[0];
    pms("PA|P#1|ASNG|CTguest not found|");
    session_->tick();  // the answers are marked with the next write of the postings
    EXPECT_EQ(postingState(1), "refused");
    // The PMS drops the link; a new daemon (a new session on the same store) sends P#2 again, then P#3.
    session_->disconnected();
    session_ = std::make_unique<Session>(store_, options_, time_, nullptr);
    linkUp();
    session_->tick();
    out = written();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(startsWith(out[0], "PS|RN12A|PTC|P#2|")) << out[0];
    EXPECT_TRUE(startsWith(out[1], "PS|RN12A|PTC|P#3|")) << out[1];
    pms("PA|P#2|ASOK|");
    pms("PA|P#3|ASOK|");
    session_->tick();  // the answers are marked with the next write of the postings
    EXPECT_EQ(postingState(2), "delivered");
    EXPECT_EQ(postingState(3), "delivered");
}

TEST_F(FiasSessionTest, WakeUpResultsAndRoomStatusGoAsSubscribed) {
    linkUp();
    store_.postWakeUp({"22", "101", "2027-01-03 06:30:00", "BUSY", "2027-01-03 06:30:05"});
    store_.postRoomStatus({"101", "2", "2027-01-03 09:00:00"});
    session_->tick();
    EXPECT_EQ(written(), (std::vector<std::string>{"WA|RN101|DA270103|TI063000|ASBY|", "RE|RN101|RS2|"}));
    EXPECT_EQ(postingState(1), "delivered");
    // A PMS that subscribed to WA alone gets no room status.
    session_->connected();
    pms("LS|");
    pms("LR|RIWA|FLRNASDATI|");
    pms("LA|");
    written();
    store_.postRoomStatus({"101", "3", "2027-01-03 09:10:00"});
    store_.postWakeUp({"22", "101", "2027-01-04 06:30:00", "ANSWERED", "2027-01-04 06:30:05"});
    session_->tick();
    EXPECT_EQ(written(), std::vector<std::string>{"WA|RN101|DA270104|TI063000|ASOK|"});
    EXPECT_EQ(postingState(3), "held");
}

}  // namespace
}  // namespace roomlink::host::fias
