// Fuzz target of the FIAS front's session: a link set up, then the input as the PMS's bytes, in pieces whose sizes
// the input chooses, with the clock stepped between them, on a small store (a suite of two extensions, a guest, a
// charge waiting). Whatever the PMS sends, the session writes only whole records, and every input runs in a
// transaction that is rolled back.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "fias/record.h"
#include "store/fias_rooms.h"
#include "fias/session.h"
#include "store/store.h"

namespace {

using namespace roomlink::host;
using namespace roomlink::host::fias;

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

Store &store() {
    static Store *s = [] {
        char folder[] = "/dev/shm/roomlink-fuzz-fias-XXXXXX";
        char fallback[] = "/tmp/roomlink-fuzz-fias-XXXXXX";
        const char *made = mkdtemp(folder);
        if (made == nullptr) made = mkdtemp(fallback);
        if (made == nullptr) std::abort();
        auto *opened = new Store(std::string(made) + "/roomlink.db");
        setFiasMark(*opened, true);
        setRoomExtensions(*opened, "12A", {"1201", "1202"});
        Guest g;
        g.guestId = 1;
        g.room = "101";
        g.guestNumber = "1733";
        g.lastName = "Koehler";
        g.account = 1733;
        opened->saveGuest(g);
        opened->postCharge({"1201", "0123456789", "2027-01-02 10:15:30", 3725, 14.7, ""});
        return opened;
    }();
    return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    Store &db = store();
    Transaction everything(db.database());
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
    SteadyTime time;
    time.now = [&now] { return now; };
    Session session(db, SessionOptions{30, 20, 4, false}, time, nullptr);
    session.connected();
    std::string start = "\x02LS|\x03\x02LA|\x03";
    session.received(start.data(), start.size());
    check(session.state() == Session::kUp, "the link comes up");
    size_t piece = 1 + data[0] % 128;
    const char *bytes = reinterpret_cast<const char *>(data + 1);
    size_t length = size - 1;
    for (size_t at = 0; at < length; at += piece) {
        session.received(bytes + at, std::min(piece, length - at));
        now += std::chrono::seconds(bytes[at] & 0x1F);
        session.tick();
    }
    // What the session wrote reads back as whole records and nothing else.
    RecordReader reader;
    std::vector<RecordReader::Item> items;
    reader.feed(session.output().data(), session.output().size(), items);
    for (const auto &item : items) check(item.kind == RecordReader::Item::kRecord, "only whole records are written");
    check(reader.garbageSinceRecord() == 0, "nothing outside a record is written");
    return 0;
}
