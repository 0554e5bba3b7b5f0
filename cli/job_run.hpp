// `kvat job run`: a checked recipe run on a board on each chosen writer, once, or board after
// board with --cycle while the writers stay plugged in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "console.hpp"
#include "errors.hpp"
#include "session.hpp"
#include "status_feed.hpp"

namespace kvat {

struct JobRunOptions {
    std::string recipe;
    bool cycle = false;
    // The ports to run on: called once, and again now and then by the cycle to take in writers
    // that appear later. Throws CommandError.
    std::function<std::vector<std::string>()> ports;
    std::string serial_filter; // sn:SERIAL: writers with another serial number are left alone
    LinkSettings settings;     // its rate is replaced by the recipe's
    std::string db;            // the traceability database; empty: boards are not recorded
    bool db_default = false;   // db is the default location, whose folder is made when missing
    // How long the cycle tries a target connect before it says there is no board yet, and how
    // often it polls a board to see it removed.
    std::chrono::milliseconds board_try{300};
    std::chrono::milliseconds removal_poll{100};
    status::Feed *status = nullptr; // the cycle's live status, if it is served
};

struct StepTime {
    std::string step;
    int64_t ms = 0;
};

// A serial number a board holds from its serial step until its record settles it.
struct BoardNumber {
    std::string pool;
    int64_t seq = 0;    // position in the pool
    int64_t number = 0; // a counter's number
    std::string value;  // as the store keeps it and the console shows it
    bool again = false; // the chip id held it already
    bool already_used = false;
};

// What became of one board.
struct BoardRun {
    std::string port;
    std::string writer_serial;
    std::string chip_id; // empty until the target connected
    int exit_code = kExitOk;
    std::optional<CommandError> error;
    std::optional<size_t> failed_step; // index into the recipe's steps
    std::string failed_step_name;
    std::optional<uint32_t> address;  // where the failing step failed, or worked
    std::vector<StepTime> steps;      // the steps that ran, the failing one last
    std::vector<BoardNumber> numbers; // taken by its serial steps, in order
    int retries = 0;                  // requests its steps repeated after no valid answer
    // Its record was not stored: exit code at least kExitRecord, and a pass is none.
    std::optional<CommandError> record_error;
    // The cycle connected the target to find the board, and no step has run since.
    bool target_connected = false;
    double seconds = 0;

    bool passed() const { return !error; }
    bool interrupted() const { return exit_code == kExitInterrupted; }
    // It ended of itself, without its record, and error tells only the former.
    bool lost_record_too() const {
        return record_error && error && error->name() != record_error->name();
    }
};

nlohmann::ordered_json board_document(const BoardRun &board);
// "pass" or "FAIL at step 3 (write) at 0x08000000 [0x00000055]: ...", with chip id and time.
std::string board_line(const BoardRun &board);

// Loads and checks the recipe (a changed input refuses the job before any port is opened), runs
// it and returns the exit code: the worst board's, or 130 for a cycle, which runs until Ctrl-C.
int run_job(const JobRunOptions &options, Console &console);

} // namespace kvat
