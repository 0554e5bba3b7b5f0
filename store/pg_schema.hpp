// The PostgreSQL schema: the tables of the SQLite file, in the connection's current schema, with
// a kvat_schema row that marks them ours and counts the migrations applied.
#pragma once

#include "pg_db.hpp"

namespace kvat::store::pg {

// The schema version this build writes.
int known_schema_version();

// Refuses a newer schema, or tables that are not ours, before anything changes them; then brings
// the schema to the given version (known_schema_version() in use; older ones for tests) in one
// transaction that holds an advisory lock, so that stations opening a new database at once apply
// each migration once. A schema that is current needs no right beyond reading kvat_schema.
void migrate(Connection &db, int target);

} // namespace kvat::store::pg
