// A thin owner of a libpq connection: statements prepared once per connection, parameters and
// results as text, and failures sorted into those worth a retry (the link, a conflict the server
// resolved by aborting) and the others. Messages name the database without its password.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store.hpp"

struct pg_conn;
struct pg_result;

namespace kvat::store::pg {

// The server went away or the connection broke: nothing of the open transaction is known to
// have happened unless it was its COMMIT.
class LinkLost : public StoreError {
public:
    using StoreError::StoreError;
};

// The server aborted the transaction to resolve a conflict with another one: run it again.
class Conflict : public StoreError {
public:
    using StoreError::StoreError;
};

class Result {
public:
    explicit Result(pg_result *result) : result_(result) {}
    ~Result();
    Result(Result &&other) noexcept;
    Result &operator=(Result &&) = delete;

    int rows() const;
    bool null(int row, int column) const;
    std::string text(int row, int column) const;
    int64_t integer(int row, int column) const;
    std::optional<int64_t> optional_integer(int row, int column) const;

private:
    pg_result *result_;
};

// One row, read as the shared row readers read one.
struct Row {
    const Result &result;
    int row;

    int64_t integer(int column) const { return result.integer(row, column); }
    std::optional<int64_t> optional_integer(int column) const {
        return result.optional_integer(row, column);
    }
    std::string text(int column) const { return result.text(row, column); }
};

// A parameter: text, or SQL NULL.
using Param = std::optional<std::string>;
Param param(int64_t value);
Param param(const std::optional<int64_t> &value);
// Empty text as NULL.
Param text_or_null(const std::string &text);

// The text with each byte that is not part of valid UTF-8 (and each NUL) replaced by U+FFFD,
// as the JSON exports show them: a server database takes nothing else in a text column, and a
// writer's answer is bytes.
std::string valid_text(std::string_view text);

class Connection {
public:
    // conninfo: a libpq URI or key=value string; shown: how messages name it.
    Connection(std::string conninfo, std::string shown);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Connects if not connected; LinkLost when the server cannot be reached.
    void connect();
    bool connected() const { return conn_ != nullptr; }
    void disconnect();

    Result exec(const std::string &sql, std::initializer_list<Param> params = {});
    Result exec(const std::string &sql, const std::vector<Param> &params);
    // Hands each row to each as it arrives, so that a long answer is never held whole. An error
    // of each ends the query and is thrown once the connection is ready again.
    void stream(const std::string &sql, const std::vector<Param> &params,
                const std::function<void(const Row &)> &each);
    // Statements without parameters or results, several at once (the schema).
    void run_script(const std::string &sql);
    // Ends a failed transaction, if there is still a connection to end it on.
    void rollback_quietly();
    const std::string &shown() const { return shown_; }

private:
    [[noreturn]] void fail(pg_result *result, const std::string &what);
    const std::string &prepared(const std::string &sql);
    void send(const std::string &sql, const std::vector<Param> &params);

    std::string conninfo_;
    std::string shown_;
    pg_conn *conn_ = nullptr;
    std::map<std::string, std::string> statements_; // SQL to its prepared name
};

} // namespace kvat::store::pg
