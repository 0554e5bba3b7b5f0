/*
 * Creates the tables and indexes of the database and raises older files step by step. The position
 * in k_migrations is the version a script starts from, and the array's length is the newest
 * version. check_schema() looks without writing; migrate() repeats that look once it holds the
 * write lock, then runs the scripts still due and stores both header marks in the same
 * transaction.
 */
#include "sqlite_schema.hpp"

#include <array>
#include <string>

namespace kvat::store::sqlite {

namespace {

// Migration n brings a file from version n to n + 1. Never change one that has shipped: add one.
constexpr std::array<const char *, 2> k_migrations = {
    // 1: boards, pools, numbers and their history.
    R"(
CREATE TABLE boards (
    id INTEGER PRIMARY KEY,
    utc TEXT NOT NULL,
    utc_offset INTEGER NOT NULL,
    day TEXT NOT NULL,
    station TEXT NOT NULL,
    tool_version TEXT NOT NULL,
    port TEXT NOT NULL,
    writer_serial TEXT NOT NULL,
    chip_id TEXT NOT NULL,
    recipe TEXT NOT NULL,
    recipe_hash TEXT NOT NULL,
    images TEXT NOT NULL,
    serial_pool TEXT,
    serial TEXT,
    result TEXT NOT NULL CHECK (result IN ('pass', 'fail', 'interrupted')),
    exit_code INTEGER NOT NULL,
    failing_step TEXT NOT NULL,
    fail_address INTEGER,
    writer_error INTEGER,
    retries INTEGER NOT NULL,
    steps TEXT NOT NULL
);
CREATE TABLE pools (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    kind TEXT NOT NULL CHECK (kind IN ('counter', 'list')),
    on_failure TEXT NOT NULL CHECK (on_failure IN ('return', 'void')),
    start INTEGER NOT NULL,
    step INTEGER NOT NULL,
    size INTEGER,
    next_seq INTEGER NOT NULL DEFAULT 0,
    created_utc TEXT NOT NULL
);
CREATE TABLE numbers (
    pool_id INTEGER NOT NULL REFERENCES pools (id),
    seq INTEGER NOT NULL,
    value TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('free', 'reserved', 'used', 'void')),
    chip_id TEXT,
    station TEXT,
    port TEXT,
    pid INTEGER,
    board_id INTEGER REFERENCES boards (id),
    updated_utc TEXT NOT NULL,
    PRIMARY KEY (pool_id, seq),
    UNIQUE (pool_id, value)
) WITHOUT ROWID;
CREATE INDEX numbers_by_state ON numbers (pool_id, state, seq);
CREATE INDEX numbers_by_chip ON numbers (chip_id) WHERE chip_id IS NOT NULL;
CREATE TABLE number_events (
    id INTEGER PRIMARY KEY,
    pool_id INTEGER NOT NULL,
    seq INTEGER NOT NULL,
    utc TEXT NOT NULL,
    event TEXT NOT NULL,
    chip_id TEXT,
    station TEXT,
    port TEXT,
    board_id INTEGER REFERENCES boards (id),
    FOREIGN KEY (pool_id, seq) REFERENCES numbers (pool_id, seq)
);
CREATE INDEX number_events_by_number ON number_events (pool_id, seq);
)",
    // 2: the indexes of the log queries.
    R"(
CREATE INDEX boards_by_day ON boards (day, station, recipe, result);
CREATE INDEX boards_by_serial ON boards (serial) WHERE serial IS NOT NULL;
CREATE INDEX boards_by_chip ON boards (chip_id);
CREATE INDEX boards_failures ON boards (day) WHERE result <> 'pass';
CREATE INDEX numbers_by_value ON numbers (value);
CREATE INDEX number_events_by_chip ON number_events (chip_id) WHERE chip_id IS NOT NULL;
)",
};

// count(*) gives one row even for an empty schema, so the result of step() needs no test. The
// reset ends the read.
bool has_tables(Database &db) {
    Statement &query = db.statement("SELECT count(*) FROM sqlite_schema");
    query.step();
    const bool any = query.integer(0) > 0;
    query.reset();
    return any;
}

// Accepts a file with our application_id, or a blank one: id 0, version 0 and no tables, as SQLite
// creates it. A file with id 0 and version 3, or with id 0 and a table, is refused. The version is
// compared only after that, since another program's user_version means nothing here.
void check_ours(Database &db, int version) {
    const int64_t id = db.pragma_integer("application_id");
    if (id != k_application_id && (id != 0 || version != 0 || has_tables(db))) {
        throw StoreError("database " + db.file() + " is not a kvat traceability database");
    }
    if (version > known_schema_version()) {
        throw StoreError("database " + db.file() + " has schema version " +
                         std::to_string(version) + ", newer than this kvat knows (" +
                         std::to_string(known_schema_version()) +
                         "): use the kvat that wrote it, or a newer one");
    }
}

} // namespace

// Two scripts give version 2; appending a third raises it to 3 with no other change.
int known_schema_version() {
    return static_cast<int>(k_migrations.size());
}

void check_schema(Database &db) {
    // One snapshot: a process creating the file may commit between two looks.
    Transaction snapshot(db, Transaction::read);
    // user_version, application_id and the table count are separate reads. Without the shared
    // snapshot, version 0 could be paired with tables that another process had just committed, and
    // a good file would be refused.
    check_ours(db, static_cast<int>(db.pragma_integer("user_version")));
    snapshot.commit();
}

// A file already at the target returns before the write lock is asked for, so ordinary opens do
// not queue behind writers. The target must not exceed known_schema_version(), which bounds the
// array index below.
void migrate(Database &db, int target) {
    check_schema(db);
    if (db.pragma_integer("user_version") >= target) {
        return;
    }
    Transaction transaction(db);
    // Another process may have migrated between the look and the lock.
    int version = static_cast<int>(db.pragma_integer("user_version"));
    check_ours(db, version);
    // A file at version 1 with target 2 runs k_migrations[1] alone. If another process got there
    // first, the loop runs nothing and the same version is written again.
    for (; version < target; ++version) {
        db.exec(k_migrations[static_cast<size_t>(version)]);
    }
    db.exec(("PRAGMA application_id = " + std::to_string(k_application_id)).c_str());
    // Both marks live in the database header and are covered by the transaction, so a failing
    // script leaves the old version together with the old tables.
    db.exec(("PRAGMA user_version = " + std::to_string(version)).c_str());
    transaction.commit();
}

} // namespace kvat::store::sqlite
