#include "sqlite_store.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <set>

#include "record_text.hpp"
#include "sqlite_schema.hpp"

namespace kvat::store::sqlite {

struct SqliteStore::Pool {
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
};

namespace {

const char *kind_text(PoolKind kind) {
    return kind == PoolKind::counter ? "counter" : "list";
}

FailedNumber parse_policy(const std::string &text) {
    return text == "void" ? FailedNumber::void_it : FailedNumber::give_back;
}

std::string now_text() {
    return utc_text(std::chrono::system_clock::now());
}

std::string in_quotes(const std::string &name) {
    return "'" + name + "'";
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
        return;
    }
    std::set<std::string_view> seen;
    for (size_t i = 0; i < definition.values.size(); ++i) {
        if (definition.values[i].empty() || !seen.insert(definition.values[i]).second) {
            throw StoreError(pool + ": value " + std::to_string(i + 1) + " ('" +
                             definition.values[i] + "') is empty or repeats an earlier one");
        }
    }
    if (definition.values.empty()) {
        throw StoreError(pool + ": the list has no value");
    }
}

// The filter as a WHERE clause over boards, its texts bound in order from ?1.
struct BoardWhere {
    std::string sql;
    std::vector<std::string> texts;

    explicit BoardWhere(const BoardFilter &filter) {
        add("day >= ?", filter.since_day);
        add("day <= ?", filter.until_day);
        add("station = ?", filter.station);
        add("recipe = ?", filter.recipe);
        add("serial = ?", filter.serial);
        add("chip_id = ?", filter.chip_id);
        if (filter.failures_only) {
            // Spelled as the partial index is, so that the planner can use it.
            sql += sql.empty() ? " WHERE " : " AND ";
            sql += "result <> 'pass'";
        }
    }

    void bind(Statement &statement) const {
        for (size_t i = 0; i < texts.size(); ++i) {
            statement.bind(static_cast<int>(i + 1), texts[i]);
        }
    }

private:
    void add(const char *condition, const std::string &text) {
        if (text.empty()) {
            return;
        }
        sql += sql.empty() ? " WHERE " : " AND ";
        sql += condition;
        texts.push_back(text);
    }
};

constexpr const char *k_board_columns =
    "id, utc, utc_offset, station, tool_version, port, writer_serial, chip_id, recipe, "
    "recipe_hash, images, serial_pool, serial, result, exit_code, failing_step, fail_address, "
    "writer_error, retries, steps";

BoardRecord board_from_row(const Statement &row) {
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

std::optional<int64_t> optional_word(const std::optional<uint32_t> &word) {
    return word ? std::optional<int64_t>(*word) : std::nullopt;
}

} // namespace

SqliteStore::SqliteStore(const std::string &file, const OpenOptions &options)
    : db_(file, static_cast<int>(std::min<int64_t>(options.busy_timeout.count(),
                                                   std::numeric_limits<int>::max()))) {
    check_schema(db_);
    db_.use_wal();
    db_.exec("PRAGMA synchronous = FULL");
    db_.exec("PRAGMA foreign_keys = ON");
    migrate(db_, known_schema_version());
}

SqliteStore::Pool SqliteStore::find_pool(const std::string &name) {
    Statement &query = db_.statement(
        "SELECT id, kind, on_failure, start, step, size, next_seq FROM pools WHERE name = ?1");
    query.bind(1, name);
    if (!query.step()) {
        throw StoreError("there is no serial-number pool " + in_quotes(name));
    }
    Pool pool;
    pool.id = query.integer(0);
    pool.name = name;
    pool.kind = query.text(1) == "list" ? PoolKind::list : PoolKind::counter;
    pool.on_failure = parse_policy(query.text(2));
    pool.start = query.integer(3);
    pool.step = query.integer(4);
    pool.size = query.optional_integer(5);
    pool.next_seq = query.integer(6);
    query.reset();
    return pool;
}

void SqliteStore::log_event(int64_t pool_id, int64_t seq, const char *event,
                            const std::string &chip_id, const std::string &station,
                            const std::string &port, std::optional<int64_t> board_id) {
    Statement &insert = db_.statement(
        "INSERT INTO number_events (pool_id, seq, utc, event, chip_id, station, port, board_id) "
        "VALUES (?1, ?2, ?3, ?4, NULLIF(?5, ''), NULLIF(?6, ''), NULLIF(?7, ''), ?8)");
    insert.bind(1, pool_id).bind(2, seq).bind(3, now_text()).bind(4, event).bind(5, chip_id);
    insert.bind(6, station).bind(7, port).bind(8, board_id).run();
}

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
    insert.bind(17, optional_word(record.fail_address));
    insert.bind(18, optional_word(record.writer_error));
    insert.bind(19, int64_t{record.retries}).bind(20, steps_text(record.steps)).run();
    return db_.last_insert_id();
}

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

void SqliteStore::settle(const Number &number, const BoardRecord &record, int64_t board_id) {
    const Pool pool = find_pool(number.pool);
    Statement &query = db_.statement("SELECT state, value, IFNULL(chip_id, ''), "
                                     "IFNULL(station, ''), IFNULL(port, '') FROM numbers "
                                     "WHERE pool_id = ?1 AND seq = ?2");
    query.bind(1, pool.id).bind(2, number.seq);
    const bool found = query.step();
    const std::string state = found ? query.text(0) : "missing";
    const bool held = found && query.text(1) == number.value && query.text(2) == record.chip_id &&
                      (state == "used" || (state == "reserved" && query.text(3) == record.station &&
                                           query.text(4) == record.port));
    query.reset();
    if (!held) {
        throw StoreError("number " + in_quotes(number.value) + " of pool " + in_quotes(pool.name) +
                         " is not reserved for this board (chip id " + in_quotes(record.chip_id) +
                         ", " + record.station + " " + record.port + "): it is " + state +
                         "; the record was not stored");
    }
    const char *event = nullptr;
    const char *next_state = nullptr;
    if (record.result == BoardResult::pass) {
        event = "used";
        next_state = "used";
    } else if (state == "used") {
        event = "kept"; // it is on this board since an earlier pass
    } else if (pool.on_failure == FailedNumber::give_back) {
        event = "returned";
        next_state = "free";
    } else {
        event = "voided";
        next_state = "void";
    }
    if (next_state != nullptr) {
        set_state(pool.id, number.seq, next_state, board_id);
    }
    log_event(pool.id, number.seq, event, record.chip_id, record.station, record.port, board_id);
}

void SqliteStore::set_state(int64_t pool_id, int64_t seq, const char *state,
                            std::optional<int64_t> board_id) {
    // A number given back belongs to no board until it is taken again.
    const bool unbind = std::string_view(state) == "free";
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

void SqliteStore::record_boards(std::span<const BoardRecord> records) {
    std::lock_guard lock(mutex_);
    Transaction transaction(db_);
    for (const BoardRecord &record : records) {
        insert_board(record);
    }
    transaction.commit();
}

void SqliteStore::define_pool(const PoolDefinition &definition) {
    check_definition(definition);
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
            .bind(2, kind_text(definition.kind))
            .bind(3, to_string(definition.on_failure));
        insert.bind(4, list ? 0 : definition.start)
            .bind(5, list ? 1 : definition.step)
            .bind(6, size);
        insert.bind(7, now_text()).run();
        pool_id = db_.last_insert_id();
    } else {
        const Pool pool = find_pool(definition.name);
        pool_id = pool.id;
        const bool same = pool.kind == definition.kind &&
                          pool.on_failure == definition.on_failure &&
                          (list || (pool.start == definition.start &&
                                    pool.step == definition.step && pool.size == definition.size));
        if (!same) {
            throw StoreError("pool " + in_quotes(definition.name) +
                             " is defined otherwise in the database (kind, start, step, size or "
                             "what becomes of a failed board's number)");
        }
        if (list) {
            first_new = *pool.size;
            Statement &values =
                db_.statement("SELECT seq, value FROM numbers WHERE pool_id = ?1 ORDER BY seq");
            values.bind(1, pool.id);
            while (values.step()) {
                const auto seq = static_cast<size_t>(values.integer(0));
                if (seq >= definition.values.size() || definition.values[seq] != values.text(1)) {
                    const std::string stored = values.text(1);
                    values.reset();
                    throw StoreError("pool " + in_quotes(definition.name) + ": value " +
                                     std::to_string(seq + 1) + " is " + in_quotes(stored) +
                                     " in the database; a list may only grow at its end");
                }
            }
            values.reset();
            Statement &grow = db_.statement("UPDATE pools SET size = ?2 WHERE id = ?1");
            grow.bind(1, pool.id).bind(2, size).run();
        }
    }
    if (list) {
        Statement &insert =
            db_.statement("INSERT INTO numbers (pool_id, seq, value, state, updated_utc) "
                          "VALUES (?1, ?2, ?3, 'free', ?4)");
        const std::string now = now_text();
        for (auto seq = static_cast<size_t>(first_new); seq < definition.values.size(); ++seq) {
            insert.bind(1, pool_id).bind(2, static_cast<int64_t>(seq));
            insert.bind(3, definition.values[seq]).bind(4, now).run();
        }
    }
    transaction.commit();
}

PoolStatus SqliteStore::pool_status(const std::string &name) {
    std::lock_guard lock(mutex_);
    const Pool pool = find_pool(name);
    PoolStatus status;
    status.name = pool.name;
    status.kind = pool.kind;
    status.on_failure = pool.on_failure;
    Statement &counts =
        db_.statement("SELECT state, count(*) FROM numbers WHERE pool_id = ?1 GROUP BY state");
    counts.bind(1, pool.id);
    while (counts.step()) {
        const std::string state = counts.text(0);
        const int64_t n = counts.integer(1);
        (state == "free"       ? status.free
         : state == "reserved" ? status.reserved
         : state == "used"     ? status.used
                               : status.voided) += n;
    }
    counts.reset();
    if (pool.kind == PoolKind::list) {
        status.remaining = status.free;
    } else if (pool.size) {
        status.remaining = status.free + *pool.size - pool.next_seq;
    }
    return status;
}

std::vector<PoolStatus> SqliteStore::pools() {
    std::vector<std::string> names;
    {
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

Number SqliteStore::take(const TakeRequest &request) {
    std::lock_guard lock(mutex_);
    Transaction transaction(db_);
    const Pool pool = find_pool(request.pool);
    const auto pid = static_cast<int64_t>(getpid());
    Number number;
    number.pool = pool.name;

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
            number.already_used = query.text(2) == "used";
        }
        query.reset();
        if (found) {
            number.number = pool.number_at(number.seq);
            bind_to_board(event);
        }
        return found;
    };
    // A chip given a new number on purpose holds several: the latest is the one on the board.
    if (request.same_number_for_chip && !request.chip_id.empty()) {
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
    Statement &given_back = db_.statement("SELECT seq, value, state FROM numbers WHERE "
                                          "pool_id = ?1 AND state = 'free' ORDER BY seq LIMIT 1");
    given_back.bind(1, pool.id);
    if (claim(given_back, "taken")) {
        transaction.commit();
        return number;
    }

    const int64_t seq = pool.next_seq;
    const bool in_range = pool.kind == PoolKind::counter && (!pool.size || seq < *pool.size) &&
                          seq <= (std::numeric_limits<int64_t>::max() - pool.start) / pool.step;
    if (!in_range) {
        throw PoolExhausted("pool " + in_quotes(pool.name) + " has no number left (" +
                            std::to_string(pool.kind == PoolKind::list ? *pool.size : seq) +
                            " taken)");
    }
    number.seq = seq;
    number.number = pool.number_at(seq);
    number.value = request.render ? request.render(number.number) : std::to_string(number.number);
    Statement &clash = db_.statement("SELECT seq FROM numbers WHERE pool_id = ?1 AND value = ?2");
    clash.bind(1, pool.id).bind(2, number.value);
    if (number.value.empty() || clash.step()) {
        const std::string other = number.value.empty() ? "" : std::to_string(clash.integer(0));
        clash.reset();
        throw StoreError("pool " + in_quotes(pool.name) + ": number " +
                         std::to_string(number.number) + " renders as " + in_quotes(number.value) +
                         (other.empty() ? "" : ", as the number at position " + other + " did"));
    }
    clash.reset();
    Statement &insert = db_.statement(
        "INSERT INTO numbers (pool_id, seq, value, state, updated_utc) VALUES (?1, ?2, ?3, "
        "'reserved', ?4)");
    insert.bind(1, pool.id).bind(2, seq).bind(3, number.value).bind(4, now_text()).run();
    Statement &advance = db_.statement("UPDATE pools SET next_seq = ?2 WHERE id = ?1");
    advance.bind(1, pool.id).bind(2, seq + 1).run();
    bind_to_board("taken");
    transaction.commit();
    return number;
}

std::vector<Reservation> SqliteStore::reserved_numbers(const ReservationFilter &filter) {
    Statement &query =
        db_.statement("SELECT p.name, n.seq, n.value, IFNULL(n.chip_id, ''), n.station, n.port, "
                      "IFNULL(n.pid, 0), n.updated_utc, p.kind, p.start, p.step FROM numbers n "
                      "JOIN pools p ON p.id = n.pool_id WHERE n.state = 'reserved' "
                      "AND (?1 = '' OR n.station = ?1) ORDER BY p.name, n.seq");
    query.bind(1, filter.station);
    std::vector<Reservation> found;
    while (query.step()) {
        Reservation r;
        r.port = query.text(5);
        if (!filter.ports.empty() &&
            std::find(filter.ports.begin(), filter.ports.end(), r.port) == filter.ports.end()) {
            continue;
        }
        r.number.pool = query.text(0);
        r.number.seq = query.integer(1);
        r.number.value = query.text(2);
        r.number.number = query.text(8) == "counter"
                              ? query.integer(9) + r.number.seq * query.integer(10)
                              : r.number.seq;
        r.chip_id = query.text(3);
        r.station = query.text(4);
        r.pid = query.integer(6);
        r.since_utc = query.text(7);
        found.push_back(std::move(r));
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
    for (Reservation &reservation : reserved_numbers(filter)) {
        const Pool pool = find_pool(reservation.number.pool);
        const FailedNumber done = policy.value_or(pool.on_failure);
        const bool give_back = done == FailedNumber::give_back;
        set_state(pool.id, reservation.number.seq, give_back ? "free" : "void", std::nullopt);
        log_event(pool.id, reservation.number.seq,
                  give_back ? "recovered-returned" : "recovered-voided", reservation.chip_id,
                  reservation.station, reservation.port, std::nullopt);
        settled.push_back({std::move(reservation), done});
    }
    transaction.commit();
    return settled;
}

std::vector<YieldRow> SqliteStore::yield(const BoardFilter &filter, Grouping grouping) {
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
    std::string group;
    for (const std::string &key : keys) {
        group += (group.empty() ? "" : ", ") + key;
    }
    const BoardWhere where(filter);
    const std::string sql =
        "SELECT " + (group.empty() ? "" : group + ", ") +
        "count(*), sum(result = 'pass'), sum(result = 'fail'), sum(result = 'interrupted') "
        "FROM boards" +
        where.sql + (group.empty() ? "" : " GROUP BY " + group + " ORDER BY " + group);
    std::lock_guard lock(mutex_);
    Statement &query = db_.statement(sql);
    where.bind(query);
    std::vector<YieldRow> rows;
    while (query.step()) {
        YieldRow row;
        int column = 0;
        for (const std::string &key : keys) {
            (key == "day"       ? row.day
             : key == "station" ? row.station
                                : row.recipe) = query.text(column++);
        }
        row.boards = query.integer(column);
        row.passed = query.integer(column + 1);
        row.failed = query.integer(column + 2);
        row.interrupted = query.integer(column + 3);
        if (row.boards > 0) {
            rows.push_back(std::move(row));
        }
    }
    query.reset();
    return rows;
}

void SqliteStore::for_each_board(const BoardFilter &filter,
                                 const std::function<void(const BoardRecord &)> &visit) {
    const BoardWhere where(filter);
    const std::string sql = std::string("SELECT ") + k_board_columns + " FROM boards" + where.sql +
                            (filter.newest_first ? " ORDER BY id DESC" : " ORDER BY id") +
                            " LIMIT ?" + std::to_string(where.texts.size() + 1);
    std::lock_guard lock(mutex_);
    Statement &query = db_.statement(sql);
    where.bind(query);
    query.bind(static_cast<int>(where.texts.size() + 1),
               filter.limit ? std::max<int64_t>(*filter.limit, 0) : int64_t{-1});
    try {
        while (query.step()) {
            visit(board_from_row(query));
        }
    } catch (...) {
        query.reset();
        throw;
    }
    query.reset();
}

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
        NumberHistory history;
        history.pool = query.text(0);
        history.seq = query.integer(1);
        history.value = query.text(2);
        history.state = query.text(3);
        history.chip_id = query.text(4);
        history.board_id = query.optional_integer(5);
        found.emplace_back(std::move(history), query.integer(6));
    }
    query.reset();
    std::vector<NumberHistory> histories;
    for (auto &[history, pool_id] : found) {
        Statement &events = db_.statement(
            "SELECT utc, event, IFNULL(chip_id, ''), IFNULL(station, ''), IFNULL(port, ''), "
            "board_id FROM number_events WHERE pool_id = ?1 AND seq = ?2 ORDER BY id");
        events.bind(1, pool_id).bind(2, history.seq);
        while (events.step()) {
            history.events.push_back({events.text(0), events.text(1), events.text(2),
                                      events.text(3), events.text(4), events.optional_integer(5)});
        }
        events.reset();
        histories.push_back(std::move(history));
    }
    return histories;
}

} // namespace kvat::store::sqlite
