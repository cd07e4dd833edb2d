#include "fias/commands.h"

#include <cstdio>
#include <memory>

#include "diagnostics.h"
#include "fias/rooms.h"
#include "validation.h"

namespace roomlink::host::fias {

void addFiasCommands(CLI::App &app, Action &action) {
    {
        auto room = std::make_shared<std::string>();
        auto extensions = std::make_shared<std::vector<std::string>>();
        auto *cmd = app.add_subcommand("fias-room", "map a room of the PMS onto the exchange's extensions (none: unmap it)")->group("Data");
        cmd->footer(example("roomlink-host fias-room --room 12A --extension 1201 --extension 1202"));
        cmd->add_option("--room", *room, "the room as the PMS names it")->required();
        cmd->add_option("--extension", *extensions, "an extension of the room, the wake-up's first; repeat for more");
        cmd->callback([room, extensions, &action] {
            action = [room, extensions](CommandContext &c) {
                if (room->empty() || room->size() > 32) {
                    reportError("--room takes 1 to 32 characters");
                    return static_cast<int>(kExitUsage);
                }
                for (const std::string &e : *extensions)
                    if (std::string why = checkRoom(e, "--extension"); !why.empty()) {
                        reportError(why);
                        return static_cast<int>(kExitUsage);
                    }
                Store store(c.existingDatabase(), false);
                setRoomExtensions(store, *room, *extensions);
                if (extensions->empty()) printf("room %s is unmapped: it is its own extension\n", room->c_str());
                else {
                    printf("room %s:", room->c_str());
                    for (const std::string &e : *extensions) printf(" %s", e.c_str());
                    printf("\n");
                }
                return 0;
            };
        });
    }
    {
        auto *cmd = app.add_subcommand("fias-rooms", "the PMS's rooms that are mapped onto other extensions")->group("Views");
        cmd->callback([&action] {
            action = [](CommandContext &c) {
                Store store(c.existingDatabase(), false);
                for (const RoomMapping &m : roomMappings(store)) {
                    printf("%s", m.room.c_str());
                    for (const std::string &e : m.extensions) printf(" %s", e.c_str());
                    printf("\n");
                }
                return 0;
            };
        });
    }
}

}  // namespace roomlink::host::fias
