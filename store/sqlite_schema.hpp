// The SQLite schema: PRAGMA user_version counts the migrations applied, application_id marks the
// file as ours.
#pragma once

#include "sqlite_db.hpp"

namespace kvat::store::sqlite {

constexpr int k_application_id = 0x4B564154; // "KVAT"

// The schema version this build writes.
int known_schema_version();

// Refuses a file of a newer version, or a database that is not ours, before anything changes it.
void check_schema(Database &db);

// Brings the file to the given version (known_schema_version() in use; older ones for tests),
// in one transaction, so that processes opening a new file at once apply each migration once.
void migrate(Database &db, int target);

} // namespace kvat::store::sqlite
