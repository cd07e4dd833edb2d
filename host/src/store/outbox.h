// The outbox's side in the store: the mark that makes the triggers copy what is stored, the backlog's figures
// for status and /metrics, and the records that the relay and the command consumer add themselves.
#pragma once

#include <cstdint>
#include <string>

#include "store/store.h"

namespace roomlink::host {

// Names the property whose stores go into the outbox from now on, in every process; empty: none do any more (the
// rows left wait for the next run with the fabric).
void setFabricProperty(Store &store, const std::string &property);
std::string fabricProperty(Store &store);

struct Backlog {
    bool joined = false;             // a property is named, or rows still wait
    int64_t rows = 0;                // not yet acknowledged by the fabric
    double oldestAgeSeconds = 0;     // how long the oldest has waited; 0 when none does
};
Backlog readBacklog(Store &store);

// A health record replaces the one not yet published, if any: only the latest says anything.
void addHealthRecord(Store &store, const std::string &record);

// The refusal of a command, as a state record of the events stream. False when this command was refused before
// (a delivery again after a lost acknowledgement): no second record.
bool addCommandRefusal(Store &store, const std::string &commandId, const std::string &reason, const std::string &field);

}  // namespace roomlink::host
