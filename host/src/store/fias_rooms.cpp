#include "store/fias_rooms.h"

namespace roomlink::host::fias {

std::vector<std::string> extensionsOf(Store &store, const std::string &room) {
    std::vector<std::string> out;
    auto s = store.database().cached("SELECT extension FROM fias_rooms WHERE room = ? ORDER BY position, extension");
    s->bind(1, room);
    while (s->step()) out.push_back(s->text(0));
    if (out.empty()) out.push_back(room);
    return out;
}

std::string roomOfExtension(Store &store, const std::string &extension) {
    auto s = store.database().cached("SELECT room FROM fias_rooms WHERE extension = ?");
    s->bind(1, extension);
    return s->step() ? s->text(0) : extension;
}

void setRoomExtensions(Store &store, const std::string &room, const std::vector<std::string> &extensions) {
    Transaction t(store.database());
    store.database().cached("DELETE FROM fias_rooms WHERE room = ?")->bind(1, room).run();
    int position = 0;
    for (const std::string &e : extensions) {
        store.database().cached("DELETE FROM fias_rooms WHERE extension = ?")->bind(1, e).run();
        store.database()
            .cached("INSERT INTO fias_rooms(room, extension, position) VALUES (?, ?, ?)")
            ->bind(1, room)
            .bind(2, e)
            .bind(3, position++)
            .run();
    }
    t.commit();
}

std::vector<RoomMapping> roomMappings(Store &store) {
    std::vector<RoomMapping> out;
    auto s = store.database().cached("SELECT room, extension FROM fias_rooms ORDER BY room, position, extension");
    while (s->step()) {
        if (out.empty() || out.back().room != s->text(0)) out.push_back({s->text(0), {}});
        out.back().extensions.push_back(s->text(1));
    }
    return out;
}

void setFiasMark(Store &store, bool on) {
    if (on)
        store.database().cached("INSERT OR IGNORE INTO fias(id, since) VALUES (1, ?)")->bind(1, localTimeText()).run();
    else
        store.database().cached("DELETE FROM fias")->run();
}

void savePmsGuest(Store &store, const PmsGuest &g) {
    store.database()
        .cached("INSERT OR REPLACE INTO fias_guests(guest_id, room, reservation, group_number, vip) VALUES (?, ?, ?, ?, ?)")
        ->bind(1, g.guestId)
        .bind(2, g.room)
        .bind(3, g.reservation)
        .bind(4, g.group)
        .bind(5, g.vip)
        .run();
}

std::vector<PmsGuest> pmsGuestsOf(Store &store, const std::string &reservation) {
    std::vector<PmsGuest> out;
    auto s = store.database().cached("SELECT guest_id, room, reservation, group_number, vip FROM fias_guests WHERE reservation = ?");
    s->bind(1, reservation);
    while (s->step()) out.push_back({s->integer(0), s->text(1), s->text(2), s->text(3), s->text(4)});
    return out;
}

}  // namespace roomlink::host::fias
