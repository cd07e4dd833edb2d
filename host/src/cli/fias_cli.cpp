#include "cli/fias_cli.h"

#include <cstdio>
#include <memory>

#include "diagnostics.h"
#include "store/fias_rooms.h"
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
        auto all = std::make_shared<bool>(false);
        auto *cmd = app.add_subcommand("fias-postings", "the postings to the PMS not yet delivered (with --all, every one)")->group("Views");
        cmd->add_flag("--all", *all, "the delivered ones too");
        cmd->callback([all, &action] {
            action = [all](CommandContext &c) {
                Store store(c.existingDatabase(), false);
                auto s = store.database().cached(
                    "SELECT f.seq, p.kind, f.state, f.attempts, f.sent_at, f.answer FROM fias_postings f JOIN postings p ON p.seq = f.seq "
                    "WHERE ? OR f.state <> 'delivered' ORDER BY f.seq");
                s->bind(1, *all ? 1 : 0);
                printf("%-8s %-12s %-10s %-5s %-19s %s\n", "posting", "kind", "state", "tries", "sent", "answer");
                while (s->step())
                    printf("%-8lld %-12s %-10s %-5lld %-19s %s\n", static_cast<long long>(s->integer(0)), s->text(1).c_str(), s->text(2).c_str(),
                           static_cast<long long>(s->integer(3)), s->text(4).c_str(), s->text(5).c_str());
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
