/*
 * Opens one SQLite connection, prepares statements on it and turns SQLite's error codes into
 * exceptions. Statement and Database report errors through Database::fail(), which builds the
 * StoreError text. Statements asked for with statement() stay cached by their SQL text, so a
 * caller binds, steps, reads columns and then resets. The connection owns that cache and must
 * outlive its statements. Transaction brackets several such calls and rolls back unless commit()
 * was reached.
 */
#include "sqlite_db.hpp"

#include <sqlite3.h>

#include <chrono>
#include <thread>
#include <utility>

namespace kvat::store::sqlite {

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

// Leaves null in the source, so its destructor finalizes nothing (sqlite3_finalize ignores null)
// and one object owns the handle.
Statement::Statement(Statement &&other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

int Statement::check(int code) const {
    if (code != SQLITE_OK && code != SQLITE_ROW && code != SQLITE_DONE) {
        db_->fail("");
    }
    return code;
}

Statement &Statement::bind(int index, int64_t value) {
    check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement &Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so callers may bind
    // temporaries that are gone before step().
    check(
        sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement &Statement::bind(int index, const std::optional<int64_t> &value) {
    return value ? bind(index, *value) : bind_null(index);
}

Statement &Statement::bind_null(int index) {
    check(sqlite3_bind_null(stmt_, index));
    return *this;
}

bool Statement::step() {
    const int code = sqlite3_step(stmt_);
    if (code != SQLITE_ROW && code != SQLITE_DONE) {
        // The message belongs to the connection until the statement is reset.
        const std::string message = sqlite3_errmsg(sqlite3_db_handle(stmt_));
        // Resetting before the throw ends the failed statement's work, so a cached statement does
        // not stay active while the caller rolls back.
        sqlite3_reset(stmt_);
        db_->fail(message);
    }
    return code == SQLITE_ROW;
}

void Statement::run() {
    step();
    reset();
}

// Clearing the bindings turns them to NULL, so a parameter left unbound at the next use cannot
// carry an old value. The result code is ignored because it only repeats the error of the last
// step.
void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int64_t Statement::integer(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

std::optional<int64_t> Statement::optional_integer(int column) const {
    // sqlite3_column_int64 reads NULL as 0, so the type is checked first to keep a stored 0 apart
    // from no value.
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) {
        return std::nullopt;
    }
    return integer(column);
}

std::string Statement::text(int column) const {
    const auto *bytes = sqlite3_column_text(stmt_, column);
    if (bytes == nullptr) {
        return {};
    }
    // The length is asked for after the conversion to UTF-8, so it counts those bytes and keeps
    // embedded NULs.
    return std::string(reinterpret_cast<const char *>(bytes),
                       static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

// SQLITE_OPEN_NOMUTEX leaves out SQLite's own locking: callers must keep the connection to one
// thread at a time. A failed open may still leave a handle, closed here because the destructor
// does not run after a throwing constructor; the message is copied first.
Database::Database(const std::string &file, int busy_timeout_ms)
    : file_(file), busy_timeout_ms_(busy_timeout_ms) {
    const int code =
        sqlite3_open_v2(file.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (code != SQLITE_OK) {
        const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError("cannot open the database " + file_ + ": " + message);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, busy_timeout_ms);
}

Database::~Database() {
    // sqlite3_close refuses to close while prepared statements remain, so the cache goes first.
    statements_.clear();
    sqlite3_close(db_);
}

void Database::exec(const char *sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail("");
    }
}

void Database::use_wal() {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms_);
    std::string mode;
    auto keep_mode = [](void *out, int, char **values, char **) {
        *static_cast<std::string *>(out) = values[0] != nullptr ? values[0] : "";
        return 0;
    };
    int code = SQLITE_BUSY;
    while ((code = sqlite3_exec(db_, "PRAGMA journal_mode = WAL", keep_mode, &mode, nullptr)) ==
               SQLITE_BUSY &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (code != SQLITE_OK) {
        fail("");
    }
    // SQLite reports a refused switch by returning the mode still in force, not by an error, so
    // success is judged by the returned text.
    if (mode != "wal") {
        throw StoreError("database " + file_ + ": the file system does not allow WAL mode");
    }
}

// Map nodes do not move, so a reference stays valid when other SQL is added. The same text gives
// the same Statement: asking again while its rows are being read restarts it.
Statement &Database::statement(const std::string &sql) {
    auto found = statements_.find(sql);
    if (found == statements_.end()) {
        found = statements_.emplace(sql, prepare(sql)).first;
    }
    found->second.reset();
    return found->second;
}

Statement Database::prepare(const std::string &sql) {
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()) + 1, &stmt, nullptr) !=
        SQLITE_OK) {
        fail("");
    }
    return Statement(*this, stmt);
}

int64_t Database::last_insert_id() const {
    return sqlite3_last_insert_rowid(db_);
}

int64_t Database::pragma_integer(const char *pragma) {
    Statement query = prepare(std::string("PRAGMA ") + pragma);
    return query.step() ? query.integer(0) : 0;
}

void Database::fail(std::string_view what) const {
    const int code = sqlite3_extended_errcode(db_);
    std::string message = what.empty() ? std::string(sqlite3_errmsg(db_)) : std::string(what);
    // The low byte holds the primary code: SQLITE_BUSY_SNAPSHOT, 517, masks to 5, which is
    // SQLITE_BUSY.
    if ((code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED) {
        message += " (another process held the database longer than the busy time-out)";
    }
    throw StoreError("database " + file_ + ": " + message);
}

Transaction::Transaction(Database &db, Kind kind) : db_(db) {
    db_.exec(kind == write ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
    if (open_) {
        try {
            db_.exec("ROLLBACK");
        } catch (const StoreError &) {
            // A failed statement may have rolled back already; nothing is left to undo.
        }
    }
}

void Transaction::commit() {
    db_.exec("COMMIT");
    // Reached only when COMMIT succeeded; after a failed one the destructor still tries to roll
    // back.
    open_ = false;
}

} // namespace kvat::store::sqlite
