// A thin owner of a SQLite connection and its statements: every failure becomes a StoreError that
// names the file and SQLite's message.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "store.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kvat::store::sqlite {

class Database;

class Statement {
public:
    Statement(const Database &db, sqlite3_stmt *stmt) : db_(&db), stmt_(stmt) {}
    ~Statement();
    Statement(Statement &&other) noexcept;
    Statement &operator=(Statement &&) = delete;

    Statement &bind(int index, int64_t value);
    Statement &bind(int index, std::string_view text);
    Statement &bind(int index, const std::optional<int64_t> &value);
    Statement &bind_null(int index);
    // True while there is a row.
    bool step();
    // Steps a statement that returns no row, and readies it for the next use.
    void run();
    void reset();

    int64_t integer(int column) const;
    std::optional<int64_t> optional_integer(int column) const;
    std::string text(int column) const;

private:
    int check(int code) const;

    const Database *db_;
    sqlite3_stmt *stmt_;
};

class Database {
public:
    Database(const std::string &file, int busy_timeout_ms);
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    void exec(const char *sql);
    // Switches the file to WAL. Processes that open a new file at once may find it busy without
    // SQLite waiting on the busy time-out, so this waits as long itself.
    void use_wal();
    // Prepared once per connection and kept; reset before it is handed out.
    Statement &statement(const std::string &sql);
    Statement prepare(const std::string &sql);
    int64_t last_insert_id() const;
    int64_t pragma_integer(const char *pragma);
    [[noreturn]] void fail(std::string_view what) const;
    const std::string &file() const { return file_; }

private:
    std::string file_;
    int busy_timeout_ms_;
    sqlite3 *db_ = nullptr;
    std::map<std::string, Statement> statements_;
};

// A write transaction is BEGIN IMMEDIATE: the write lock is taken at once, so that two writers
// wait on the busy time-out instead of failing on an upgrade from a read. A read one sees one
// snapshot across its statements.
class Transaction {
public:
    enum Kind { write, read };
    explicit Transaction(Database &db, Kind kind = write);
    ~Transaction();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    void commit();

private:
    Database &db_;
    bool open_ = true;
};

} // namespace kvat::store::sqlite
