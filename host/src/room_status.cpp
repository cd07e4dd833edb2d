#include "room_status.h"

namespace roomlink::host {

const RoomStatusWord kRoomStatusWords[] = {
    {"1", "needs cleaning"}, {"2", "cleaned"}, {"3", "inspected"}, {"4", "out of order"}, {"5", "out of service"},
};
const size_t kRoomStatusWordCount = sizeof kRoomStatusWords / sizeof kRoomStatusWords[0];

std::string roomStatusText(const std::string &code) {
    for (size_t i = 0; i < kRoomStatusWordCount; ++i)
        if (code == kRoomStatusWords[i].code) return std::string(kRoomStatusWords[i].words) + " (" + code + ")";
    return "status code " + code;
}

}  // namespace roomlink::host
