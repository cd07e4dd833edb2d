// `run` as the daemon's program does it: the configuration read into the daemon's options, then the daemon.
#pragma once

#include "cli/cli.h"
#include "daemon/daemon.h"

namespace roomlink::host {

// daemon holds what the command line set (--driver, --quiet); the rest comes from the configuration.
int runCommand(CommandContext &c, DaemonOptions &daemon);

}  // namespace roomlink::host
