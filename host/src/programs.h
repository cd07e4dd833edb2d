// The files of this installation or build tree that a command starts or loads, and what every command does at its
// start to keep the password it may read to itself.
#pragma once

#include <string>

namespace roomlink::host {

// The directory of the running program (/proc/self/exe), "." when it cannot be read.
std::string programDirectory();

// The daemon's own program: roomlink-host starts it for the commands that need HTTP, systemd or the fabric, so
// that every other command loads none of their libraries. Installed under LIBDIR/roomlink, in the build tree
// beside roomlink-host.
inline constexpr const char *kDaemonProgramName = "roomlink-hostd";
std::string daemonProgramPath();

// For every command, since each reads the configuration that may hold the password: no core dumps, no
// attaching by other users.
void protectSecrets();

}  // namespace roomlink::host
