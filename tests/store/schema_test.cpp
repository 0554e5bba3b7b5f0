#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "pg_schema.hpp"
#include "sqlite_schema.hpp"
#include "store_fixture.hpp"
#include "text.hpp"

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

// The same refusals and migrations on a server, in a schema of the test's own.
class StorePgSchema : public testing::Test {
protected:
    void SetUp() override {
        if (!kvat_test::pg_unavailable().empty()) {
            GTEST_SKIP() << kvat_test::pg_unavailable();
        }
        location_ = kvat_test::StoreFixture(kvat_test::Backend::postgresql).path();
    }

    std::string query_text(const std::string &sql) {
        pg::Connection db(location_, "test");
        db.connect();
        const pg::Result result = db.exec(sql);
        return result.rows() > 0 ? result.text(0, 0) : "";
    }

    void run_sql(const std::string &sql) {
        pg::Connection db(location_, "test");
        db.connect();
        db.run_script(sql);
    }

    static void run_sql_as(const std::string &folder, const std::string &schema,
                           const std::string &user, const std::string &sql) {
        pg::Connection db(kvat_test::pg_location(folder, schema, user), "test");
        db.connect();
        db.run_script(sql);
    }

    std::string location_;
};

TEST_F(StorePgSchema, AnOlderSchemaIsMigratedWithItsRecordsAndPools) {
    {
        pg::Connection db(location_, "test");
        db.connect();
        pg::migrate(db, 1);
    }
    run_sql("INSERT INTO boards (utc, utc_offset, day, station, tool_version, port, "
            "writer_serial, chip_id, recipe, recipe_hash, images, result, exit_code, "
            "failing_step, retries, steps) VALUES ('2026-03-01T10:00:00.250Z', 60, '2026-03-01', "
            "'old', '0.1.0', 'ttyUSB0', 'W1', 'C1', 'r', 'h', '[]', 'pass', 0, '', 0, '[]');"
            "INSERT INTO pools (name, kind, on_failure, start, step, size, next_seq, "
            "created_utc) VALUES ('sn', 'counter', 'return', 100, 1, NULL, 1, 'then');"
            "INSERT INTO numbers (pool_id, seq, value, state, updated_utc) "
            "SELECT id, 0, '100', 'used', 'then' FROM pools");

    auto store = open_store(location_);
    EXPECT_EQ(query_text("SELECT version FROM kvat_schema"),
              std::to_string(pg::known_schema_version()));
    EXPECT_EQ(query_text("SELECT to_regclass('boards_by_day')::text"), "boards_by_day");
    std::vector<BoardRecord> boards;
    store->for_each_board({}, [&](const BoardRecord &r) { boards.push_back(r); });
    ASSERT_EQ(boards.size(), 1u);
    EXPECT_EQ(boards[0].station, "old");
    EXPECT_EQ(store->take({"sn", "st1", "p", "C2", true, {}}).value, "101");
    // Opening it again changes nothing.
    open_store(location_);
    EXPECT_EQ(query_text("SELECT count(*) FROM kvat_schema"), "1");
}

TEST_F(StorePgSchema, RefusesSchemasItMustNotWriteTo) {
    struct Case {
        const char *name;
        const char *sql;
        const char *message;
    };
    const Case cases[] = {
        {"newer schema",
         "CREATE TABLE kvat_schema (application BIGINT, version INTEGER);"
         "INSERT INTO kvat_schema VALUES (1263944020, 99)",
         "has schema version 99, newer than this kvat knows"},
        {"another program's tables", "CREATE TABLE notes (text TEXT)",
         "is not a kvat traceability database"},
        {"another program's mark",
         "CREATE TABLE kvat_schema (application BIGINT, version INTEGER);"
         "INSERT INTO kvat_schema VALUES (7, 1)",
         "is not a kvat traceability database"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        location_ = kvat_test::StoreFixture(kvat_test::Backend::postgresql).path();
        run_sql(c.sql);
        EXPECT_THAT([&] { open_store(location_); },
                    testing::ThrowsMessage<StoreError>(HasSubstr(c.message)));
        EXPECT_EQ(query_text("SELECT count(*) FROM pg_tables WHERE schemaname = current_schema() "
                             "AND tablename = 'pools'"),
                  "0");
    }
}

std::string replaced(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The roles of docs/examples/station-roles.sql as the line's guide grants them: a station can do
// all a cycle does and no more; the supervisor's role only reads.
TEST_F(StorePgSchema, TheDocumentedRolesHaveTheRightsAStationAndASupervisorNeed) {
    const std::string folder = kvat_test::pg_server_folder(KVAT_TEST_PG_FILE);
    const std::string schema = location_.substr(location_.find("%3D") + 3);
    open_store(location_); // the tables, made by their owner
    const std::string station = kvat_test::pg_unique_name("station");
    const std::string reader = kvat_test::pg_unique_name("reader");
    std::string sql = kvat_test::file_text(KVAT_SOURCE_DIR "/docs/examples/station-roles.sql");
    sql =
        replaced(replaced(sql, "kvat_station", station + "_role"), "kvat_reader", reader + "_role");
    sql = replaced(sql, "SCHEMA public", "SCHEMA " + schema);
    run_sql("SET search_path TO " + schema + ";" + sql + "CREATE ROLE " + station +
            " LOGIN IN ROLE " + station + "_role; CREATE ROLE " + reader + " LOGIN IN ROLE " +
            reader + "_role");

    auto as_station = open_store(kvat_test::pg_location(folder, schema, station));
    as_station->define_pool({"sn", PoolKind::counter, FailedNumber::give_back, 1, 1, {}, {}});
    as_station->define_pool({"mac", PoolKind::list, FailedNumber::void_it, 0, 1, {}, {"m1", "m2"}});
    as_station->define_pool(
        {"mac", PoolKind::list, FailedNumber::void_it, 0, 1, {}, {"m1", "m2", "m3"}});
    for (const char *chip : {"a", "b"}) {
        const std::vector<Number> numbers = {as_station->take({"sn", "st", "p", chip, true, {}}),
                                             as_station->take({"mac", "st", "p", chip, true, {}})};
        as_station->record_board(
            kvat_test::board(chip, chip[0] == 'a' ? BoardResult::pass : BoardResult::fail, "st",
                             "p"),
            numbers);
    }
    as_station->take({"sn", "st", "p", "c", true, {}});
    EXPECT_EQ(as_station->recover({"st", {}}, std::nullopt).size(), 1u);
    EXPECT_EQ(as_station->pool_status("sn").used, 1);
    EXPECT_THROW(run_sql_as(folder, schema, station, "DELETE FROM boards"), StoreError);
    EXPECT_THROW(run_sql_as(folder, schema, station, "UPDATE boards SET result = 'pass'"),
                 StoreError);

    auto as_reader = open_store(kvat_test::pg_location(folder, schema, reader));
    EXPECT_EQ(as_reader->yield({}, {false, false, false}).at(0).boards, 2);
    EXPECT_EQ(as_reader->numbers("1", "").size(), 1u);
    EXPECT_THAT(
        [&] {
            as_reader->take({"sn", "st", "p", "d", true, {}});
        },
        testing::ThrowsMessage<StoreError>(HasSubstr("permission denied")));
}

TEST(StoreLocation, APasswordIsNeverShown) {
    const std::pair<const char *, const char *> cases[] = {
        {"postgresql://kvat:s3cret@db.line/kvat", "postgresql://kvat:***@db.line/kvat"},
        {"postgres://kvat:s3:cr@t@db/kvat?sslmode=require",
         "postgres://kvat:***@db/kvat?sslmode=require"},
        {"postgresql://db/kvat?user=k&password=s3cret&sslmode=verify-full",
         "postgresql://db/kvat?user=k&password=***&sslmode=verify-full"},
        {"postgresql://kvat@db/kvat?password=a&password=b",
         "postgresql://kvat@db/kvat?password=***&password=***"},
        {"postgresql://kvat@db:5432/kvat", "postgresql://kvat@db:5432/kvat"},
        {"/var/lib/kvat/user:pw@line.db", "/var/lib/kvat/user:pw@line.db"},
    };
    for (const auto &[location, shown] : cases) {
        EXPECT_EQ(shown_location(location), shown);
        EXPECT_EQ(location_warning(location).empty(), std::string(location) == shown) << location;
    }
    // Nor in the error of a server that cannot be reached.
    try {
        open_store("postgresql://kvat:s3cret@/kvat?host=/nonexistent&connect_timeout=1");
        ADD_FAILURE() << "opened";
    } catch (const StoreError &error) {
        EXPECT_THAT(error.what(), testing::Not(HasSubstr("s3cret")));
        EXPECT_THAT(error.what(), HasSubstr("postgresql://kvat:***@/kvat"));
    }
}

} // namespace
