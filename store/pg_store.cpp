/*
 * Keeps board records and number pools on a PostgreSQL server through one connection; the SQL
 * stands here, while states, definitions and errors are judged by the rules namespace. A store
 * call takes the mutex and hands a lambda to transaction(), which runs it between BEGIN and COMMIT
 * and starts it over after a conflict or a lost link. The private helpers neither lock the mutex
 * nor open a transaction, so they must be called from such a lambda. take() moves a number to
 * reserved, record_board() or recover() settles it, and each of these steps logs an event in the
 * same transaction as the change.
 */
#include "pg_store.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <thread>
#include <type_traits>

#include "pg_schema.hpp"

namespace kvat::store::pg {

namespace {

using rules::in_quotes;
using rules::now_text;
using rules::StoredPool;

// A conflict the server resolved by aborting one side is tried again this often.
constexpr int k_conflict_tries = 20;
// ...and a link lost as often within one call, however long each wait for it took.
constexpr int k_link_tries = 10;
// The waits double from the first to the longest: 50, 100, 200, 400, 800, 1600, then 2000 ms each
// time.
constexpr auto k_first_wait = std::chrono::milliseconds(50);
constexpr auto k_longest_wait = std::chrono::milliseconds(2000);

Param text(std::string_view value) {
    return std::string(value);
}

// The server reads this text as a boolean where the SQL uses the parameter as one, as CASE WHEN $6
// does in set_state().
Param flag(bool value) {
    return value ? "true" : "false";
}

// The order is kept, since the position decides the placeholder: the first text answers $1, the
// second $2.
std::vector<Param> texts(const std::vector<std::string> &values) {
    return {values.begin(), values.end()};
}

// Unique across stations and runs without asking the server: the process, and 64 random bits.
std::string random_prefix() {
    std::random_device random;
    // Two draws fill the upper and the lower 32 bits.
    const uint64_t bits = (static_cast<uint64_t>(random()) << 32) ^ random();
    // Holds the longest case: 20 characters of process number, the dash, 16 hex digits and the
    // closing zero make 38.
    char text[40];
    std::snprintf(text, sizeof text, "%lld-%016llx", static_cast<long long>(getpid()),
                  static_cast<unsigned long long>(bits));
    return text;
}

// The number in the first row of a query that gave its seq and value first.
Number number_in(const StoredPool &pool, const Result &found) {
    Number number;
    number.pool = pool.name;
    number.seq = found.integer(0, 0);
    number.value = found.text(0, 1);
    // Worked out from the pool's definition and the seq; the row holds only the rendered value.
    number.number = pool.number_at(number.seq);
    return number;
}

} // namespace

// Connecting and migrating run outside transaction(), so the waiting in wait_for_link() does not
// cover them: an exception from either ends the constructor.
PgStore::PgStore(const std::string &location, const OpenOptions &options)
    : options_(options), db_(location, shown_location(location)), key_prefix_(random_prefix()) {
    db_.connect();
    migrate(db_, known_schema_version());
}

// Work may run several times for one call, so it must build its results afresh in each run and
// leave nothing behind outside the database that a second run would double. What must stay the
// same across tries, such as a record key, is made by the caller beforehand.
template <typename Work> auto PgStore::transaction(Work &&work) {
    bool resumed = false;
    // Both counts span the whole call and do not reset each other: the 20th conflict is thrown on
    // to the caller, and the 11th lost link ends the call.
    for (int conflicts = 0, losses = 0;;) {
        try {
            db_.connect();
            db_.run_script("BEGIN");
            // A void result cannot be held in a variable, so work without one needs a branch of
            // its own.
            if constexpr (std::is_void_v<decltype(work(false))>) {
                work(resumed);
                db_.run_script("COMMIT");
                return;
            } else {
                // The result is held back until COMMIT has succeeded; if COMMIT throws, it is
                // dropped and the work runs again.
                auto result = work(resumed);
                db_.run_script("COMMIT");
                return result;
            }
        } catch (const LinkLost &lost) {
            // A link that breaks again at once, each time, is not a server that is away.
            if (++losses > k_link_tries) {
                throw StoreError(std::string(lost.what()) + " (each time it was tried again)");
            }
            // Stays set for the rest of the call, also for a try that follows a later conflict:
            // the link may have broken during COMMIT, and then only a look at the database tells
            // whether the work was done.
            resumed = true;
            // No rollback is sent, as there is no link to send it on; the server drops an open
            // transaction when its connection ends.
            wait_for_link(lost);
        } catch (const Conflict &) {
            db_.rollback_quietly();
            if (++conflicts >= k_conflict_tries) {
                throw;
            }
            // Grows by a millisecond each time, from 2 ms after the first conflict to 20 ms after
            // the 19th, so that the other side can finish.
            std::this_thread::sleep_for(std::chrono::milliseconds(1 + conflicts));
        } catch (...) {
            db_.rollback_quietly();
            throw;
        }
    }
}

// Returns once the connection stands again, and throws StoreError when cancelled or out of time.
// The caller still holds the mutex, so other calls on this store wait as well, and the notice and
// cancelled callbacks must not call into it.
void PgStore::wait_for_link(const LinkLost &lost) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + options_.reconnect_limit;
    if (options_.notice) {
        options_.notice(std::string(lost.what()) + "; connecting again");
    }
    std::string last = lost.what();
    for (auto wait = k_first_wait;; wait = std::min(wait * 2, k_longest_wait)) {
        // Cut at the deadline, so that the last try comes when the time is up and not after a full
        // wait. With a limit of zero nothing is slept and exactly one try is made.
        const auto until = std::min(deadline, Clock::now() + wait);
        while (Clock::now() < until) {
            if (options_.cancelled && options_.cancelled()) {
                throw StoreError(last + "; stopped waiting for the database");
            }
            // Sleeps in slices of at most 20 ms, so that a cancel is noticed soon even within a
            // wait of two seconds.
            std::this_thread::sleep_for(
                std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(20)));
        }
        try {
            db_.connect();
            if (options_.notice) {
                options_.notice("database " + db_.shown() + " is back");
            }
            return;
        } catch (const LinkLost &again) {
            // The newest reason is kept, because the final error should tell why the last try
            // failed.
            last = again.what();
        }
        // Looked at only after a failed try, so a server that answers at the last moment still
        // counts as back.
        if (Clock::now() >= deadline) {
            char waited[32];
            std::snprintf(waited, sizeof waited, "%.1f s",
                          static_cast<double>(options_.reconnect_limit.count()) / 1000);
            throw StoreError(last + "; gave up after " + waited);
        }
    }
}

// The name is bound as $1, but lock is pasted onto the SQL: it must be a fixed clause with a
// leading space, such as " FOR NO KEY UPDATE", and never outside text. Without a lock the row may
// change before the transaction ends, so next_seq is then only good for reading. An unknown name
// throws.
StoredPool PgStore::find_pool(const std::string &name, const char *lock) {
    const Result row = db_.exec(
        std::string("SELECT id, kind, on_failure, start, step, size, next_seq FROM pools WHERE "
                    "name = $1") +
            lock,
        {name});
    if (row.rows() == 0) {
        throw rules::no_pool(name);
    }
    StoredPool pool;
    pool.id = row.integer(0, 0);
    pool.name = name;
    pool.kind = rules::parse_kind(row.text(0, 1));
    pool.on_failure = rules::parse_policy(row.text(0, 2));
    pool.start = row.integer(0, 3);
    pool.step = row.integer(0, 4);
    // NULL in the column becomes an empty optional, so a pool without a size stays distinct from
    // one of size zero.
    pool.size = row.optional_integer(0, 5);
    pool.next_seq = row.integer(0, 6);
    return pool;
}

// Empty chip, station and port texts are stored as NULL, and numbers() turns them back with
// COALESCE. The insert belongs to the caller's transaction, so an event is never kept for a change
// that was rolled back.
void PgStore::log_event(int64_t pool_id, int64_t seq, const char *event, const std::string &chip_id,
                        const std::string &station, const std::string &port,
                        std::optional<int64_t> board_id) {
    db_.exec("INSERT INTO number_events (pool_id, seq, utc, event, chip_id, station, port, "
             "board_id) VALUES ($1, $2, $3, $4, NULLIF($5, ''), NULLIF($6, ''), NULLIF($7, ''), "
             "$8)",
             {param(pool_id), param(seq), now_text(), text(event), chip_id, station, port,
              param(board_id)});
}

// Counts up within the object, so its first key is the prefix followed by "-1". Keys_ is guarded
// by the mutex, which the callers hold.
std::string PgStore::record_key() {
    return key_prefix_ + "-" + std::to_string(++keys_);
}

// The 21 parameters answer the column list by position, so a new column needs its place in the
// columns, the placeholders and the values alike. An empty pool or serial is stored as NULL. The
// key goes in with the row, which lets a resumed call find out whether the row was committed.
int64_t PgStore::insert_board(const BoardRecord &record, const std::string &key) {
    const Result id = db_.exec(
        "INSERT INTO boards (utc, utc_offset, day, station, tool_version, port, writer_serial, "
        "chip_id, recipe, recipe_hash, images, serial_pool, serial, result, exit_code, "
        "failing_step, fail_address, writer_error, retries, steps, record_key) VALUES ($1, $2, "
        "$3, $4, $5, $6, $7, $8, $9, $10, $11, NULLIF($12, ''), NULLIF($13, ''), $14, $15, $16, "
        "$17, $18, $19, $20, $21) RETURNING id",
        {utc_text(record.time),
         param(record.utc_offset_minutes),
         record.local_day(),
         record.station,
         record.tool_version,
         record.port,
         record.writer_serial,
         record.chip_id,
         record.recipe,
         record.recipe_hash,
         images_text(record.images),
         record.serial_pool,
         record.serial,
         text(to_string(record.result)),
         param(record.exit_code),
         record.failing_step,
         param(rules::optional_word(record.fail_address)),
         param(rules::optional_word(record.writer_error)),
         param(record.retries),
         steps_text(record.steps),
         key});
    return id.integer(0, 0);
}

int64_t PgStore::record_board(BoardRecord record, std::span<const Number> numbers) {
    std::lock_guard lock(mutex_);
    if (!numbers.empty()) {
        // The board's row has room for one serial, so the first number gives it; the others are
        // tied to the board through settle(). Without numbers the record keeps the serial it came
        // with.
        record.serial_pool = numbers.front().pool;
        record.serial = numbers.front().value;
    }
    // Made before the transaction, so that each try carries the same key; a key made inside would
    // not match a row that an earlier try had committed.
    const std::string key = record_key();
    return transaction([&](bool resumed) {
        if (resumed) {
            // The board and the settling of its numbers commit together, so finding the row proves
            // that the numbers are settled too. Settling them a second time could fail, as they
            // may no longer be reserved.
            const Result stored = db_.exec("SELECT id FROM boards WHERE record_key = $1", {key});
            if (stored.rows() == 1) {
                return stored.integer(0, 0);
            }
        }
        const int64_t id = insert_board(record, key);
        for (const Number &number : numbers) {
            settle(number, record, id);
        }
        return id;
    });
}

// Throws when the number is not held for this board, which undoes the board's row as well, since
// both are in one transaction. FOR UPDATE keeps the number's row from being changed by another
// station between the check and the update.
void PgStore::settle(const Number &number, const BoardRecord &record, int64_t board_id) {
    const StoredPool pool = find_pool(number.pool);
    const Result row = db_.exec("SELECT state, value, COALESCE(chip_id, ''), "
                                "COALESCE(station, ''), COALESCE(port, '') FROM numbers "
                                "WHERE pool_id = $1 AND seq = $2 FOR UPDATE",
                                {param(pool.id), param(number.seq)});
    rules::HeldNumber held;
    held.found = row.rows() == 1;
    // A missing row gets a state of its own for the error text; the remaining fields stay at their
    // defaults.
    held.state = held.found ? row.text(0, 0) : "missing";
    if (held.found) {
        held.value = row.text(0, 1);
        held.chip_id = row.text(0, 2);
        held.station = row.text(0, 3);
        held.port = row.text(0, 4);
    }
    if (!rules::held_by(held, number, record)) {
        throw rules::not_reserved(number, record, held.state);
    }
    const auto [event, next_state] = rules::settlement(record.result, held.state, pool.on_failure);
    // A null next state means the number stays as it is; the event is logged all the same.
    if (next_state != nullptr) {
        set_state(pool.id, number.seq, next_state, board_id);
    }
    log_event(pool.id, number.seq, event, record.chip_id, record.station, record.port, board_id);
}

// Going to free clears chip, station, port, pid and board; any other state keeps the first four
// and sets the board to the one given, or to NULL. The caller must therefore read what it wants to
// log before it frees a number.
void PgStore::set_state(int64_t pool_id, int64_t seq, const char *state,
                        std::optional<int64_t> board_id) {
    // A number given back belongs to no board until it is taken again.
    const bool unbind = std::string_view(state) == "free";
    db_.exec("UPDATE numbers SET state = $3, board_id = $4, updated_utc = $5, "
             "chip_id = CASE WHEN $6 THEN NULL ELSE chip_id END, "
             "station = CASE WHEN $6 THEN NULL ELSE station END, "
             "port = CASE WHEN $6 THEN NULL ELSE port END, "
             "pid = CASE WHEN $6 THEN NULL ELSE pid END WHERE pool_id = $1 AND seq = $2",
             {param(pool_id), param(seq), text(state), param(unbind ? std::nullopt : board_id),
              now_text(), flag(unbind)});
}

void PgStore::record_boards(std::span<const BoardRecord> records) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> keys;
    for (size_t i = 0; i < records.size(); ++i) {
        keys.push_back(record_key());
    }
    transaction([&](bool resumed) {
        // The boards are stored all or none, so the first key speaks for the whole batch. An empty
        // batch has no key to ask for and nothing to store.
        if (resumed && !keys.empty()) {
            const Result stored =
                db_.exec("SELECT count(*) FROM boards WHERE record_key = $1", {keys.front()});
            if (stored.integer(0, 0) > 0) {
                return; // the one transaction that stores them all had committed
            }
        }
        for (size_t i = 0; i < records.size(); ++i) {
            insert_board(records[i], keys[i]);
        }
    });
}

// Creates the pool or checks it against the one stored, so calling it again with the same
// definition does no harm. A stored list may grow at its end, but values that are already stored
// must keep their places.
void PgStore::define_pool(const PoolDefinition &definition) {
    rules::check_definition(definition);
    std::lock_guard lock(mutex_);
    const bool list = definition.kind == PoolKind::list;
    const std::optional<int64_t> size =
        list ? std::optional<int64_t>(static_cast<int64_t>(definition.values.size()))
             : definition.size;
    transaction([&](bool) {
        // Stations defining a new pool at once: one inserts it, the others find it.
        const bool created =
            db_.exec("INSERT INTO pools (name, kind, on_failure, start, step, size, created_utc) "
                     "VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (name) DO NOTHING "
                     "RETURNING id",
                     {definition.name, text(rules::kind_text(definition.kind)),
                      text(to_string(definition.on_failure)), param(list ? 0 : definition.start),
                      param(list ? 1 : definition.step), param(size), now_text()})
                .rows() == 1;
        // Locked, so that two stations lengthening one list do it one after the other. This lock
        // shuts out others of its kind but lets the key-share locks of foreign key checks pass.
        const StoredPool pool = find_pool(definition.name, " FOR NO KEY UPDATE");
        if (!rules::same_definition(pool, definition)) {
            throw rules::defined_otherwise(definition.name);
        }
        if (!list) {
            // A counter has no rows in advance; new_number() adds each one when it is drawn.
            return;
        }
        int64_t first_new = 0;
        if (!created) {
            // New values start where the stored list ends: with A and B stored and A, B, C given,
            // seq 0 and 1 are compared and only C is inserted, as seq 2.
            first_new = pool.size.value_or(0);
            const Result stored = db_.exec(
                "SELECT seq, value FROM numbers WHERE pool_id = $1 ORDER BY seq", {param(pool.id)});
            for (int i = 0; i < stored.rows(); ++i) {
                const auto seq = static_cast<size_t>(stored.integer(i, 0));
                // The length is tested first, so that a shorter list is refused without reading
                // past its end: with A and B stored and only A given, seq 1 is not below 1.
                if (seq >= definition.values.size() ||
                    definition.values[seq] != stored.text(i, 1)) {
                    throw rules::list_changed(definition.name, stored.integer(i, 0),
                                              stored.text(i, 1));
                }
            }
            db_.exec("UPDATE pools SET size = $2 WHERE id = $1", {param(pool.id), param(size)});
        }
        const std::string now = now_text();
        // The seq is the value's index in the list, which the comparison above relies on when the
        // pool is defined again.
        for (auto seq = static_cast<size_t>(first_new); seq < definition.values.size(); ++seq) {
            db_.exec(
                "INSERT INTO numbers (pool_id, seq, value, state, updated_utc) "
                "VALUES ($1, $2, $3, 'free', $4)",
                {param(pool.id), param(static_cast<int64_t>(seq)), definition.values[seq], now});
        }
    });
}

// A state that no number is in gives no row here, so its count stays as PoolStatus starts it.
PoolStatus PgStore::status_of(const StoredPool &pool) {
    PoolStatus status;
    const Result counts = db_.exec(
        "SELECT state, count(*) FROM numbers WHERE pool_id = $1 GROUP BY state", {param(pool.id)});
    for (int i = 0; i < counts.rows(); ++i) {
        rules::count_state(status, counts.text(i, 0), counts.integer(i, 1));
    }
    rules::finish_status(status, pool);
    return status;
}

PoolStatus PgStore::pool_status(const std::string &name) {
    std::lock_guard lock(mutex_);
    return transaction([&](bool) { return status_of(find_pool(name)); });
}

std::vector<PoolStatus> PgStore::pools() {
    std::lock_guard lock(mutex_);
    return transaction([&](bool) {
        std::vector<PoolStatus> statuses;
        const Result names = db_.exec("SELECT name FROM pools ORDER BY name");
        for (int i = 0; i < names.rows(); ++i) {
            statuses.push_back(status_of(find_pool(names.text(i, 0))));
        }
        return statuses;
    });
}

// CASE keeps a used number used when its chip comes back; any other state becomes reserved. The
// process number is stored so that reserved_before() can tell this process's reservations from
// those of another one on the same station.
void PgStore::bind_to_board(const StoredPool &pool, const Number &number,
                            const TakeRequest &request, const char *event) {
    db_.exec("UPDATE numbers SET state = CASE state WHEN 'used' THEN 'used' ELSE 'reserved' END, "
             "chip_id = NULLIF($3, ''), station = $4, port = $5, pid = $6, updated_utc = $7 "
             "WHERE pool_id = $1 AND seq = $2",
             {param(pool.id), param(number.seq), request.chip_id, request.station, request.port,
              param(static_cast<int64_t>(getpid())), now_text()});
    log_event(pool.id, number.seq, event, request.chip_id, request.station, request.port,
              std::nullopt);
}

// Binds the row the query found (seq, value, state), if it found one.
std::optional<Number> PgStore::claim(const StoredPool &pool, const Result &found,
                                     const TakeRequest &request, const char *event) {
    if (found.rows() == 0) {
        return std::nullopt;
    }
    Number number = number_in(pool, found);
    // Taken from the row as it was read, before the binding.
    number.already_used = found.text(0, 2) == "used";
    bind_to_board(pool, number, request, event);
    return number;
}

// After a lost link: the number this process reserved for the board in the try that may have
// committed.
std::optional<Number> PgStore::reserved_before(const StoredPool &pool, const TakeRequest &request) {
    const Result found = db_.exec(
        "SELECT seq, value, (SELECT event FROM number_events e WHERE e.pool_id = n.pool_id AND "
        "e.seq = n.seq ORDER BY id DESC LIMIT 1) FROM numbers n WHERE pool_id = $1 AND "
        "state = 'reserved' AND station = $2 AND port = $3 AND pid = $4 AND "
        "chip_id IS NOT DISTINCT FROM NULLIF($5, '') ORDER BY updated_utc DESC, seq DESC LIMIT 1",
        {param(pool.id), request.station, request.port, param(static_cast<int64_t>(getpid())),
         request.chip_id});
    if (found.rows() == 0) {
        return std::nullopt;
    }
    Number number = number_in(pool, found);
    number.again = found.text(0, 2) == "taken-again";
    return number;
}

// Looks in a fixed order: a reservation from a try before a lost link, the chip's own number if
// wanted, the lowest number given back, then a new one. The first hit ends the search, and the
// errors for a pool that has run out come only from the last step.
Number PgStore::take(const TakeRequest &request) {
    std::lock_guard lock(mutex_);
    return transaction([&](bool resumed) {
        const StoredPool pool = find_pool(request.pool);
        if (resumed) {
            if (auto before = reserved_before(pool, request)) {
                return *before;
            }
        }
        // A chip given a new number on purpose holds several: the latest is the one on the board.
        if (request.same_number_for_chip && !request.chip_id.empty()) {
            // Without a chip id this step is left out, as boards without one could not be told
            // apart.
            const Result held =
                db_.exec("SELECT seq, value, state FROM numbers WHERE pool_id = $1 AND "
                         "chip_id = $2 AND state IN ('reserved', 'used') "
                         "ORDER BY updated_utc DESC, seq DESC LIMIT 1 FOR UPDATE",
                         {param(pool.id), request.chip_id});
            if (auto number = claim(pool, held, request, "taken-again")) {
                number->again = true;
                return *number;
            }
        }
        // A number another station is taking is passed over, not waited for; a list has nothing
        // else to give, so there it is waited for.
        const std::string given_back = "SELECT seq, value, state FROM numbers WHERE pool_id = $1 "
                                       "AND state = 'free' ORDER BY seq LIMIT 1 FOR UPDATE";
        // Two stations at once with 7 and 9 given back: the first locks 7, the second skips it and
        // gets 9.
        if (auto number = claim(pool, db_.exec(given_back + " SKIP LOCKED", {param(pool.id)}),
                                request, "taken")) {
            return *number;
        }
        if (pool.kind == PoolKind::list) {
            if (auto number =
                    claim(pool, db_.exec(given_back, {param(pool.id)}), request, "taken")) {
                return *number;
            }
        }
        // A list also ends up here when no value is free, and can_grow() then decides.
        return new_number(request);
    });
}

// A counter's next number; the pool's row, locked, makes the stations take them in turn.
Number PgStore::new_number(const TakeRequest &request) {
    // Read again under the lock, because the pool take() read was not locked and its next_seq may
    // be behind by now. The lock lasts until the transaction ends.
    const StoredPool pool = find_pool(request.pool, " FOR NO KEY UPDATE");
    const int64_t seq = pool.next_seq;
    if (!pool.can_grow(seq)) {
        throw rules::exhausted(pool, seq);
    }
    Number number;
    number.pool = pool.name;
    number.seq = seq;
    number.number = pool.number_at(seq);
    // Without a render function, 42 becomes "42". The function runs while the mutex is held and
    // may run again if the transaction is retried, so it must not call into this store.
    number.value = request.render ? request.render(number.number) : std::to_string(number.number);
    if (number.value.empty()) {
        throw rules::render_clash(pool, number, std::nullopt);
    }
    // Different numbers can render to one text, so the value is looked up before the insert; the
    // error names the seq that already has it.
    const Result clash = db_.exec("SELECT seq FROM numbers WHERE pool_id = $1 AND value = $2",
                                  {param(pool.id), number.value});
    if (clash.rows() > 0) {
        throw rules::render_clash(pool, number, clash.integer(0, 0));
    }
    db_.exec("INSERT INTO numbers (pool_id, seq, value, state, updated_utc) VALUES ($1, $2, $3, "
             "'reserved', $4)",
             {param(pool.id), param(seq), number.value, now_text()});
    // Raised in the same transaction as the insert, so a try that is rolled back gives its seq
    // back and leaves no gap.
    db_.exec("UPDATE pools SET next_seq = $2 WHERE id = $1", {param(pool.id), param(seq + 1)});
    bind_to_board(pool, number, request, "taken");
    return number;
}

// An empty station in the filter matches them all. The lock covers rows of numbers only (OF n), so
// pools stay open to other stations.
std::vector<Reservation> PgStore::reserved_numbers(const ReservationFilter &filter, bool lock) {
    const Result rows = db_.exec(std::string("SELECT ") + rules::k_reservation_columns +
                                     " FROM numbers n JOIN pools p ON p.id = n.pool_id "
                                     "WHERE n.state = 'reserved' AND ($1 = '' OR n.station = $1) "
                                     "ORDER BY p.name, n.seq" +
                                     (lock ? " FOR UPDATE OF n" : ""),
                                 {filter.station});
    std::vector<Reservation> found;
    for (int i = 0; i < rows.rows(); ++i) {
        Reservation reservation = rules::reservation_from_row(Row{rows, i});
        // The rest of the filter is applied here and not in the SQL, so with lock set, rows that
        // are passed over stay locked until the transaction ends too.
        if (rules::selected(filter, reservation)) {
            found.push_back(std::move(reservation));
        }
    }
    return found;
}

std::vector<Reservation> PgStore::reservations(const ReservationFilter &filter) {
    std::lock_guard lock(mutex_);
    return transaction([&](bool) { return reserved_numbers(filter, false); });
}

// The policy given goes before each pool's own on_failure. The rows are locked while they are
// read, so no other station can settle a number between the listing and its change.
std::vector<Recovered> PgStore::recover(const ReservationFilter &filter,
                                        std::optional<FailedNumber> policy) {
    std::lock_guard lock(mutex_);
    return transaction([&](bool) {
        std::vector<Recovered> settled;
        for (Reservation &reservation : reserved_numbers(filter, true)) {
            const StoredPool pool = find_pool(reservation.number.pool);
            const FailedNumber done = policy.value_or(pool.on_failure);
            const bool give_back = done == FailedNumber::give_back;
            set_state(pool.id, reservation.number.seq, give_back ? "free" : "void", std::nullopt);
            log_event(pool.id, reservation.number.seq,
                      give_back ? "recovered-returned" : "recovered-voided", reservation.chip_id,
                      reservation.station, reservation.port, std::nullopt);
            // Moved last, since the event above still needs the chip, station and port, which
            // set_state() has cleared in the row if the number was freed.
            settled.push_back({std::move(reservation), done});
        }
        return settled;
    });
}

std::vector<YieldRow> PgStore::yield(const BoardFilter &filter, Grouping grouping) {
    const std::vector<std::string> keys = rules::group_keys(grouping);
    const rules::BoardWhere where(filter, '$');
    std::lock_guard lock(mutex_);
    return transaction([&](bool) {
        const Result found = db_.exec(rules::yield_sql(where, keys), texts(where.texts));
        std::vector<YieldRow> rows;
        for (int i = 0; i < found.rows(); ++i) {
            YieldRow row = rules::yield_row(Row{found, i}, keys);
            // In SQL an aggregate without GROUP BY gives one row even if nothing matched; such a
            // row of zero boards is left out.
            if (row.boards > 0) {
                rows.push_back(std::move(row));
            }
        }
        return rows;
    });
}

// Hands over the rows as they stream in, without collecting them first. Visit runs inside the
// transaction with the mutex held, so it must not call this store, and an exception from it rolls
// back and reaches the caller.
void PgStore::for_each_board(const BoardFilter &filter,
                             const std::function<void(const BoardRecord &)> &visit) {
    const rules::BoardWhere where(filter, '$');
    // The limit takes the placeholder after the filter's own: with two filter texts it is $3.
    const std::string sql = std::string("SELECT ") + rules::k_board_columns + " FROM boards" +
                            where.sql +
                            (filter.newest_first ? " ORDER BY id DESC" : " ORDER BY id") +
                            " LIMIT $" + std::to_string(where.texts.size() + 1);
    std::vector<Param> params = texts(where.texts);
    // NULL means no limit to PostgreSQL, while a negative one is an error there and is raised to
    // 0.
    params.push_back(filter.limit ? param(std::max<int64_t>(*filter.limit, 0)) : std::nullopt);
    std::lock_guard lock(mutex_);
    transaction([&](bool) {
        bool visited = false;
        try {
            db_.stream(sql, params, [&](const Row &row) {
                visited = true;
                visit(rules::board_from_row(row));
            });
        } catch (const LinkLost &lost) {
            if (visited) {
                // Starting again would show those boards twice.
                throw StoreError(lost.what());
            }
            // Nothing was shown yet, so transaction() may connect again and start the query over.
            throw;
        }
    });
}

// Finds numbers by value, or by a chip named in any of their events, so a number that was given
// back and has lost its chip still turns up. An empty value switches the first test off; an empty
// chip matches nothing, as log_event() stores it as NULL.
std::vector<NumberHistory> PgStore::numbers(const std::string &value, const std::string &chip_id) {
    std::lock_guard lock(mutex_);
    return transaction([&](bool) {
        const Result found = db_.exec(
            "SELECT p.name, n.seq, n.value, n.state, COALESCE(n.chip_id, ''), n.board_id, "
            "n.pool_id FROM numbers n JOIN pools p ON p.id = n.pool_id WHERE ($1 <> '' AND "
            "n.value = $1) OR (n.pool_id, n.seq) IN (SELECT pool_id, seq FROM number_events "
            "WHERE chip_id = $2) ORDER BY p.name, n.seq",
            {value, chip_id});
        std::vector<NumberHistory> histories;
        for (int i = 0; i < found.rows(); ++i) {
            NumberHistory history = rules::history_from_row(Row{found, i});
            // The pool's id is the seventh column of the first query, selected for this lookup: a
            // seq is only unique together with its pool.
            const Result events = db_.exec(
                "SELECT utc, event, COALESCE(chip_id, ''), COALESCE(station, ''), "
                "COALESCE(port, ''), board_id FROM number_events WHERE pool_id = $1 AND seq = $2 "
                "ORDER BY id",
                {param(found.integer(i, 6)), param(history.seq)});
            for (int e = 0; e < events.rows(); ++e) {
                history.events.push_back(rules::event_from_row(Row{events, e}));
            }
            histories.push_back(std::move(history));
        }
        return histories;
    });
}

} // namespace kvat::store::pg
