// The chain's streams, declared in one place: `roomlink-host fabric-declare`, run by the chain's operator with the
// operator's credentials, creates them or brings their limits to these; the edges only publish and consume.
#pragma once

#include <cstdint>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/cli.h"

namespace roomlink::host {

struct StreamLimits {
    int replicas = 1;          // 3 in a three-node cluster
    int postingsDays = 30;     // how long the postings and the events' states are kept
    int64_t postingsBytes = -1;  // the postings stream's size limit in bytes; -1: only the age limits it
};

void addFabricCommands(CLI::App &app, Action &action);

}  // namespace roomlink::host
