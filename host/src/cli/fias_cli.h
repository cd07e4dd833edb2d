// `roomlink-host fias-room` and `fias-rooms`: the mapping of the PMS's rooms onto the exchange's extensions.
#pragma once

#include "cli/cli.h"

namespace roomlink::host::fias {

void addFiasCommands(CLI::App &app, Action &action);

}  // namespace roomlink::host::fias
