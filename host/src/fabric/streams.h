// The chain's streams, declared in one place: `roomlink-host fabric-declare`, run by the chain's operator with the
// operator's credentials, creates them or brings their limits to these; the edges only publish and consume.
#pragma once

#include <cstdint>
#include <string>

namespace roomlink::host {

struct CommandContext;

struct StreamLimits {
    int replicas = 1;          // 3 in a three-node cluster
    int postingsDays = 30;     // how long the postings and the events' states are kept
    int64_t postingsBytes = -1;  // the postings stream's size limit in bytes; -1: only the age limits it
};

// fabric-declare: the streams made or brought to these limits; the exit code.
int declareStreams(CommandContext &c, const StreamLimits &limits);

}  // namespace roomlink::host
