// A Windows host loads the real roomlink.dll the way a field host does (LoadLibrary, GetProcAddress "Run"),
// and plays a log-in, a check-in from a host event, an incoming call charge and the log-out against scripted
// bytes. Host and DLL share msvcrt.dll, so the texts cross in both directions on its one heap: the DLL's texts
// are live blocks of the host's heap, and the host's texts are released, copied on write and freed by the DLL.
#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <malloc.h>

#include <clocale>
#include <regex>
#include <string>
#include <vector>

#include "support/test_host.h"

namespace roomlink {
namespace {

using testing::commandOf;
using testing::exchangeMessage;
using testing::fieldOf;
using testing::sequenceOf;
using testing::TestHost;

// The DLL beside the test executable, found by the loader's usual search from the application's folder.
class Library {
public:
    Library() : module_(LoadLibraryA("roomlink.dll")) {}
    ~Library() {
        if (module_ != nullptr) FreeLibrary(module_);
    }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;
    HMODULE module() const { return module_; }
    // GetProcAddress's type names no signature; the header's RoomlinkRunFn is the one to call through.
    RoomlinkRunFn run() const {
        return reinterpret_cast<RoomlinkRunFn>(reinterpret_cast<void (*)()>(GetProcAddress(module_, "Run")));
    }

private:
    HMODULE module_;
};

// What the heap checks see, reached from the wrapped host operations (which get only the TestHost context).
struct HeapChecks {
    HostGetGuestRecordFn guestRecord = nullptr;
    HostFetchEventFn fetchEvent = nullptr;
    std::vector<std::string> problems;
    HostText sharedGuestNumber{};  // the host's own reference to the guest number it handed over
    HostText sharedRoom{};         // the host's own reference to the event's room
    int dllTexts = 0;              // texts of the DLL that the host checked and released
};
HeapChecks *checks = nullptr;

// A text is one malloc block from its header on; _msize fails on a block of any other heap.
bool liveBlockOfThisHeap(HostText text) {
    if (rlTextHeader(text)->references < 1) return false;
    const size_t size = _msize(rlTextHeader(text));
    return size != static_cast<size_t>(-1) &&
           size >= sizeof(RoomlinkTextHeader) + static_cast<size_t>(rlTextLength(text)) + 1;
}

int32_t ROOMLINK_CALL checkedGuestRecord(void *context, HostText room, GuestRecord *guest) {
    // The room comes by value from the DLL: a block of msvcrt.dll's heap, released here by the host's free.
    if (!liveBlockOfThisHeap(room)) checks->problems.push_back("the room text is no block of the host's heap");
    ++checks->dllTexts;
    const int32_t result = checks->guestRecord(context, room, guest);
    // The host keeps a reference to the guest number it assigned, so the DLL's rewrite of " 0055" into "55"
    // must copy, not write into the shared characters.
    checks->sharedGuestNumber = rlTextShare(guest->guestNumber);
    return result;
}

int32_t ROOMLINK_CALL checkedFetchEvent(void *context, HostEvent *event) {
    const int32_t result = checks->fetchEvent(context, event);
    if (result == 0) checks->sharedRoom = rlTextShare(event->roomNumber);
    return result;
}

std::string withoutClock(const std::string &message) {
    static const std::regex kClock(R"re(Field="(Date|Time)" Value="[0-9]*")re");
    return std::regex_replace(message, kClock, "Field=\"$1\" Value=\"\"");
}

class DllHost : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(library.module(), nullptr) << "LoadLibrary failed: " << GetLastError();
        run = library.run();
        ASSERT_NE(run, nullptr);
        heap.guestRecord = host.callbacks()->hostGetGuestRecord;
        heap.fetchEvent = host.callbacks()->hostFetchEvent;
        host.mutableCallbacks().hostGetGuestRecord = checkedGuestRecord;
        host.mutableCallbacks().hostFetchEvent = checkedFetchEvent;
        checks = &heap;
    }
    void TearDown() override { checks = nullptr; }

    Library library;
    RoomlinkRunFn run = nullptr;
    TestHost host;
    HeapChecks heap;
};

TEST_F(DllHost, ExportsRunByItsBareNameOnly) {
    EXPECT_EQ(GetProcAddress(library.module(), "Run@4"), nullptr);
    EXPECT_EQ(GetProcAddress(library.module(), "_Run"), nullptr);
    EXPECT_EQ(GetProcAddress(library.module(), "DllMain"), nullptr);
    EXPECT_EQ(GetProcAddress(library.module(), "runMainLoop"), nullptr);
}

TEST_F(DllHost, LogInCheckInCallChargeAndLogOut) {
    host.guests["101"] = {" 0055", "Ana", "Horvat", "Mrs", "HR", "Zagreb"};
    testing::EventSpec checkIn;
    checkIn.commandCode = "76";
    checkIn.roomNumber = "101";
    checkIn.guestId = 31;
    host.events.push_back(checkIn);
    host.queueAfterLogIn(exchangeMessage("VIPPhoneChargePosting", 17,
                                         {{"RoomNumber", "118"}, {"DialedDigits", "0123456789"},
                                          {"Duration", "3725"}, {"TotalCost", "14.70"},
                                          {"PostingDate", "20240402"}, {"PostingTime", "101530"}}));
    // The host's numeric locale is the DLL's too: one C run-time.
    const std::string savedLocale = std::setlocale(LC_NUMERIC, nullptr);
    ASSERT_NE(std::setlocale(LC_NUMERIC, "Croatian_Croatia.1250"), nullptr);

    EXPECT_EQ(run(host.callbacks()), 0);
    std::setlocale(LC_NUMERIC, savedLocale.c_str());

    // The bytes sent: exactly the composed texts, no framing and no terminating zero, numbered from 0.
    ASSERT_EQ(host.sentCommands(),
              (std::vector<std::string>{"VIPBind", "VIPGuestCheckIn", "VIPAcknowledgement", "VIPUnbind"}));
    for (size_t i = 0; i < host.sent.size(); ++i) {
        EXPECT_EQ(host.sent[i].rfind("<VipMsg Command=\"", 0), 0u) << host.sent[i];
        EXPECT_EQ(host.sent[i].back(), '>') << host.sent[i];
        EXPECT_EQ(host.sent[i].find('\0'), std::string::npos);
    }
    EXPECT_EQ(withoutClock(host.sent[0]),
              "<VipMsg Command=\"VIPBind\" Sequence=\"0\">"
              "<VipData Field=\"Version\" Value=\"11\" Type=\"Numerical\"/>"
              "<VipData Field=\"UserName\" Value=\"hotel\" Type=\"String\"/>"
              "<VipData Field=\"Password\" Value=\"secret\" Type=\"String\"/>"
              "<VipData Field=\"Date\" Value=\"\" Type=\"String\"/>"
              "<VipData Field=\"Time\" Value=\"\" Type=\"String\"/></VipMsg>");
    EXPECT_EQ(sequenceOf(host.sent[1]), 1);
    EXPECT_EQ(fieldOf(host.sent[1], "RoomNumber"), "101");
    EXPECT_EQ(fieldOf(host.sent[1], "GuestNumber"), "55");
    EXPECT_EQ(fieldOf(host.sent[1], "GuestFirstName"), "Ana");
    EXPECT_EQ(fieldOf(host.sent[1], "GuestLastName"), "Horvat");
    // The charge arrived while the check-in waited for its acknowledgement and is answered at once, with its
    // own number.
    EXPECT_EQ(sequenceOf(host.sent[2]), 17);
    EXPECT_EQ(fieldOf(host.sent[2], "Success"), "TRUE");
    EXPECT_EQ(sequenceOf(host.sent[3]), 2);

    // The host calls made.
    EXPECT_EQ(host.traceOf("user-name"), std::vector<std::string>{"user-name 255"});
    EXPECT_EQ(host.traceOf("guest-record"), std::vector<std::string>{"guest-record 101 id=31"});
    EXPECT_EQ(host.traceOf("complete"), std::vector<std::string>{"complete 76 101"});
    EXPECT_TRUE(host.failed.empty());
    EXPECT_EQ(host.linkStatuses.front(), 0);
    ASSERT_EQ(host.charges.size(), 1u);
    EXPECT_EQ(host.charges[0].command, 105);
    EXPECT_EQ(host.charges[0].room, "118");
    EXPECT_EQ(host.charges[0].digits, "0123456789");
    EXPECT_DOUBLE_EQ(host.charges[0].cost, 14.7);
    EXPECT_EQ(rlTimeSpanSeconds(host.charges[0].duration), 3725);
    EXPECT_EQ(testing::describe(host.charges[0].posted), "2024-04-02 10:15:30");
    const std::vector<std::string> logs = host.logTexts();
    EXPECT_NE(std::find(logs.begin(), logs.end(), "Poslano je: Prijava za  Ana Horvat, za telefon 101"),
              logs.end());
    EXPECT_NE(std::find(logs.begin(), logs.end(), "Razgovor 118: 0123456789 02.04.2024 10:15:30      14,70\n"),
              logs.end());

    // The heap: the DLL's texts were blocks of this heap; of the host's shared texts the DLL released its
    // reference and changed nothing; the blocks the DLL freed and the ones it allocated leave the heap sound.
    EXPECT_EQ(heap.problems, std::vector<std::string>{});
    EXPECT_EQ(heap.dllTexts, 1);
    ASSERT_NE(heap.sharedGuestNumber.chars, nullptr);
    EXPECT_STREQ(rlTextChars(heap.sharedGuestNumber), " 0055");
    EXPECT_EQ(rlTextHeader(heap.sharedGuestNumber)->references, 1);
    ASSERT_NE(heap.sharedRoom.chars, nullptr);
    EXPECT_STREQ(rlTextChars(heap.sharedRoom), "101");
    EXPECT_EQ(rlTextHeader(heap.sharedRoom)->references, 1);
    rlTextRelease(&heap.sharedGuestNumber);
    rlTextRelease(&heap.sharedRoom);
    EXPECT_EQ(_heapchk(), _HEAPOK);
}

TEST_F(DllHost, UnloadingAndLoadingAgainStartsTheNumberingAfresh) {
    host.stopAnswers = {1};
    EXPECT_EQ(run(host.callbacks()), 0);
    EXPECT_EQ(host.sentCommands(), std::vector<std::string>{"VIPUnbind"});
    EXPECT_EQ(sequenceOf(host.sent[0]), 0);

    // Run may be called again: the numbering goes on in the loaded library.
    TestHost again;
    again.stopAnswers = {1};
    EXPECT_EQ(run(again.callbacks()), 0);
    EXPECT_EQ(sequenceOf(again.sent.at(0)), 1);

    // Loaded afresh, the driver-wide values start at zero again.
    ASSERT_TRUE(FreeLibrary(library.module()));
    Library reloaded;
    ASSERT_NE(reloaded.run(), nullptr);
    TestHost fresh;
    fresh.stopAnswers = {1};
    EXPECT_EQ(reloaded.run()(fresh.callbacks()), 0);
    EXPECT_EQ(sequenceOf(fresh.sent.at(0)), 0);
    ASSERT_NE(LoadLibraryA("roomlink.dll"), nullptr);  // the fixture's reference, released in its destructor
}

}  // namespace
}  // namespace roomlink
