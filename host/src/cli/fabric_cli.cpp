// The chain's commands as the command line shows them; their work needs the fabric's client (fabric/streams.cpp).
#include "cli/cli.h"

namespace roomlink::host {

void addFabricCommands(CLI::App &app, Action &action, StreamsCommand declare) {
    static StreamLimits limits;
    auto *cmd = app.add_subcommand("fabric-declare", "create the chain's streams, or bring their limits up to date (the chain's operator, once)")
                    ->group("Fabric");
    cmd->footer(example("roomlink-host --config /etc/roomlink/chain-admin.conf fabric-declare --replicas 3"));
    cmd->add_option("--replicas", limits.replicas, "copies of each stream: 1 on one server, 3 in a three-node cluster")->check(CLI::Range(1, 5));
    cmd->add_option("--days", limits.postingsDays, "how many days the postings and the events' states are kept")->check(CLI::Range(1, 3650));
    cmd->add_option("--postings-bytes", limits.postingsBytes, "a size limit of the postings stream in bytes (default: none but the age)");
    cmd->callback([&action, declare] { action = [declare](CommandContext &c) { return declare(c, limits); }; });
}

}  // namespace roomlink::host
