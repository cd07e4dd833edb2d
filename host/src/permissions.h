// Who may use the database: the service user that the package's unit runs the daemon as, and the one text every
// command gives when its user may not read or write the database, its journal files or their directory.
#pragma once

#include <string>

namespace roomlink::host {

// The package's service user (packaging/sysusers.conf, User= of the unit).
inline constexpr const char *kServiceUser = "roomlink";

// The first of the database's directory, the file, its -wal and its -shm that this process may not use, named
// with its owner and mode, the user the daemon runs as and the fix; empty when nothing is in the way.
// command is the subcommand that met it, for the fix "run it as the service user".
std::string databaseAccessProblem(const std::string &path, const std::string &command);

// init run as root: the directory (when missing), the file and its journal files made over to user.
// Returns an empty text, or what failed.
std::string handOverDatabase(const std::string &path, const std::string &user);

}  // namespace roomlink::host
