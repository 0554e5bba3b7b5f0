/*
 * Keeps a cycle's boards in the traceability database and hands out their serial numbers. The
 * pools are defined first; hold_numbers then sets a number of each aside before a board starts,
 * take reserves the real one during the run, release_numbers gives up the holds that no take used,
 * and record stores the board with its numbers. The writers' threads share one store object and
 * the hold counts in memory, both behind one mutex. Errors from the database leave as CommandError
 * with its location in the message.
 */
#include "job_store.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "interrupt.hpp"
#include "kvat_version.h"
#include "serial_number.hpp"
#include "store.hpp"
#include "user_text.hpp"

namespace kvat {

namespace {

store::BoardResult board_result(const BoardRun &board) {
    if (board.passed()) {
        return store::BoardResult::pass;
    }
    return board.interrupted() ? store::BoardResult::interrupted : store::BoardResult::fail;
}

// The time is that of the recording, not of the board's start, and the UTC offset is taken for
// that same instant so that the two agree on the local day. The serial numbers are not part of
// this record; they go to record_board beside it.
store::BoardRecord board_record(const recipe::Recipe &recipe, const BoardRun &board) {
    store::BoardRecord record;
    record.time = std::chrono::system_clock::now();
    record.utc_offset_minutes = store::local_utc_offset_minutes(record.time);
    record.station = store::default_station();
    record.tool_version = KVAT_VERSION;
    record.port = board.port;
    record.writer_serial = board.writer_serial;
    record.chip_id = board.chip_id;
    record.recipe = recipe.name;
    record.recipe_hash = recipe.sha256;
    for (const auto &[key, file] : recipe.files) {
        record.images.push_back({file.path, file.sha256});
    }
    record.result = board_result(board);
    record.exit_code = board.exit_code;
    record.failing_step = board.failed_step_name;
    // Address and error code are kept only along with an error, so a passed board's record does
    // not carry an address its run left behind.
    record.fail_address = board.error ? board.address : std::nullopt;
    record.writer_error = board.error ? board.error->code() : std::nullopt;
    record.retries = board.retries;
    for (const kvat::StepTime &step : board.steps) {
        record.steps.push_back({step.step, step.ms});
    }
    return record;
}

// Most of the store's errors name the database already; the others get its name in front.
CommandError store_error(const std::string &path, const std::exception &e) {
    const std::string what = e.what();
    const bool named = what.find(path) != std::string::npos;
    // With the path line.db, "disk full" becomes "line.db: disk full", while "cannot open line.db"
    // stays as it is.
    return CommandError(kExitRefused, "store_error", named ? what : path + ": " + what);
}

// A serial step's pool belongs to the recipe and to where the number goes on the board.
std::string pool_name(const recipe::Recipe &recipe, const recipe::Step &step) {
    // The step needs at least one range, as front() of an empty list is undefined. Renaming the
    // recipe or moving the number to another address leads to another pool, with a count of its
    // own.
    return recipe.name + "@" + hex_number(step.ranges.front().address, 8);
}

// The pointers lead into recipe.steps, so they hold only while the recipe lives and its steps are
// not changed.
std::vector<const recipe::Step *> serial_steps(const recipe::Recipe &recipe) {
    std::vector<const recipe::Step *> steps;
    for (const recipe::Step &step : recipe.steps) {
        if (step.kind == recipe::StepKind::Serial) {
            steps.push_back(&step);
        }
    }
    return steps;
}

// The text a list value is kept as: hex digits, or the text without its padding.
std::string list_text(const recipe::SerialStep &serial, const std::vector<uint8_t> &bytes) {
    if (serial.format == recipe::SerialFormat::Hex) {
        return hex_string(bytes.data(), bytes.size());
    }
    std::string text(bytes.begin(), bytes.end());
    // For "AB12" and two zero bytes the last other character is at 3, so the text is cut from 4
    // on. For zero bytes alone the search gives npos, which wraps to 0 when 1 is added, and the
    // text becomes empty. Zero bytes in the middle stay.
    text.erase(text.find_last_not_of('\0') + 1);
    return text;
}

store::PoolDefinition pool_definition(const recipe::Recipe &recipe, const recipe::Step &step) {
    const recipe::SerialStep &serial = step.serial;
    store::PoolDefinition definition;
    definition.name = pool_name(recipe, step);
    definition.on_failure = serial.failed == recipe::FailedNumber::Return
                                ? store::FailedNumber::give_back
                                : store::FailedNumber::void_it;
    if (serial.source == recipe::SerialSource::List) {
        definition.kind = store::PoolKind::list;
        // The order must stay that of the recipe: number_bytes uses a number's seq as an index
        // into these same values.
        for (const std::vector<uint8_t> &value : serial.values) {
            definition.values.push_back(list_text(serial, value));
        }
        return definition;
    }
    definition.start = static_cast<int64_t>(serial.start);
    definition.step = static_cast<int64_t>(serial.step);
    definition.size = static_cast<int64_t>(recipe::serial_count(serial));
    return definition;
}

// Template dates are UTC, so that stations in several time zones date one night's boards alike.
recipe::SerialDate today() {
    return recipe::serial_date(
        std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
}

// The text stored for a number. Formats other than Text are kept in decimal, whatever bytes go to
// the board: 4096 is stored as "4096".
std::string counter_text(const recipe::SerialStep &serial, int64_t number) {
    if (serial.format == recipe::SerialFormat::Text) {
        return recipe::expand_template(serial.text_template, static_cast<uint64_t>(number),
                                       today());
    }
    return std::to_string(number);
}

// The bytes written for a number: a text as it was rendered when first taken, so that a board
// that comes back gets the same bytes on another day.
std::vector<uint8_t> number_bytes(const recipe::SerialStep &serial, const BoardNumber &number) {
    if (serial.source == recipe::SerialSource::List) {
        // at() throws for a seq beyond the list instead of reading past its end.
        return serial.values.at(static_cast<size_t>(number.seq));
    }
    if (serial.format == recipe::SerialFormat::Text) {
        std::vector<uint8_t> bytes(serial.width, 0);
        // The text is padded with zero bytes up to the width and cut beyond it: at width 8,
        // "KV-0042" gets one zero byte after its seven characters.
        std::copy_n(number.value.begin(), std::min<size_t>(number.value.size(), serial.width),
                    bytes.begin());
        return bytes;
    }
    return recipe::serial_value(serial, static_cast<uint64_t>(number.seq), recipe::SerialDate{});
}

// A process on this machine that still runs may still write its numbers.
bool alive(int64_t pid) {
    // Signal 0 sends nothing and only tests whether the process exists. A failure other than
    // ESRCH, such as EPERM for another user's process, still means that it runs. Values of 0 and
    // below would address process groups, so they count as gone.
    return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH);
}

store::Number store_number(const BoardNumber &number) {
    return {number.pool,  number.seq,   number.number,
            number.value, number.again, number.already_used};
}

// The store serves one thread at a time; its errors name the database. An exhausted pool
// passes through for the caller to name the step.
template <typename F> auto guarded(std::mutex &mutex, const std::string &path, F &&f) {
    // The mutex is not recursive: f must not call anything that locks it again, or the thread
    // blocks on itself.
    const std::lock_guard lock(mutex);
    try {
        return f();
    } catch (const store::PoolExhausted &) {
        throw;
    } catch (const std::exception &e) {
        throw store_error(path, e);
    }
}

// held_ is known to this process alone. Another kvat on the same database can still draw a pool's
// last number after hold_numbers said yes, so take has to deal with an exhausted pool as well.
class StoreJobStore final : public JobStore {
public:
    StoreJobStore(std::unique_ptr<store::Store> db, std::string path)
        : db_(std::move(db)), path_(std::move(path)), station_(store::default_station()) {}

    std::vector<std::string> recover() override {
        return guarded(mutex_, path_, [&] {
            std::vector<std::string> lines;
            // Only the processes that are gone: another run of this station may be drawing
            // numbers on the same database at this moment.
            store::ReservationFilter stopped{station_, {}};
            for (const store::Reservation &held : db_->reservations({station_, {}})) {
                if (!alive(held.pid)) {
                    stopped.ports.push_back(held.port);
                    stopped.pids.push_back(held.pid);
                }
            }
            // A filter without ports and pids is what the query above uses to get all of the
            // station's reservations. Passed on to recover, it would reach the numbers of runs
            // that are still going.
            if (stopped.ports.empty()) {
                return lines;
            }
            for (const store::Recovered &r : db_->recover(stopped, store::FailedNumber::void_it)) {
                const store::Reservation &held = r.reservation;
                lines.push_back("number " + held.number.value + " of pool " + held.number.pool +
                                ", reserved for chip " +
                                (held.chip_id.empty() ? "-" : held.chip_id) + " on " + held.port +
                                " by process " + std::to_string(held.pid) + ", voided");
            }
            return lines;
        });
    }

    void define_pools(const recipe::Recipe &recipe) override {
        guarded(mutex_, path_, [&] {
            for (const recipe::Step *step : serial_steps(recipe)) {
                db_->define_pool(pool_definition(recipe, *step));
            }
            return 0;
        });
    }

    void check_pools(const recipe::Recipe &recipe) override {
        for (const recipe::Step *step : serial_steps(recipe)) {
            const std::string name = pool_name(recipe, *step);
            // The lock covers the query alone. The exception is thrown outside guarded, which
            // would otherwise turn its pool_exhausted code into store_error.
            if (!guarded(mutex_, path_, [&] { return db_->pool_status(name).can_take(); })) {
                throw exhausted(recipe, *step, "has no number left");
            }
        }
    }

    bool hold_numbers(const recipe::Recipe &recipe) override {
        const std::vector<const recipe::Step *> steps = serial_steps(recipe);
        const recipe::Step *used_up = nullptr;
        const bool held = guarded(mutex_, path_, [&] {
            for (const recipe::Step *step : steps) {
                const std::string name = pool_name(recipe, *step);
                // A pool that reports no remaining count is taken as unlimited and passes both
                // tests.
                const std::optional<int64_t> left = db_->pool_status(name).remaining;
                if (left && *left <= 0) {
                    used_up = step;
                    return false;
                }
                // Holds are numbers promised but not yet taken. With 3 remaining and 2 held, a
                // third board may start; with 3 held, the next one is told to wait, as one of
                // those boards may yet let go of its number.
                if (left && *left <= held_[name]) {
                    return false;
                }
            }
            // Counted up only after every pool has passed, so that a refusal leaves no hold behind
            // on the pools checked before it.
            for (const recipe::Step *step : steps) {
                ++held_[pool_name(recipe, *step)];
            }
            return true;
        });
        if (used_up != nullptr) {
            throw exhausted(recipe, *used_up, "has no number left");
        }
        return held;
    }

    void release_numbers(const recipe::Recipe &recipe, const BoardRun &board) override {
        const std::lock_guard lock(mutex_);
        for (const recipe::Step *step : serial_steps(recipe)) {
            const std::string name = pool_name(recipe, *step);
            // A number in board.numbers means that take has already dropped the hold for that
            // pool; dropping it again here would take away another board's hold.
            const bool taken = std::any_of(board.numbers.begin(), board.numbers.end(),
                                           [&](const BoardNumber &n) { return n.pool == name; });
            if (!taken) {
                let_go(name);
            }
        }
    }

    std::vector<uint8_t> take(const recipe::Recipe &recipe, const recipe::Step &step,
                              BoardRun &board) override {
        const recipe::SerialStep &serial = step.serial;
        store::TakeRequest request;
        request.pool = pool_name(recipe, step);
        request.station = station_;
        request.port = board.port;
        request.chip_id = board.chip_id;
        request.same_number_for_chip = serial.same_number_for_known_board;
        // The lambda keeps a reference to the recipe's step, so it must not be called once the
        // step is gone.
        request.render = [&serial](int64_t number) { return counter_text(serial, number); };
        store::Number taken;
        try {
            taken = guarded(mutex_, path_, [&] { return db_->take(request); });
        } catch (const store::PoolExhausted &e) {
            throw exhausted(recipe, step, e.what());
        }
        {
            const std::lock_guard lock(mutex_);
            // Dropped after the number is drawn, not before: in between it counts twice, which can
            // only make hold_numbers refuse. The other way round, another board could be promised
            // the number this one is about to draw. If the draw throws, the hold stays for
            // release_numbers to drop.
            let_go(request.pool);
        }
        // Entered only after the database has reserved the number; record settles what this list
        // holds.
        board.numbers.push_back(
            {taken.pool, taken.seq, taken.number, taken.value, taken.again, taken.already_used});
        return number_bytes(serial, board.numbers.back());
    }

    void record(const recipe::Recipe &recipe, const BoardRun &board) override {
        std::vector<store::Number> numbers;
        for (const BoardNumber &number : board.numbers) {
            numbers.push_back(store_number(number));
        }
        guarded(mutex_, path_,
                [&] { return db_->record_board(board_record(recipe, board), numbers); });
    }

    // visit runs with the mutex held, so it must not call back into this store.
    void each_recorded_board(
        std::chrono::system_clock::time_point since,
        const std::function<void(std::chrono::system_clock::time_point, bool)> &visit) override {
        store::BoardRecord first_day;
        first_day.time = since;
        first_day.utc_offset_minutes = store::local_utc_offset_minutes(since);
        store::BoardFilter filter;
        filter.station = station_;
        filter.since_day = first_day.local_day();
        guarded(mutex_, path_, [&] {
            db_->for_each_board(filter, [&](const store::BoardRecord &board) {
                // The filter knows only whole days. With since at 14:30 yesterday it also lets in
                // yesterday morning's boards, which the time check drops.
                if (board.time >= since && board.result != store::BoardResult::interrupted) {
                    visit(board.time, board.result == store::BoardResult::pass);
                }
            });
            return 0;
        });
    }

private:
    CommandError exhausted(const recipe::Recipe &recipe, const recipe::Step &step,
                           const std::string &why) const {
        return CommandError(kExitRefused, "pool_exhausted",
                            recipe.path + ":" + std::to_string(step.where.line) + ": serial pool " +
                                pool_name(recipe, step) + " " + why);
    }

    // Called with mutex_ held.
    void let_go(const std::string &pool) {
        const auto held = held_.find(pool);
        // Stops at zero: a negative count would let hold_numbers promise more numbers than the
        // pool has left.
        if (held != held_.end() && held->second > 0) {
            --held->second;
        }
    }

    std::unique_ptr<store::Store> db_;
    std::string path_;
    std::string station_;
    std::mutex mutex_;
    std::map<std::string, int64_t> held_; // numbers held per pool for boards under way
};

} // namespace

bool job_store_has_pools() {
    return true;
}

std::unique_ptr<JobStore> open_job_store(const std::string &path,
                                         const std::function<void(const std::string &)> &notice) {
    // Messages show this form of the location, as the one given may hold a password. The store
    // object gets it too, for its later errors.
    const std::string shown = store::shown_location(path);
    store::OpenOptions options;
    // A station holds its boards' results while the database server is away, however long: only
    // a stop ends the wait, and then the boards in hand are not passes.
    options.reconnect_limit = std::chrono::hours(24 * 365);
    // Ends the wait for a lost server once a stop is asked for.
    options.cancelled = [] { return interrupt_flag().load(); };
    options.notice = notice;
    if (const std::string warning = store::location_warning(path); !warning.empty()) {
        notice("warning: " + warning);
    }
    try {
        return std::make_unique<StoreJobStore>(store::open_store(path, options), shown);
    } catch (const std::exception &e) {
        throw store_error(shown, e);
    }
}

} // namespace kvat
