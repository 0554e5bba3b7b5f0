/*
 * Stores board results and hands out serial numbers from pools in a SQLite file. A number goes
 * from free or new to reserved in take(), and is then settled by record_board() or recover(); each
 * of these moves also adds a row to number_events. The public methods take mutex_, because the one
 * connection and its cached statements are shared, while the private helpers rely on the caller's
 * lock and, when writing, its transaction. Parsing, pool policies and error texts come from the
 * rules namespace, so the code here is mainly SQL and its order.
 */
#include "sqlite_store.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <set>

#include "record_text.hpp"
#include "sqlite_schema.hpp"
#include "store_rules.hpp"

namespace kvat::store::sqlite {

namespace {

using rules::in_quotes;
using rules::now_text;
using rules::StoredPool;

// SQLite counts parameters from 1, so texts[0] goes to ?1. The order of the texts must be that of
// the placeholders.
void bind_texts(Statement &statement, const std::vector<std::string> &texts) {
    for (size_t i = 0; i < texts.size(); ++i) {
        statement.bind(static_cast<int>(i + 1), texts[i]);
    }
}

} // namespace

// The time-out is cut to the largest int, the type SQLite takes, so a huge duration does not wrap
// to a negative one.
SqliteStore::SqliteStore(const std::string &file, const OpenOptions &options)
    : db_(file, static_cast<int>(std::min<int64_t>(options.busy_timeout.count(),
                                                   std::numeric_limits<int>::max()))) {
    // Comes before use_wal(), which writes to the file: a database of another program or a newer
    // version is refused unchanged.
    check_schema(db_);
    db_.use_wal();
    // With WAL, FULL syncs the log at each commit, so a number handed out stays taken after a
    // power cut.
    db_.exec("PRAGMA synchronous = FULL");
    db_.exec("PRAGMA foreign_keys = ON");
    migrate(db_, known_schema_version());
}

// Returns a copy of the row, so the caller can run other statements, this one included, while
// using the pool. An unknown name throws.
StoredPool SqliteStore::find_pool(const std::string &name) {
    Statement &query = db_.statement(
        "SELECT id, kind, on_failure, start, step, size, next_seq FROM pools WHERE name = ?1");
    query.bind(1, name);
    if (!query.step()) {
        throw rules::no_pool(name);
    }
    StoredPool pool;
    pool.id = query.integer(0);
    pool.name = name;
    pool.kind = rules::parse_kind(query.text(1));
    pool.on_failure = rules::parse_policy(query.text(2));
    pool.start = query.integer(3);
    pool.step = query.integer(4);
    pool.size = query.optional_integer(5);
    pool.next_seq = query.integer(6);
    query.reset();
    return pool;
}

// Empty chip, station and port become NULL, which keeps events without a chip out of the partial
// index on chip_id and out of lookups by chip. Callers run it in the transaction that changes the
// number, so state and history cannot drift apart.
void SqliteStore::log_event(int64_t pool_id, int64_t seq, const char *event,
                            const std::string &chip_id, const std::string &station,
                            const std::string &port, std::optional<int64_t> board_id) {
    Statement &insert = db_.statement(
        "INSERT INTO number_events (pool_id, seq, utc, event, chip_id, station, port, board_id) "
        "VALUES (?1, ?2, ?3, ?4, NULLIF(?5, ''), NULLIF(?6, ''), NULLIF(?7, ''), ?8)");
    insert.bind(1, pool_id).bind(2, seq).bind(3, now_text()).bind(4, event).bind(5, chip_id);
    insert.bind(6, station).bind(7, port).bind(8, board_id).run();
}

// The placeholders follow the column list by position, so a new column means changing the list,
// the numbering and the binds together. An empty serial or pool is stored as NULL, which the
// partial index on serial leaves out.
int64_t SqliteStore::insert_board(const BoardRecord &record) {
    Statement &insert = db_.statement(
        "INSERT INTO boards (utc, utc_offset, day, station, tool_version, port, writer_serial, "
        "chip_id, recipe, recipe_hash, images, serial_pool, serial, result, exit_code, "
        "failing_step, fail_address, writer_error, retries, steps) VALUES (?1, ?2, ?3, ?4, ?5, "
        "?6, ?7, ?8, ?9, ?10, ?11, NULLIF(?12, ''), NULLIF(?13, ''), ?14, ?15, ?16, ?17, ?18, "
        "?19, ?20)");
    insert.bind(1, utc_text(record.time)).bind(2, int64_t{record.utc_offset_minutes});
    insert.bind(3, record.local_day()).bind(4, record.station).bind(5, record.tool_version);
    insert.bind(6, record.port).bind(7, record.writer_serial).bind(8, record.chip_id);
    insert.bind(9, record.recipe).bind(10, record.recipe_hash);
    insert.bind(11, images_text(record.images)).bind(12, record.serial_pool);
    insert.bind(13, record.serial).bind(14, to_string(record.result));
    insert.bind(15, int64_t{record.exit_code}).bind(16, record.failing_step);
    insert.bind(17, rules::optional_word(record.fail_address));
    insert.bind(18, rules::optional_word(record.writer_error));
    insert.bind(19, int64_t{record.retries}).bind(20, steps_text(record.steps)).run();
    return db_.last_insert_id();
}

// The record is taken by value because its serial fields are replaced by the first number's; with
// no numbers they are stored as the caller set them. The board goes in first since the numbers
// refer to its id. If one number cannot be settled, the throw rolls back the board and the numbers
// settled before it.
int64_t SqliteStore::record_board(BoardRecord record, std::span<const Number> numbers) {
    std::lock_guard lock(mutex_);
    Transaction transaction(db_);
    if (!numbers.empty()) {
        record.serial_pool = numbers.front().pool;
        record.serial = numbers.front().value;
    }
    const int64_t id = insert_board(record);
    for (const Number &number : numbers) {
        settle(number, record, id);
    }
    transaction.commit();
    return id;
}

// Checks that the number is still held for this board before changing it, since another process
// may have recovered it and given it to another board in the meantime.
void SqliteStore::settle(const Number &number, const BoardRecord &record, int64_t board_id) {
    const StoredPool pool = find_pool(number.pool);
    Statement &query = db_.statement("SELECT state, value, IFNULL(chip_id, ''), "
                                     "IFNULL(station, ''), IFNULL(port, '') FROM numbers "
                                     "WHERE pool_id = ?1 AND seq = ?2");
    query.bind(1, pool.id).bind(2, number.seq);
    rules::HeldNumber held;
    held.found = query.step();
    // A row that does not exist gets a state name of its own, so the error can report it the same
    // way as a wrong state.
    held.state = held.found ? query.text(0) : "missing";
    if (held.found) {
        held.value = query.text(1);
        held.chip_id = query.text(2);
        held.station = query.text(3);
        held.port = query.text(4);
    }
    query.reset();
    if (!rules::held_by(held, number, record)) {
        throw rules::not_reserved(number, record, held.state);
    }
    const auto [event, next_state] = rules::settlement(record.result, held.state, pool.on_failure);
    // A null next state leaves the number as it is, but the event is still logged below.
    if (next_state != nullptr) {
        set_state(pool.id, number.seq, next_state, board_id);
    }
    log_event(pool.id, number.seq, event, record.chip_id, record.station, record.port, board_id);
}

void SqliteStore::set_state(int64_t pool_id, int64_t seq, const char *state,
                            std::optional<int64_t> board_id) {
    // A number given back belongs to no board until it is taken again.
    const bool unbind = std::string_view(state) == "free";
    // ?6 is 1 for a freed number, which clears chip, station, port and pid, and 0 otherwise, which
    // keeps them. board_id is overwritten in both cases, so passing nullopt clears it.
    Statement &update =
        db_.statement("UPDATE numbers SET state = ?3, board_id = ?4, updated_utc = ?5, "
                      "chip_id = CASE WHEN ?6 THEN NULL ELSE chip_id END, "
                      "station = CASE WHEN ?6 THEN NULL ELSE station END, "
                      "port = CASE WHEN ?6 THEN NULL ELSE port END, "
                      "pid = CASE WHEN ?6 THEN NULL ELSE pid END WHERE pool_id = ?1 AND seq = ?2");
    update.bind(1, pool_id).bind(2, seq).bind(3, state);
    update.bind(4, unbind ? std::nullopt : board_id);
    update.bind(5, now_text()).bind(6, int64_t{unbind}).run();
}

// All records go in or none do. Serials are stored as given, without touching the numbers table.
void SqliteStore::record_boards(std::span<const BoardRecord> records) {
    std::lock_guard lock(mutex_);
    Transaction transaction(db_);
    for (const BoardRecord &record : records) {
        insert_board(record);
    }
    transaction.commit();
}

// Creates a pool, or accepts a repeated definition. A stored list may only grow at its end: with
// A, B stored, the list A, B, C adds C at seq 2, while A, C is refused at seq 1, and so is A alone
// because seq 1 is past its end.
void SqliteStore::define_pool(const PoolDefinition &definition) {
    rules::check_definition(definition);
    std::lock_guard lock(mutex_);
    Transaction transaction(db_);
    const bool list = definition.kind == PoolKind::list;
    const std::optional<int64_t> size =
        list ? std::optional<int64_t>(static_cast<int64_t>(definition.values.size()))
             : definition.size;
    int64_t first_new = 0;
    Statement &query = db_.statement("SELECT id FROM pools WHERE name = ?1");
    query.bind(1, definition.name);
    const bool exists = query.step();
    query.reset();
    int64_t pool_id = 0;
    if (!exists) {
        Statement &insert = db_.statement(
            "INSERT INTO pools (name, kind, on_failure, start, step, size, created_utc) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        insert.bind(1, definition.name)
            .bind(2, rules::kind_text(definition.kind))
            .bind(3, to_string(definition.on_failure));
        // A list takes its values from the definition, so fixed start and step values are stored
        // in place of the caller's.
        insert.bind(4, list ? 0 : definition.start)
            .bind(5, list ? 1 : definition.step)
            .bind(6, size);
        insert.bind(7, now_text()).run();
        pool_id = db_.last_insert_id();
    } else {
        const StoredPool pool = find_pool(definition.name);
        pool_id = pool.id;
        if (!rules::same_definition(pool, definition)) {
            throw rules::defined_otherwise(definition.name);
        }
        if (list) {
            // List pools are stored with their length as size, so the value is present and is also
            // the first seq not yet in the table.
            first_new = *pool.size;
            Statement &values =
                db_.statement("SELECT seq, value FROM numbers WHERE pool_id = ?1 ORDER BY seq");
            values.bind(1, pool.id);
            while (values.step()) {
                const auto seq = static_cast<size_t>(values.integer(0));
                if (seq >= definition.values.size() || definition.values[seq] != values.text(1)) {
                    // Copied before the reset, after which the row can no longer be read.
                    const std::string stored = values.text(1);
                    values.reset();
                    throw rules::list_changed(definition.name, static_cast<int64_t>(seq), stored);
                }
            }
            values.reset();
            Statement &grow = db_.statement("UPDATE pools SET size = ?2 WHERE id = ?1");
            grow.bind(1, pool.id).bind(2, size).run();
        }
    }
    // Serves both cases: a new list starts at seq 0, a grown one after its stored values. An
    // unchanged list inserts nothing.
    if (list) {
        Statement &insert =
            db_.statement("INSERT INTO numbers (pool_id, seq, value, state, updated_utc) "
                          "VALUES (?1, ?2, ?3, 'free', ?4)");
        const std::string now = now_text();
        for (auto seq = static_cast<size_t>(first_new); seq < definition.values.size(); ++seq) {
            // run() clears the bindings, so all four are bound again on each turn, even those that
            // do not change.
            insert.bind(1, pool_id).bind(2, static_cast<int64_t>(seq));
            insert.bind(3, definition.values[seq]).bind(4, now).run();
        }
    }
    transaction.commit();
}

PoolStatus SqliteStore::pool_status(const std::string &name) {
    std::lock_guard lock(mutex_);
    const StoredPool pool = find_pool(name);
    PoolStatus status;
    Statement &counts =
        db_.statement("SELECT state, count(*) FROM numbers WHERE pool_id = ?1 GROUP BY state");
    counts.bind(1, pool.id);
    while (counts.step()) {
        rules::count_state(status, counts.text(0), counts.integer(1));
    }
    counts.reset();
    rules::finish_status(status, pool);
    return status;
}

std::vector<PoolStatus> SqliteStore::pools() {
    std::vector<std::string> names;
    {
        // The lock covers only the list of names, because pool_status() takes it again for each
        // pool. The statuses are therefore separate looks, and a number taken in between may show
        // in a later one.
        std::lock_guard lock(mutex_);
        Statement &query = db_.statement("SELECT name FROM pools ORDER BY name");
        while (query.step()) {
            names.push_back(query.text(0));
        }
        query.reset();
    }
    std::vector<PoolStatus> statuses;
    for (const std::string &name : names) {
        statuses.push_back(pool_status(name));
    }
    return statuses;
}

// Tries three sources in order: the number the chip already holds, if asked for; the lowest free
// number; then a new one at next_seq. The write lock is held from the first look to the commit, so
// two stations cannot take the same number. Any throw on the way undoes the whole step.
Number SqliteStore::take(const TakeRequest &request) {
    std::lock_guard lock(mutex_);
    Transaction transaction(db_);
    const StoredPool pool = find_pool(request.pool);
    const auto pid = static_cast<int64_t>(getpid());
    Number number;
    number.pool = pool.name;

    // A used number taken again stays used, so a retest does not turn it back into a mere
    // reservation. The chip, station, port and process are replaced by those of this request.
    auto bind_to_board = [&](const char *event) {
        Statement &update = db_.statement(
            "UPDATE numbers SET state = CASE state WHEN 'used' THEN 'used' ELSE 'reserved' END, "
            "chip_id = NULLIF(?3, ''), station = ?4, port = ?5, pid = ?6, updated_utc = ?7 "
            "WHERE pool_id = ?1 AND seq = ?2");
        update.bind(1, pool.id).bind(2, number.seq).bind(3, request.chip_id);
        update.bind(4, request.station).bind(5, request.port).bind(6, pid);
        update.bind(7, now_text()).run();
        log_event(pool.id, number.seq, event, request.chip_id, request.station, request.port,
                  std::nullopt);
    };

    // Binds the row the query found, if it found one.
    auto claim = [&](Statement &query, const char *event) {
        const bool found = query.step();
        if (found) {
            number.seq = query.integer(0);
            number.value = query.text(1);
            // Read before the update and kept for the caller, who can tell a number already on a
            // passed or otherwise settled board from one only reserved.
            number.already_used = query.text(2) == "used";
        }
        // The row is finished with before bind_to_board() updates the same table.
        query.reset();
        if (found) {
            number.number = pool.number_at(number.seq);
            bind_to_board(event);
        }
        return found;
    };
    // A chip given a new number on purpose holds several: the latest is the one on the board.
    if (request.same_number_for_chip && !request.chip_id.empty()) {
        // Void and free numbers are left out. Among equal update times the higher seq wins.
        Statement &held = db_.statement(
            "SELECT seq, value, state FROM numbers WHERE chip_id = ?2 AND pool_id = ?1 "
            "AND state IN ('reserved', 'used') ORDER BY updated_utc DESC, seq DESC LIMIT 1");
        held.bind(1, pool.id).bind(2, request.chip_id);
        if (claim(held, "taken-again")) {
            number.again = true;
            transaction.commit();
            return number;
        }
    }
    // Numbers given back are used up before the pool grows. List values are inserted as free, so
    // this is also how a list is handed out: of three values, seq 0 goes first, then seq 1.
    Statement &given_back = db_.statement("SELECT seq, value, state FROM numbers WHERE "
                                          "pool_id = ?1 AND state = 'free' ORDER BY seq LIMIT 1");
    given_back.bind(1, pool.id);
    if (claim(given_back, "taken")) {
        transaction.commit();
        return number;
    }

    // Only new numbers move next_seq; from 4, the row gets seq 4 and the pool is left at 5. A seq
    // is not issued anew by this path, since a returned number keeps its row.
    const int64_t seq = pool.next_seq;
    if (!pool.can_grow(seq)) {
        throw rules::exhausted(pool, seq);
    }
    number.seq = seq;
    number.number = pool.number_at(seq);
    // The caller's function runs with the lock and the write transaction held, so other writers
    // wait for it; it should be quick and must not call this store.
    number.value = request.render ? request.render(number.number) : std::to_string(number.number);
    Statement &clash = db_.statement("SELECT seq FROM numbers WHERE pool_id = ?1 AND value = ?2");
    clash.bind(1, pool.id).bind(2, number.value);
    // An empty text is refused without running the query, so there is no clashing seq to report.
    // Otherwise the seq is read before the reset. The check comes ahead of the insert so that the
    // error can name the number in the way, which the UNIQUE constraint would not.
    if (number.value.empty() || clash.step()) {
        const auto other =
            number.value.empty() ? std::nullopt : std::optional<int64_t>(clash.integer(0));
        clash.reset();
        throw rules::render_clash(pool, number, other);
    }
    clash.reset();
    Statement &insert = db_.statement(
        "INSERT INTO numbers (pool_id, seq, value, state, updated_utc) VALUES (?1, ?2, ?3, "
        "'reserved', ?4)");
    insert.bind(1, pool.id).bind(2, seq).bind(3, number.value).bind(4, now_text()).run();
    Statement &advance = db_.statement("UPDATE pools SET next_seq = ?2 WHERE id = ?1");
    advance.bind(1, pool.id).bind(2, seq + 1).run();
    // The row was inserted without chip, station, port or pid; this fills them in and logs the
    // event, as for a reused number.
    bind_to_board("taken");
    transaction.commit();
    return number;
}

// Takes no lock itself: reservations() and recover() call it with mutex_ held. An empty station
// matches all stations in SQL; the filter is then applied in full to each row by
// rules::selected().
std::vector<Reservation> SqliteStore::reserved_numbers(const ReservationFilter &filter) {
    Statement &query = db_.statement(std::string("SELECT ") + rules::k_reservation_columns +
                                     " FROM numbers n JOIN pools p ON p.id = n.pool_id "
                                     "WHERE n.state = 'reserved' AND (?1 = '' OR n.station = ?1) "
                                     "ORDER BY p.name, n.seq");
    query.bind(1, filter.station);
    std::vector<Reservation> found;
    while (query.step()) {
        Reservation reservation = rules::reservation_from_row(query);
        if (rules::selected(filter, reservation)) {
            found.push_back(std::move(reservation));
        }
    }
    query.reset();
    return found;
}

std::vector<Reservation> SqliteStore::reservations(const ReservationFilter &filter) {
    std::lock_guard lock(mutex_);
    return reserved_numbers(filter);
}

std::vector<Recovered> SqliteStore::recover(const ReservationFilter &filter,
                                            std::optional<FailedNumber> policy) {
    std::lock_guard lock(mutex_);
    Transaction transaction(db_);
    std::vector<Recovered> settled;
    // The reservations are collected in full before the first update, so the query does not run
    // over rows whose state is changing.
    for (Reservation &reservation : reserved_numbers(filter)) {
        const StoredPool pool = find_pool(reservation.number.pool);
        // A policy given by the caller applies to all the pools; without one, each pool's own rule
        // decides.
        const FailedNumber done = policy.value_or(pool.on_failure);
        const bool give_back = done == FailedNumber::give_back;
        set_state(pool.id, reservation.number.seq, give_back ? "free" : "void", std::nullopt);
        log_event(pool.id, reservation.number.seq,
                  give_back ? "recovered-returned" : "recovered-voided", reservation.chip_id,
                  reservation.station, reservation.port, std::nullopt);
        // Moved last, because the state change and the event above still read the reservation.
        settled.push_back({std::move(reservation), done});
    }
    transaction.commit();
    return settled;
}

std::vector<YieldRow> SqliteStore::yield(const BoardFilter &filter, Grouping grouping) {
    const std::vector<std::string> keys = rules::group_keys(grouping);
    const rules::BoardWhere where(filter, '?');
    std::lock_guard lock(mutex_);
    Statement &query = db_.statement(rules::yield_sql(where, keys));
    bind_texts(query, where.texts);
    std::vector<YieldRow> rows;
    while (query.step()) {
        YieldRow row = rules::yield_row(query, keys);
        // A total without GROUP BY yields one row even when no board matches; dropping it gives an
        // empty result instead of a row of zeros.
        if (row.boards > 0) {
            rows.push_back(std::move(row));
        }
    }
    query.reset();
    return rows;
}

// Reads row by row, so a long log is not held in memory. The visitor runs with the lock held and
// the query open, so it must not call the store, and it must copy what it wants to keep since the
// record lasts only for the call.
void SqliteStore::for_each_board(const BoardFilter &filter,
                                 const std::function<void(const BoardRecord &)> &visit) {
    const rules::BoardWhere where(filter, '?');
    const std::string sql = std::string("SELECT ") + rules::k_board_columns + " FROM boards" +
                            where.sql +
                            (filter.newest_first ? " ORDER BY id DESC" : " ORDER BY id") +
                            " LIMIT ?" + std::to_string(where.texts.size() + 1);
    std::lock_guard lock(mutex_);
    Statement &query = db_.statement(sql);
    bind_texts(query, where.texts);
    // The limit takes the number after the filter's texts: with two texts it is ?3. SQLite reads a
    // negative limit as none, so a missing limit becomes -1, while a negative one from the caller
    // is raised to 0 and gives no rows.
    query.bind(static_cast<int>(where.texts.size() + 1),
               filter.limit ? std::max<int64_t>(*filter.limit, 0) : int64_t{-1});
    try {
        while (query.step()) {
            visit(rules::board_from_row(query));
        }
    } catch (...) {
        // If the visitor throws, the cached statement would otherwise stay open and keep its read
        // snapshot.
        query.reset();
        throw;
    }
    query.reset();
}

// Finds numbers by their text or by a chip that ever had them. The chip is looked up in the
// events, because a number given back loses its chip_id in the numbers table. An empty value is
// ruled out in the SQL, and an empty chip matches nothing because log_event() stores it as NULL. A
// number that fits both ways appears once.
std::vector<NumberHistory> SqliteStore::numbers(const std::string &value,
                                                const std::string &chip_id) {
    std::lock_guard lock(mutex_);
    Statement &query = db_.statement(
        "SELECT p.name, n.seq, n.value, n.state, IFNULL(n.chip_id, ''), n.board_id, n.pool_id "
        "FROM numbers n JOIN pools p ON p.id = n.pool_id WHERE (?1 <> '' AND n.value = ?1) "
        "OR (n.pool_id, n.seq) IN (SELECT pool_id, seq FROM number_events WHERE chip_id = ?2) "
        "ORDER BY p.name, n.seq");
    query.bind(1, value).bind(2, chip_id);
    std::vector<std::pair<NumberHistory, int64_t>> found;
    while (query.step()) {
        found.emplace_back(rules::history_from_row(query), query.integer(6));
    }
    query.reset();
    std::vector<NumberHistory> histories;
    for (auto &[history, pool_id] : found) {
        // Ordered by id, the order of insertion, so events with the same time text keep their
        // sequence.
        Statement &events = db_.statement(
            "SELECT utc, event, IFNULL(chip_id, ''), IFNULL(station, ''), IFNULL(port, ''), "
            "board_id FROM number_events WHERE pool_id = ?1 AND seq = ?2 ORDER BY id");
        events.bind(1, pool_id).bind(2, history.seq);
        while (events.step()) {
            history.events.push_back(rules::event_from_row(events));
        }
        events.reset();
        histories.push_back(std::move(history));
    }
    return histories;
}

} // namespace kvat::store::sqlite
