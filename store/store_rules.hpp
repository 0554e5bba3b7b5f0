// What both backends decide alike: a pool's definition and its numbers' life, the messages that
// name a fault, and how a row of the boards or numbers tables becomes a record. Row is a backend's
// row reader with integer(column), optional_integer(column) and text(column).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "record_text.hpp"
#include "store.hpp"

namespace kvat::store::rules {

// A pool as its row holds it.
struct StoredPool {
    int64_t id = 0;
    std::string name;
    PoolKind kind = PoolKind::counter;
    FailedNumber on_failure = FailedNumber::give_back;
    int64_t start = 0;
    int64_t step = 1;
    std::optional<int64_t> size;
    int64_t next_seq = 0;

    int64_t number_at(int64_t seq) const {
        return kind == PoolKind::counter ? start + seq * step : seq;
    }
    // A counter's next number exists: within its size and within int64.
    bool can_grow(int64_t seq) const;
};

const char *kind_text(PoolKind kind);
PoolKind parse_kind(const std::string &text);
FailedNumber parse_policy(const std::string &text);
std::string in_quotes(const std::string &name);
std::string now_text();

// Throws StoreError for a definition no backend may store.
void check_definition(const PoolDefinition &definition);
// A definition given again must match the stored pool; a list may only grow.
bool same_definition(const StoredPool &pool, const PoolDefinition &definition);
StoreError defined_otherwise(const std::string &pool);
StoreError list_changed(const std::string &pool, int64_t seq, const std::string &stored);
StoreError no_pool(const std::string &pool);
PoolExhausted exhausted(const StoredPool &pool, int64_t seq);
// other_seq: the position that rendered the same value already, none for an empty value.
StoreError render_clash(const StoredPool &pool, const Number &number,
                        std::optional<int64_t> other_seq);

// The number as a row shows it, checked against the board that settles it.
struct HeldNumber {
    bool found = false;
    std::string state; // "missing" when not found
    std::string value;
    std::string chip_id;
    std::string station;
    std::string port;
};
bool held_by(const HeldNumber &held, const Number &number, const BoardRecord &record);
StoreError not_reserved(const Number &number, const BoardRecord &record, const std::string &state);

// What becomes of a board's number when its record is stored: the event logged and the state it
// moves to (none: it stays).
struct Settlement {
    const char *event;
    const char *next_state;
};
Settlement settlement(BoardResult result, const std::string &state, FailedNumber on_failure);

void count_state(PoolStatus &status, const std::string &state, int64_t count);
void finish_status(PoolStatus &status, const StoredPool &pool);

// The filter as a WHERE clause over boards, its texts bound in order from the first parameter.
// mark is the backend's parameter sign ('?' or '$').
struct BoardWhere {
    std::string sql;
    std::vector<std::string> texts;

    BoardWhere(const BoardFilter &filter, char mark);

private:
    void add(const char *column, const std::string &text, const char *op, char mark);
};

// The yield query with the grouping's columns first; the keys name those columns in order.
std::vector<std::string> group_keys(Grouping grouping);
std::string yield_sql(const BoardWhere &where, const std::vector<std::string> &keys);
template <typename Row> YieldRow yield_row(const Row &row, const std::vector<std::string> &keys) {
    YieldRow out;
    int column = 0;
    for (const std::string &key : keys) {
        (key == "day" ? out.day : key == "station" ? out.station : out.recipe) = row.text(column++);
    }
    out.boards = row.integer(column);
    out.passed = row.integer(column + 1);
    out.failed = row.integer(column + 2);
    out.interrupted = row.integer(column + 3);
    return out;
}

inline constexpr const char *k_board_columns =
    "id, utc, utc_offset, station, tool_version, port, writer_serial, chip_id, recipe, "
    "recipe_hash, images, serial_pool, serial, result, exit_code, failing_step, fail_address, "
    "writer_error, retries, steps";

// A number as "pool name, seq, value, state, chip id, board id" select it; its events apart.
template <typename Row> NumberHistory history_from_row(const Row &row) {
    return {row.text(0), row.integer(1),          row.text(2), row.text(3),
            row.text(4), row.optional_integer(5), {}};
}

// An event as "utc, event, chip id, station, port, board id" select it.
template <typename Row> NumberEvent event_from_row(const Row &row) {
    return {row.text(0), row.text(1), row.text(2),
            row.text(3), row.text(4), row.optional_integer(5)};
}

template <typename Row> BoardRecord board_from_row(const Row &row) {
    BoardRecord record;
    record.id = row.integer(0);
    record.time = parse_utc_text(row.text(1));
    record.utc_offset_minutes = static_cast<int>(row.integer(2));
    record.station = row.text(3);
    record.tool_version = row.text(4);
    record.port = row.text(5);
    record.writer_serial = row.text(6);
    record.chip_id = row.text(7);
    record.recipe = row.text(8);
    record.recipe_hash = row.text(9);
    record.images = parse_images_text(row.text(10));
    record.serial_pool = row.text(11);
    record.serial = row.text(12);
    record.result = parse_board_result(row.text(13)).value_or(BoardResult::fail);
    record.exit_code = static_cast<int>(row.integer(14));
    record.failing_step = row.text(15);
    if (const auto address = row.optional_integer(16)) {
        record.fail_address = static_cast<uint32_t>(*address);
    }
    if (const auto code = row.optional_integer(17)) {
        record.writer_error = static_cast<uint32_t>(*code);
    }
    record.retries = static_cast<int>(row.integer(18));
    record.steps = parse_steps_text(row.text(19));
    return record;
}

std::optional<int64_t> optional_word(const std::optional<uint32_t> &word);

// The columns a reservation is read from, in the order reservation_from_row takes them.
inline constexpr const char *k_reservation_columns =
    "p.name, n.seq, n.value, COALESCE(n.chip_id, ''), n.station, n.port, COALESCE(n.pid, 0), "
    "n.updated_utc, p.kind, p.start, p.step";

template <typename Row> Reservation reservation_from_row(const Row &row) {
    Reservation r;
    r.number.pool = row.text(0);
    r.number.seq = row.integer(1);
    r.number.value = row.text(2);
    r.number.number =
        row.text(8) == "counter" ? row.integer(9) + r.number.seq * row.integer(10) : r.number.seq;
    r.chip_id = row.text(3);
    r.station = row.text(4);
    r.port = row.text(5);
    r.pid = row.integer(6);
    r.since_utc = row.text(7);
    return r;
}

// The filter's ports and processes; its station is matched by the query.
bool selected(const ReservationFilter &filter, const Reservation &reservation);

} // namespace kvat::store::rules
