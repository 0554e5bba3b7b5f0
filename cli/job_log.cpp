/*
 * Keeps a board log as a file of JSON lines, behind the same JobStore interface that job run uses
 * for a database. For each finished board, record builds the line from the recipe and the
 * BoardRun, then appends it under a lock, because the workers of several ports share one log. A
 * failed open or append becomes a record_lost error, which the runner counts against the board.
 * Serial-number pools are not supported: their hooks do nothing, and taking a number throws.
 */
#include "job_log.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "console.hpp"
#include "errors.hpp"
#include "kvat_version.h"
#include "line_file.hpp"
#include "user_text.hpp"

namespace kvat {

namespace {

using Clock = std::chrono::system_clock;

// Fills a struct of its own rather than the static one plain gmtime returns, since port threads
// build their lines at the same time, outside the lock. The Windows function takes its arguments
// in the opposite order.
std::tm utc_parts(std::time_t seconds) {
    std::tm parts{};
#ifdef _WIN32
    gmtime_s(&parts, &seconds);
#else
    gmtime_r(&seconds, &parts);
#endif
    return parts;
}

// Minutes to add to UTC to get local time at that moment, daylight saving included; negative west
// of Greenwich. Windows has no tm_gmtoff, so the local clock reading is converted back as if it
// were UTC: 10:13 local at 08:13 UTC gives 120.
int utc_offset_minutes(std::time_t seconds) {
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &seconds);
    return static_cast<int>((_mkgmtime(&local) - seconds) / 60);
#else
    localtime_r(&seconds, &local);
    return static_cast<int>(local.tm_gmtoff / 60);
#endif
}

// The host name, as the database's records name their station.
std::string station_name() {
#ifdef _WIN32
    const char *name = std::getenv("COMPUTERNAME");
    const bool named = name != nullptr;
#else
    // The size passed below is one less than the buffer, so the last byte stays zero and a
    // truncated name is still terminated.
    char name[256] = {};
    const bool named = gethostname(name, sizeof name - 1) == 0;
#endif
    return named && name[0] != '\0' ? name : "station";
}

// 2026-12-21T08:13:28.123Z and the station's date, as the database keeps them.
void add_time(nlohmann::ordered_json &line, Clock::time_point time) {
    // Seconds and milliseconds come from one count, so they cannot disagree: 1234567 ms splits
    // into 1234 s and 567 ms.
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    const std::tm utc = utc_parts(seconds);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms % 1000));
    const int offset = utc_offset_minutes(seconds);
    // Shifting the time by the offset and splitting it as UTC yields the local calendar date. At
    // 23:30 UTC with an offset of 60, day is already the next date, while utc keeps the old one.
    const std::tm local = utc_parts(seconds + offset * 60);
    char day[48];
    std::snprintf(day, sizeof day, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday);
    line["utc"] = text;
    line["utc_offset_minutes"] = offset;
    line["day"] = day;
}

// Interrupted is tested before fail, so a stopped board is not logged as a bad one.
const char *result_text(const BoardRun &board) {
    return board.passed() ? "pass" : board.interrupted() ? "interrupted" : "fail";
}

// Holds the file open for the whole run. The path is kept only for error messages.
class JobLog final : public JobStore {
public:
    // Throwing here stops job run before any port is opened, as the store is created ahead of the
    // runner.
    explicit JobLog(const std::string &path) : path_(path), file_(path) {
        if (!file_.is_open()) {
            throw CommandError(kExitRecord, "record_lost",
                               "--db " + path + ": cannot open the board log for appending");
        }
    }

    std::vector<std::string> recover() override { return {}; }
    void define_pools(const recipe::Recipe &) override {}
    void check_pools(const recipe::Recipe &) override {}
    // True means there is nothing to wait for; false would keep the runner polling until a stop.
    bool hold_numbers(const recipe::Recipe &) override { return true; }
    void release_numbers(const recipe::Recipe &, const BoardRun &) override {}

    // Throws rather than returning no bytes, which write_serial would go on to use as an image for
    // the board.
    std::vector<uint8_t> take(const recipe::Recipe &, const recipe::Step &, BoardRun &) override {
        throw usage_error("a JSON lines board log has no serial-number pools");
    }

    void record(const recipe::Recipe &recipe, const BoardRun &board) override {
        // The newline is part of the same string, so one append covers the whole line. Building it
        // before taking the lock keeps other ports from waiting on the formatting.
        const std::string text = dump_json(board_log_line(recipe, board), -1) + "\n";
        int error = 0;
        {
            // Keeps lines of different ports from mixing. The scope ends before the error is
            // raised, so the lock covers just the append.
            const std::lock_guard lock(mutex_);
            error = file_.append(text);
        }
        if (error != 0) {
            throw CommandError(kExitRecord, "record_lost",
                               "--db " + path_ + ": the line of " + board.port +
                                   " was not stored: " + std::strerror(error));
        }
    }

private:
    std::string path_;
    LineFile file_;
    std::mutex mutex_;
};

} // namespace

// The time is taken when the line is built, after the board's steps have ended, so it is not the
// start time. Keys appear in the order they are assigned here, because ordered_json keeps
// insertion order.
nlohmann::ordered_json board_log_line(const recipe::Recipe &recipe, const BoardRun &board) {
    nlohmann::ordered_json line;
    add_time(line, Clock::now());
    line["station"] = station_name();
    line["tool_version"] = KVAT_VERSION;
    line["port"] = board.port;
    line["writer_serial"] = board.writer_serial;
    line["chip_id"] = board.chip_id;
    line["recipe"] = recipe.name;
    line["recipe_hash"] = recipe.sha256;
    // Listed as the database's export lists them, keys in its order.
    nlohmann::json images = nlohmann::json::array();
    for (const auto &[key, file] : recipe.files) {
        images.push_back({{"file", file.path}, {"sha256", file.sha256}});
    }
    line["images"] = images;
    // Serial numbers come from the database's pools only.
    line["serial_pool"] = "";
    line["serial"] = "";
    line["result"] = result_text(board);
    line["exit_code"] = board.exit_code;
    line["failing_step"] = board.failed_step_name;
    line["retries"] = board.retries;
    // Plain json sorts its keys, so each entry comes out with ms before step, unlike in
    // board_document.
    nlohmann::json steps = nlohmann::json::array();
    for (const StepTime &step : board.steps) {
        steps.push_back({{"step", step.step}, {"ms", step.ms}});
    }
    line["steps"] = steps;
    // Tests whether an address is present, not its value, as 0 is a valid address. Without one the
    // key is left out rather than written as null; the same goes for code below.
    if (board.error && board.address) {
        line["address"] = hex_number(*board.address, 8);
    }
    if (board.error && board.error->code()) {
        line["code"] = hex_number(*board.error->code(), 8);
    }
    return line;
}

// The caller owns the log, and destroying it ends the use of the file. A failed open passes
// through as the constructor's CommandError.
std::unique_ptr<JobStore> open_job_log(const std::string &path) {
    return std::make_unique<JobLog>(path);
}

} // namespace kvat
