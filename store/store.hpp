// The traceability store: one record per board and run, the serial-number pools, and the queries
// behind `kvat log`. One interface, so that another database can stand behind it; open_store picks
// the backend from the location.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kvat::store {

class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A pool that has no number left: raised before anything touches a board.
class PoolExhausted : public StoreError {
public:
    using StoreError::StoreError;
};

enum class BoardResult { pass, fail, interrupted };
std::string_view to_string(BoardResult result);
std::optional<BoardResult> parse_board_result(std::string_view text);

struct StepTime {
    std::string step;
    int64_t ms = 0;
};

struct ImageHash {
    std::string file;
    std::string sha256;
};

struct BoardRecord {
    int64_t id = 0; // given by the store
    std::chrono::system_clock::time_point time;
    int utc_offset_minutes = 0; // the station's offset from UTC at that time
    std::string station;
    std::string tool_version;
    std::string port;
    std::string writer_serial;
    std::string chip_id;
    std::string recipe;
    std::string recipe_hash;
    std::vector<ImageHash> images;
    // Set by record_board from the first number given: the board's serial number. Every number,
    // the first and the others, is bound to the record through its history.
    std::string serial_pool;
    std::string serial;
    BoardResult result = BoardResult::fail;
    int exit_code = 0;
    std::string failing_step;
    std::optional<uint32_t> fail_address;
    std::optional<uint32_t> writer_error;
    int retries = 0;
    std::vector<StepTime> steps;

    // The station's local date, YYYY-MM-DD: the day the yield counts the board on.
    std::string local_day() const;
};

// What becomes of the number of a board that did not pass.
enum class FailedNumber { give_back, void_it };
std::string_view to_string(FailedNumber policy);

enum class PoolKind { counter, list };

struct PoolDefinition {
    std::string name;
    PoolKind kind = PoolKind::counter;
    FailedNumber on_failure = FailedNumber::give_back;
    // A counter's numbers are start, start + step, ...; size bounds how many there are (the
    // range its width or format can hold), none for no bound.
    int64_t start = 1;
    int64_t step = 1;
    std::optional<int64_t> size;
    // A list's values in order; defining the pool again may append values, never change them.
    std::vector<std::string> values;
};

// One line per value; a CR before the line break and empty lines are dropped, a repeated value is
// an error naming both lines.
std::vector<std::string> read_list_file(const std::string &path);

struct PoolStatus {
    std::string name;
    PoolKind kind = PoolKind::counter;
    FailedNumber on_failure = FailedNumber::give_back;
    std::optional<int64_t> remaining; // none: an unbounded counter
    int64_t free = 0;                 // given back, or list values not yet taken
    int64_t reserved = 0;
    int64_t used = 0;
    int64_t voided = 0;

    bool can_take() const { return !remaining || *remaining > 0; }
};

struct TakeRequest {
    std::string pool;
    std::string station;
    std::string port;
    std::string chip_id;
    // A board whose chip id already holds a number of the pool gets that number again.
    bool same_number_for_chip = true;
    // A counter's value from its number (date fields and all); decimal when empty.
    std::function<std::string(int64_t number)> render;
};

// A number of a pool bound to one board.
struct Number {
    std::string pool;
    int64_t seq = 0;    // position in the pool: a counter's index, a list's line
    int64_t number = 0; // a counter's number; a list's seq
    std::string value;
    bool again = false;        // the chip id held it already
    bool already_used = false; // ...on a board that passed: a failure now does not free it
};

struct Reservation {
    Number number;
    std::string chip_id;
    std::string station;
    std::string port;
    int64_t pid = 0;
    std::string since_utc;
};

struct ReservationFilter {
    ReservationFilter(std::string station_name = {}, std::vector<std::string> port_list = {},
                      std::vector<int64_t> pid_list = {})
        : station(std::move(station_name)), ports(std::move(port_list)), pids(std::move(pid_list)) {
    }

    std::string station;
    std::vector<std::string> ports; // empty: every port of the station
    std::vector<int64_t> pids;      // empty: whichever process holds them
};

struct Recovered {
    Reservation reservation;
    FailedNumber done = FailedNumber::give_back;
};

struct NumberEvent {
    std::string utc;
    std::string event; // taken, taken-again, used, kept, returned, voided, recovered-returned...
    std::string chip_id;
    std::string station;
    std::string port;
    std::optional<int64_t> board_id;
};

struct NumberHistory {
    std::string pool;
    int64_t seq = 0;
    std::string value;
    std::string state; // free, reserved, used, void
    std::string chip_id;
    std::optional<int64_t> board_id;
    std::vector<NumberEvent> events;
};

// Empty fields do not filter. Days are the stations' local dates, inclusive.
struct BoardFilter {
    std::string since_day;
    std::string until_day;
    std::string station;
    std::string recipe;
    std::string serial;
    std::string chip_id;
    bool failures_only = false;
    std::optional<int64_t> limit; // with newest_first: the latest boards
    bool newest_first = false;
};

struct Grouping {
    bool day = true;
    bool station = true;
    bool recipe = true;
};

struct YieldRow {
    std::string day; // empty when not grouped by it
    std::string station;
    std::string recipe;
    int64_t boards = 0;
    int64_t passed = 0;
    int64_t failed = 0;
    int64_t interrupted = 0;

    // Passed of the boards that ended, pass or fail; an interrupted run says nothing of a board.
    double yield() const;
};

class Store {
public:
    virtual ~Store() = default;

    // Stores the board's record and, in the same transaction, settles its numbers: used when the
    // board passed, otherwise given back or voided by each pool's policy. A number no longer
    // reserved for this board (chip id, station, port) is a fault: nothing is stored.
    virtual int64_t record_board(BoardRecord record, std::span<const Number> numbers) = 0;
    // Many records without numbers in one transaction (imports).
    virtual void record_boards(std::span<const BoardRecord> records) = 0;

    // Creates the pool or checks that it is defined the same way.
    virtual void define_pool(const PoolDefinition &definition) = 0;
    virtual PoolStatus pool_status(const std::string &pool) = 0;
    virtual std::vector<PoolStatus> pools() = 0;
    // Reserves a number for the board in its own transaction; PoolExhausted when none is left.
    virtual Number take(const TakeRequest &request) = 0;
    virtual std::vector<Reservation> reservations(const ReservationFilter &filter) = 0;
    // Settles the reservations a stopped run left, by each pool's policy unless one is given.
    virtual std::vector<Recovered> recover(const ReservationFilter &filter,
                                           std::optional<FailedNumber> policy) = 0;

    virtual std::vector<YieldRow> yield(const BoardFilter &filter, Grouping grouping) = 0;
    // visit runs while the query holds the store: it must not call the store itself.
    virtual void for_each_board(const BoardFilter &filter,
                                const std::function<void(const BoardRecord &)> &visit) = 0;
    // Every number with this value, or bound to this chip id, with its history.
    virtual std::vector<NumberHistory> numbers(const std::string &value,
                                               const std::string &chip_id) = 0;
};

struct OpenOptions {
    // How long a write waits for another process's transaction to end.
    std::chrono::milliseconds busy_timeout{10000};
    // A database server: how long a call keeps connecting again, with back-off, after the link
    // was lost (a restart, a fail-over) before it fails. The call's work is held meanwhile.
    std::chrono::milliseconds reconnect_limit{30000};
    // Asked while waiting for the server: true ends the wait, and the call fails.
    std::function<bool()> cancelled;
    // Told when the link is lost and when it is back.
    std::function<void(const std::string &message)> notice;
};

// A path opens (and creates) a SQLite file; postgresql://... or postgres://... (a libpq URI)
// connects to a PostgreSQL database and creates the tables there in the current schema.
std::unique_ptr<Store> open_store(const std::string &location, const OpenOptions &options = {});
bool is_server_location(const std::string &location);
// The location as messages and logs may show it: a URI's password, in its user part or as a
// parameter, is masked.
std::string shown_location(const std::string &location);
// What to tell of a password written into the location itself, where other users of the machine
// read it in the process list; empty when there is none.
std::string location_warning(const std::string &location);

// The machine's host name.
std::string default_station();
// The local time zone's offset from UTC, in minutes, at that time.
int local_utc_offset_minutes(std::chrono::system_clock::time_point time);

} // namespace kvat::store
