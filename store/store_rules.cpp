/*
 * Judges values the backends have read or are about to write, and builds the error messages and
 * the SQL text for boards; it runs no query and keeps no state. A pool passes check_definition
 * when it is defined and same_definition when it is given again. A number is checked with held_by
 * before settlement names its next state. For a pool's status, count_state adds up the states and
 * finish_status then works out what remains. Apart from check_definition, which throws, the
 * functions for faults return the error and leave the throw to the caller.
 */
#include "store_rules.hpp"

#include <algorithm>
#include <limits>
#include <set>

namespace kvat::store::rules {

// Tests start + seq * step against the int64 limit by division, since the product itself could
// overflow. This relies on start >= 0 and step >= 1, as check_definition demands. With start 1,
// step 10 and size 3, seq 0 to 2 give 1, 11 and 21, and seq 3 is refused. A list never grows this
// way.
bool StoredPool::can_grow(int64_t seq) const {
    return kind == PoolKind::counter && (!size || seq < *size) &&
           seq <= (std::numeric_limits<int64_t>::max() - start) / step;
}

const char *kind_text(PoolKind kind) {
    return kind == PoolKind::counter ? "counter" : "list";
}

// Any text but "list" reads as a counter.
PoolKind parse_kind(const std::string &text) {
    return text == "list" ? PoolKind::list : PoolKind::counter;
}

// Reads the texts to_string(FailedNumber) writes; anything but "void" means give back.
FailedNumber parse_policy(const std::string &text) {
    return text == "void" ? FailedNumber::void_it : FailedNumber::give_back;
}

std::string in_quotes(const std::string &name) {
    return "'" + name + "'";
}

std::string now_text() {
    return utc_text(std::chrono::system_clock::now());
}

void check_definition(const PoolDefinition &definition) {
    if (definition.name.empty()) {
        throw StoreError("a serial-number pool needs a name");
    }
    const std::string pool = "pool " + in_quotes(definition.name);
    if (definition.kind == PoolKind::counter) {
        if (definition.start < 0 || definition.step < 1 ||
            (definition.size && *definition.size < 1)) {
            throw StoreError(pool + ": a counter needs start >= 0, step >= 1 and size >= 1");
        }
        // A counter's values are not looked at.
        return;
    }
    // The views point into the definition's own strings, which outlive the set.
    std::set<std::string_view> seen;
    for (size_t i = 0; i < definition.values.size(); ++i) {
        if (definition.values[i].empty() || !seen.insert(definition.values[i]).second) {
            // Positions in messages count from 1, while i and every seq count from 0.
            throw StoreError(pool + ": value " + std::to_string(i + 1) + " ('" +
                             definition.values[i] + "') is empty or repeats an earlier one");
        }
    }
    if (definition.values.empty()) {
        throw StoreError(pool + ": the list has no value");
    }
}

// For a list, start, step and size are left out: its size changes when values are appended. A true
// result therefore says nothing of the values, which need their own comparison.
bool same_definition(const StoredPool &pool, const PoolDefinition &definition) {
    const bool list = definition.kind == PoolKind::list;
    return pool.kind == definition.kind && pool.on_failure == definition.on_failure &&
           (list || (pool.start == definition.start && pool.step == definition.step &&
                     pool.size == definition.size));
}

StoreError defined_otherwise(const std::string &pool) {
    return StoreError("pool " + in_quotes(pool) +
                      " is defined otherwise in the database (kind, start, step, size or what "
                      "becomes of a failed board's number)");
}

StoreError list_changed(const std::string &pool, int64_t seq, const std::string &stored) {
    return StoreError("pool " + in_quotes(pool) + ": value " + std::to_string(seq + 1) + " is " +
                      in_quotes(stored) + " in the database; a list may only grow at its end");
}

StoreError no_pool(const std::string &pool) {
    return StoreError("there is no serial-number pool " + in_quotes(pool));
}

// A list reports its size, a counter the seq that could not be given. As seq counts from 0, it
// equals the count before it: a counter of size 3 stops at seq 3 with "3 taken".
PoolExhausted exhausted(const StoredPool &pool, int64_t seq) {
    return PoolExhausted("pool " + in_quotes(pool.name) + " has no number left (" +
                         std::to_string(pool.kind == PoolKind::list ? pool.size.value_or(0) : seq) +
                         " taken)");
}

StoreError render_clash(const StoredPool &pool, const Number &number,
                        std::optional<int64_t> other_seq) {
    return StoreError(
        "pool " + in_quotes(pool.name) + ": number " + std::to_string(number.number) +
        " renders as " + in_quotes(number.value) +
        (other_seq ? ", as the number at position " + std::to_string(*other_seq) + " did" : ""));
}

// A reserved number must match the board's station and port as well as its chip id. A used one
// need only match value and chip id, so a board that passed may be run again at another station.
// Free and void numbers never match.
bool held_by(const HeldNumber &held, const Number &number, const BoardRecord &record) {
    return held.found && held.value == number.value && held.chip_id == record.chip_id &&
           (held.state == "used" || (held.state == "reserved" && held.station == record.station &&
                                     held.port == record.port));
}

StoreError not_reserved(const Number &number, const BoardRecord &record, const std::string &state) {
    return StoreError("number " + in_quotes(number.value) + " of pool " + in_quotes(number.pool) +
                      " is not reserved for this board (chip id " + in_quotes(record.chip_id) +
                      ", " + record.station + " " + record.port + "): it is " + state +
                      "; the record was not stored");
}

// A pass comes first, so it ends in "used" whatever the state was. An interrupted run is treated
// as a failed one: a reserved number under the void policy gives "voided" and "void". next_state
// may be null and must be tested before it is used as text.
Settlement settlement(BoardResult result, const std::string &state, FailedNumber on_failure) {
    if (result == BoardResult::pass) {
        return {"used", "used"};
    }
    if (state == "used") {
        return {"kept", nullptr}; // it is on this board since an earlier pass
    }
    return on_failure == FailedNumber::give_back ? Settlement{"returned", "free"}
                                                 : Settlement{"voided", "void"};
}

// Picks the field to add to; a state that is not free, reserved or used counts as voided. It adds
// to the field, so the status must start at zero.
void count_state(PoolStatus &status, const std::string &state, int64_t count) {
    (state == "free"       ? status.free
     : state == "reserved" ? status.reserved
     : state == "used"     ? status.used
                           : status.voided) += count;
}

// Call it after the states are counted, because remaining is built from status.free. An unbounded
// counter leaves remaining empty.
void finish_status(PoolStatus &status, const StoredPool &pool) {
    status.name = pool.name;
    status.kind = pool.kind;
    status.on_failure = pool.on_failure;
    if (pool.kind == PoolKind::list) {
        status.remaining = status.free;
    } else if (pool.size) {
        // Given-back numbers count along with those never taken: free 2, size 100 and next_seq 40
        // leave 62.
        status.remaining = status.free + *pool.size - pool.next_seq;
    }
}

// Days compare correctly as text because YYYY-MM-DD sorts by date. The order of these calls fixes
// the order of the texts to bind.
BoardWhere::BoardWhere(const BoardFilter &filter, char mark) {
    add("day", filter.since_day, ">=", mark);
    add("day", filter.until_day, "<=", mark);
    add("station", filter.station, "=", mark);
    add("recipe", filter.recipe, "=", mark);
    add("serial", filter.serial, "=", mark);
    add("chip_id", filter.chip_id, "=", mark);
    if (filter.failures_only) {
        // Spelled as the partial index is, so that the planner can use it.
        sql += sql.empty() ? " WHERE " : " AND ";
        // Interrupted boards are selected too, not just failed ones. The condition has no
        // parameter, so it does not shift the numbering.
        sql += "result <> 'pass'";
    }
}

// The text is stored first, so the size is its parameter number, counted from 1. A day and a
// station with '$' give " WHERE day >= $1 AND station = $2"; an empty text uses up no number.
// column and op go into the SQL as they are, so pass only literals.
void BoardWhere::add(const char *column, const std::string &text, const char *op, char mark) {
    if (text.empty()) {
        return;
    }
    texts.push_back(text);
    sql += sql.empty() ? " WHERE " : " AND ";
    sql += std::string(column) + " " + op + " " + mark + std::to_string(texts.size());
}

// The order sets both the sorting of the rows and the columns from which yield_row reads the keys.
std::vector<std::string> group_keys(Grouping grouping) {
    std::vector<std::string> keys;
    if (grouping.day) {
        keys.emplace_back("day");
    }
    if (grouping.station) {
        keys.emplace_back("station");
    }
    if (grouping.recipe) {
        keys.emplace_back("recipe");
    }
    return keys;
}

// yield_row reads the four counts by position after the keys, so their order must stay. Without
// keys there is no GROUP BY, and the query gives one row even when no board matches.
std::string yield_sql(const BoardWhere &where, const std::vector<std::string> &keys) {
    std::string group;
    for (const std::string &key : keys) {
        group += (group.empty() ? "" : ", ") + key;
    }
    return "SELECT " + (group.empty() ? "" : group + ", ") +
           "count(*), count(*) FILTER (WHERE result = 'pass'), "
           "count(*) FILTER (WHERE result = 'fail'), "
           "count(*) FILTER (WHERE result = 'interrupted') FROM boards" +
           where.sql + (group.empty() ? "" : " GROUP BY " + group + " ORDER BY " + group);
}

// Widened to int64, a word above the int32 range stays positive: 0xFFFFFFFF becomes 4294967295.
// board_from_row narrows it again.
std::optional<int64_t> optional_word(const std::optional<uint32_t> &word) {
    return word ? std::optional<int64_t>(*word) : std::nullopt;
}

// Port and process must both fit; within each list one equal entry is enough.
bool selected(const ReservationFilter &filter, const Reservation &reservation) {
    const auto listed = [](const auto &list, const auto &item) {
        return list.empty() || std::find(list.begin(), list.end(), item) != list.end();
    };
    return listed(filter.ports, reservation.port) && listed(filter.pids, reservation.pid);
}

} // namespace kvat::store::rules
