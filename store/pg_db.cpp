/*
 * Runs SQL over one libpq connection and turns its failures into exceptions. Once connected, exec
 * and stream both go through send, which prepares a statement on first use and passes parameters
 * as text, and then read results until libpq has none left. A failed statement, the quiet rollback
 * aside, ends in fail, which drops a lost link and picks the exception type. Prepared names belong
 * to one session, so they are forgotten whenever the connection is opened or closed.
 */
#include "pg_db.hpp"

#include <libpq-fe.h>

#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

namespace kvat::store::pg {

namespace {

// Class 08 is the connection's; 57P01..57P03 a server shutting down, restarting or starting.
bool link_state(std::string_view state) {
    return state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03";
}

// Serialization failure and deadlock.
bool conflict_state(std::string_view state) {
    return state == "40001" || state == "40P01";
}

// The length of a valid UTF-8 sequence at text[i], 0 when there is none. A text column takes
// nothing else, nor NUL.
size_t utf8_length(std::string_view text, size_t i) {
    // Needs i below text.size(). The cast keeps bytes from 0x80 up from turning negative where
    // char is signed.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead >= 0x01 && lead < 0x80) {
        return 1;
    }
    size_t length = 0;
    uint32_t code = 0;
    // C0 and C1 could only start overlong forms, and F5 upwards lies past U+10FFFF, so none of
    // them is taken as a lead byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    if (i + length > text.size()) {
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0u) != 0x80u) {
            return 0;
        }
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        code = (code << 6) | (byte(i + k) & 0x3Fu);
    }
    // Indexed by length: the smallest code point that needs that many bytes. E0 80 AF decodes to
    // 0x2F, below 0x800, and is refused as overlong.
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    return code >= least[length] && code <= 0x10FFFF && !surrogate ? length : 0;
}

std::string trimmed(std::string message) {
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
        message.pop_back();
    }
    return message;
}

} // namespace

std::string valid_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t length = utf8_length(text, i);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // Steps one byte, not the length the lead promised, so a good character after a broken
            // sequence survives: E2 82 41 becomes two U+FFFD and an A.
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

Result::~Result() {
    PQclear(result_);
}

// The source is left with null, which PQclear ignores, so the result is freed once.
Result::Result(Result &&other) noexcept : result_(std::exchange(other.result_, nullptr)) {}

int Result::rows() const {
    return PQntuples(result_);
}

bool Result::null(int row, int column) const {
    return PQgetisnull(result_, row, column) != 0;
}

std::string Result::text(int row, int column) const {
    return std::string(PQgetvalue(result_, row, column),
                       static_cast<size_t>(PQgetlength(result_, row, column)));
}

// SQL NULL reads as empty text and gives 0; optional_integer tells the two apart.
int64_t Result::integer(int row, int column) const {
    const char *text = PQgetvalue(result_, row, column);
    int64_t value = 0;
    std::from_chars(text, text + PQgetlength(result_, row, column), value);
    return value;
}

std::optional<int64_t> Result::optional_integer(int row, int column) const {
    return null(row, column) ? std::nullopt : std::optional<int64_t>(integer(row, column));
}

Param param(int64_t value) {
    return std::to_string(value);
}

Param param(const std::optional<int64_t> &value) {
    return value ? param(*value) : std::nullopt;
}

Param text_or_null(const std::string &text) {
    return text.empty() ? std::nullopt : Param(text);
}

Connection::Connection(std::string conninfo, std::string shown)
    : conninfo_(std::move(conninfo)), shown_(std::move(shown)) {}

Connection::~Connection() {
    disconnect();
}

void Connection::connect() {
    if (conn_ != nullptr) {
        return;
    }
    PGconn *conn = PQconnectdb(conninfo_.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        // Copied before PQfinish, which frees the message along with the connection. A failed
        // attempt still returns an object to free, unless memory ran out.
        const std::string message = conn != nullptr ? trimmed(PQerrorMessage(conn)) : "no memory";
        PQfinish(conn);
        throw LinkLost("cannot connect to the database " + shown_ + ": " + message);
    }
    // Notices (a table that exists already, ...) are not the user's business.
    PQsetNoticeProcessor(
        conn, [](void *, const char *) {}, nullptr);
    // Stored only once the connection is good, so a failed attempt leaves conn_ null and connect
    // can be called again.
    conn_ = conn;
    statements_.clear();
}

void Connection::disconnect() {
    PQfinish(conn_);
    conn_ = nullptr;
    statements_.clear();
}

// Takes ownership of result, which is null when libpq failed before there was one. State and
// message are copied first, because PQclear and disconnect free the memory they point into.
void Connection::fail(pg_result *result, const std::string &what) {
    const char *field = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const std::string state = field != nullptr ? field : "";
    std::string message = trimmed(result != nullptr && *PQresultErrorMessage(result) != '\0'
                                      ? PQresultErrorMessage(result)
                                      : PQerrorMessage(conn_));
    PQclear(result);
    message = "database " + shown_ + ": " + (what.empty() ? "" : what + ": ") + message;
    // The server names every error it sends; one without a state is libpq's own, from a link
    // that broke while it was sending or reading.
    if (PQstatus(conn_) != CONNECTION_OK || state.empty() || link_state(state)) {
        disconnect();
        throw LinkLost(message);
    }
    if (conflict_state(state)) {
        throw Conflict(message);
    }
    throw StoreError(message);
}

// Names count the statements kept so far: kvat1, then kvat2. One is kept only after the server
// accepted it. The returned reference survives later additions, until the map is cleared.
const std::string &Connection::prepared(const std::string &sql) {
    auto found = statements_.find(sql);
    if (found != statements_.end()) {
        return found->second;
    }
    const std::string name = "kvat" + std::to_string(statements_.size() + 1);
    PGresult *result = PQprepare(conn_, name.c_str(), sql.c_str(), 0, nullptr);
    if (PQresultStatus(result) != PGRES_COMMAND_OK) {
        fail(result, "");
    }
    PQclear(result);
    return statements_.emplace(sql, name).first->second;
}

Result Connection::exec(const std::string &sql, std::initializer_list<Param> params) {
    return exec(sql, std::vector<Param>(params));
}

void Connection::send(const std::string &sql, const std::vector<Param> &params) {
    if (conn_ == nullptr) {
        throw LinkLost("database " + shown_ + ": not connected");
    }
    std::vector<std::string> texts;
    // The pointers in values lead into these strings, so they must not move: without the reserve,
    // growth would leave them dangling. A null pointer is sent as SQL NULL.
    texts.reserve(params.size());
    std::vector<const char *> values;
    for (const Param &value : params) {
        values.push_back(value ? texts.emplace_back(valid_text(*value)).c_str() : nullptr);
    }
    if (PQsendQueryPrepared(conn_, prepared(sql).c_str(), static_cast<int>(values.size()),
                            values.data(), nullptr, nullptr, 0) == 0) {
        fail(nullptr, "");
    }
}

Result Connection::exec(const std::string &sql, const std::vector<Param> &params) {
    send(sql, params);
    std::optional<Result> answer;
    // libpq has to be read until it returns null before it takes another command, so the first
    // failure is held until the loop ends.
    PGresult *failure = nullptr;
    // The last result is the answer; a failed one ends the statement.
    while (PGresult *result = PQgetResult(conn_)) {
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
            answer.emplace(result);
        } else if (failure == nullptr) {
            failure = result;
        } else {
            PQclear(result);
        }
    }
    if (failure != nullptr || !answer) {
        fail(failure, "");
    }
    return std::move(*answer);
}

void Connection::stream(const std::string &sql, const std::vector<Param> &params,
                        const std::function<void(const Row &)> &each) {
    send(sql, params);
    // Has to come after the send and before the first PQgetResult, or libpq would gather the whole
    // answer in memory.
    PQsetSingleRowMode(conn_);
    std::exception_ptr error;
    PGresult *failure = nullptr;
    while (PGresult *result = PQgetResult(conn_)) {
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_SINGLE_TUPLE && !error) {
            // Frees the result at the end of this turn, so each must copy what it wants to keep
            // from the row.
            const Result row(result);
            try {
                each(Row{row, 0});
            } catch (...) {
                // Held, not thrown here: the remaining rows are still read and cleared, or the
                // connection would be left in the middle of an answer.
                error = std::current_exception();
            }
        } else if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK ||
                   failure != nullptr) {
            PQclear(result);
        } else {
            failure = result;
        }
    }
    // A failure of the query wins over an error of each. Rows handed out before it are not taken
    // back, so the caller may have seen part of an answer.
    if (failure != nullptr) {
        fail(failure, "");
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

void Connection::run_script(const std::string &sql) {
    if (conn_ == nullptr) {
        throw LinkLost("database " + shown_ + ": not connected");
    }
    // PQexec takes several statements in one string, stops at the first that fails and returns the
    // result of the last one run.
    PGresult *result = PQexec(conn_, sql.c_str());
    if (PQresultStatus(result) != PGRES_COMMAND_OK && PQresultStatus(result) != PGRES_TUPLES_OK) {
        fail(result, "");
    }
    PQclear(result);
}

// The outcome of the ROLLBACK is ignored; without an open transaction it only warns. A link found
// broken is dropped, so that connected() turns false and connect starts afresh.
void Connection::rollback_quietly() {
    if (conn_ == nullptr) {
        return;
    }
    PQclear(PQexec(conn_, "ROLLBACK"));
    if (PQstatus(conn_) != CONNECTION_OK) {
        disconnect();
    }
}

} // namespace kvat::store::pg
