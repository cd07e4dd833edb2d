// The PMS's rooms and the exchange's extensions, and the PMS's own data kept beside the store's guests.
#pragma once

#include <string>
#include <vector>

#include "store/store.h"

namespace roomlink::host::fias {

// The extensions of a PMS room in their order; a room that is not mapped is its own extension.
std::vector<std::string> extensionsOf(Store &store, const std::string &room);
// The PMS room of an extension; an extension that is not mapped is its own room.
std::string roomOfExtension(Store &store, const std::string &extension);
// Replaces the room's extensions (none: the mapping goes); an extension of another room moves to this one.
void setRoomExtensions(Store &store, const std::string &room, const std::vector<std::string> &extensions);
struct RoomMapping {
    std::string room;
    std::vector<std::string> extensions;
};
std::vector<RoomMapping> roomMappings(Store &store);

// While marked, every posting is queued for the PMS as well.
void setFiasMark(Store &store, bool on);

// The reservation data of a guest that the exchange has no field for: the PMS room, its reservation (G#), group
// number (GG) and VIP status (GV).
struct PmsGuest {
    int64_t guestId = 0;
    std::string room, reservation, group, vip;
};
void savePmsGuest(Store &store, const PmsGuest &guest);
std::vector<PmsGuest> pmsGuestsOf(Store &store, const std::string &reservation);

}  // namespace roomlink::host::fias
