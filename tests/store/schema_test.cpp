#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sqlite_schema.hpp"
#include "store_fixture.hpp"

namespace {

using namespace kvat::store;
using testing::HasSubstr;

// A look at the file through its own connection, as another program sees it.
std::string query_text(const std::string &file, const std::string &sql) {
    sqlite3 *db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_stmt *stmt = nullptr;
    std::string result = "(error)";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        result = sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr
                     ? reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0))
                     : "";
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return result;
}

void run_sql(const std::string &file, const std::string &sql) {
    sqlite3 *db = nullptr;
    sqlite3_open(file.c_str(), &db);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
}

TEST(StoreSchema, ANewFileIsMarkedOursInWalModeAtTheCurrentVersion) {
    kvat_test::StoreFixture fixture;
    fixture.open();
    EXPECT_EQ(query_text(fixture.path(), "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(query_text(fixture.path(), "PRAGMA user_version"),
              std::to_string(sqlite::known_schema_version()));
    EXPECT_EQ(query_text(fixture.path(), "PRAGMA application_id"),
              std::to_string(sqlite::k_application_id));
    // Opening it again changes nothing.
    fixture.open();
    EXPECT_EQ(query_text(fixture.path(), "PRAGMA user_version"),
              std::to_string(sqlite::known_schema_version()));
}

TEST(StoreSchema, AnOlderFileIsMigratedWithItsRecordsAndPools) {
    kvat_test::StoreFixture fixture;
    {
        sqlite::Database db(fixture.path(), 1000);
        sqlite::migrate(db, 1);
    }
    run_sql(fixture.path(),
            "INSERT INTO boards (utc, utc_offset, day, station, tool_version, port, "
            "writer_serial, chip_id, recipe, recipe_hash, images, result, exit_code, "
            "failing_step, retries, steps) VALUES ('2026-03-01T10:00:00.250Z', 60, '2026-03-01', "
            "'old', '0.1.0', 'ttyUSB0', 'W1', 'C1', 'r', 'h', '[]', 'pass', 0, '', 0, '[]');"
            "INSERT INTO pools (name, kind, on_failure, start, step, size, next_seq, "
            "created_utc) VALUES ('sn', 'counter', 'return', 100, 1, NULL, 1, 'then');"
            "INSERT INTO numbers (pool_id, seq, value, state, updated_utc) "
            "VALUES (1, 0, '100', 'used', 'then')");

    auto store = fixture.open();
    EXPECT_EQ(query_text(fixture.path(), "PRAGMA user_version"),
              std::to_string(sqlite::known_schema_version()));
    EXPECT_EQ(
        query_text(fixture.path(), "SELECT name FROM sqlite_schema WHERE name = 'boards_by_day'"),
        "boards_by_day");
    std::vector<BoardRecord> boards;
    store->for_each_board({}, [&](const BoardRecord &r) { boards.push_back(r); });
    ASSERT_EQ(boards.size(), 1u);
    EXPECT_EQ(boards[0].station, "old");
    EXPECT_EQ(boards[0].local_day(), "2026-03-01");
    // The pool goes on after its last number.
    EXPECT_EQ(store->take({"sn", "st1", "p", "C2", true, {}}).value, "101");
}

TEST(StoreSchema, RefusesFilesItMustNotWriteTo) {
    struct Case {
        const char *name;
        std::string contents; // SQL run on a new file, or raw bytes when not starting "SQL:"
        const char *message;
    };
    const Case cases[] = {
        {"newer schema",
         "SQL:PRAGMA application_id = 1263944020; PRAGMA user_version = 99; "
         "CREATE TABLE boards (id INTEGER)",
         "has schema version 99, newer than this kvat knows"},
        {"another program's database", "SQL:CREATE TABLE notes (text TEXT)",
         "is not a kvat traceability database"},
        {"another program's versioned database", "SQL:PRAGMA user_version = 1",
         "is not a kvat traceability database"},
        {"not a database", std::string(200, 'x'), "not a database"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kvat_test::TempFolder folder;
        const std::string file = folder.file("other.db");
        if (c.contents.starts_with("SQL:")) {
            run_sql(file, c.contents.substr(4));
        } else {
            folder.write("other.db", c.contents);
        }
        try {
            open_store(file);
            ADD_FAILURE() << "opened";
        } catch (const StoreError &error) {
            EXPECT_THAT(error.what(), HasSubstr(c.message));
            EXPECT_THAT(error.what(), HasSubstr(file));
        }
        if (c.contents.starts_with("SQL:")) {
            // Left as it was: not switched to WAL, not migrated.
            EXPECT_EQ(query_text(file, "PRAGMA journal_mode"), "delete");
            EXPECT_EQ(query_text(file, "SELECT count(*) FROM sqlite_schema WHERE name = 'pools'"),
                      "0");
        }
    }
}

TEST(StoreSchema, APostgresqlLocationIsNamedAsNotBuiltIn) {
    EXPECT_THAT([] { open_store("postgresql://line@db/kvat"); },
                testing::ThrowsMessage<StoreError>(HasSubstr("PostgreSQL")));
}

} // namespace
