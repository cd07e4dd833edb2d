// The database schema: its version lives in PRAGMA user_version, and every program migrates a file it opens.
#pragma once

#include "store/database.h"

namespace roomlink::host {

inline constexpr int kSchemaVersion = 8;

// Takes the file from its version to kSchemaVersion in one transaction; refuses a file from a newer program.
void migrateSchema(Database &db);
int schemaVersionOf(Database &db);

}  // namespace roomlink::host
