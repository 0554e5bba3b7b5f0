/*
 * Adds the log command to the command line and answers its queries from a database that exists
 * already. The options of all subcommands are bound to one LogArgs; after parsing, run_log_command
 * opens the database and chooses the function by the command's full name. Yield, history and
 * failures gather their text and JSON side by side and print them at the end, while export streams
 * its records through PieceStream and so need not hold them all in memory. Errors of the store are
 * turned into CommandError in one place, on the way out.
 */
#include "log_command.hpp"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <streambuf>

#include "db_location.hpp"
#include "errors.hpp"
#include "export.hpp"
#include "image.hpp"
#include "interrupt.hpp"
#include "option_checks.hpp"
#include "record_text.hpp"
#include "serial_port.hpp"
#include "store.hpp"

namespace kvat {

namespace {

using Document = nlohmann::ordered_json;
using namespace kvat::store;

// The days compare as text: anything but a day of the calendar as YYYY-MM-DD (2026-02-30,
// 2026-13-01) would filter silently wrong.
bool is_day(const std::string &day) {
    // The length, the dashes and the digits are checked before anything is converted, so substr
    // stays inside the text and stoi meets nothing but digits.
    if (day.size() != 10) {
        return false;
    }
    for (size_t i = 0; i < day.size(); ++i) {
        const bool dash = i == 4 || i == 7;
        if (dash ? day[i] != '-' : std::isdigit(static_cast<unsigned char>(day[i])) == 0) {
            return false;
        }
    }
    const auto number = [&](size_t at, size_t digits) { return std::stoi(day.substr(at, digits)); };
    const std::chrono::year_month_day date{std::chrono::year(number(0, 4)),
                                           std::chrono::month(static_cast<unsigned>(number(5, 2))),
                                           std::chrono::day(static_cast<unsigned>(number(8, 2)))};
    // Knows the length of the months and leap years: 2024-02-29 passes, 2026-02-29 does not.
    return date.ok();
}

CLI::Validator day_check() {
    return CLI::Validator(
        [](std::string &day) {
            // For CLI11 an empty string means that the value is accepted; any other text is the
            // error shown to the user.
            return is_day(day) ? std::string() : "'" + day + "' is not a day as YYYY-MM-DD";
        },
        "DAY");
}

void add_filters(CLI::App &command, LogArgs &a) {
    command.add_option("--since", a.since, "From this day on (YYYY-MM-DD, the station's date)")
        ->check(day_check());
    command.add_option("--until", a.until, "Up to this day, inclusive (YYYY-MM-DD)")
        ->check(day_check());
    command.add_option("--station", a.station, "Only this station's boards")->check(not_empty());
    command.add_option("--recipe", a.recipe, "Only this recipe's boards")->check(not_empty());
}

BoardFilter filter_of(const LogArgs &a) {
    BoardFilter filter;
    filter.since_day = a.since;
    filter.until_day = a.until;
    filter.station = a.station;
    filter.recipe = a.recipe;
    return filter;
}

// An existing file only: a query never creates a database.
std::unique_ptr<Store> open_existing(const std::string &location) {
    std::error_code error;
    // With an error code given, exists() returns false instead of throwing, so a path that cannot
    // be examined is reported like a missing one. A server location is no file and skips the test.
    if (!is_server_location(location) && !std::filesystem::exists(location, error)) {
        throw usage_error("no traceability database at " + location);
    }
    return open_store(location);
}

// A line of what the database holds, made safe for the terminal: its texts came from writers, list
// files and other stations, and must not forge a line or move the cursor.
std::string shown(const std::string &line) {
    // The line break is added after the cleaning, so that it is not itself treated as a character
    // to make harmless.
    return serial::printable(line) + "\n";
}

// Rounds to one decimal: 0.975 gives "97.5%", and 2499 passes of 2500 (0.9996) give "100.0%". The
// JSON output carries the unrounded fraction.
std::string percent(double fraction) {
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%", fraction * 100);
    return text;
}

int run_yield(Store &store, const LogArgs &a, Console &console) {
    Grouping grouping{false, false, false};
    for (const std::string &key : a.by) {
        (key == "day"       ? grouping.day
         : key == "station" ? grouping.station
                            : grouping.recipe) = true;
    }
    // Without --by the grouping goes back to the defaults of its type, not to the three false
    // values it was started with.
    if (a.by.empty()) {
        grouping = {};
    }
    const std::vector<YieldRow> rows = store.yield(filter_of(a), grouping);
    Document list = Document::array();
    std::string text;
    char line[512];
    std::snprintf(line, sizeof line, "%-10s  %-16s  %-16s  %7s  %7s  %7s  %11s  %6s\n", "day",
                  "station", "recipe", "boards", "passed", "failed", "interrupted", "yield");
    text += line;
    for (const YieldRow &row : rows) {
        // snprintf keeps within the buffer and ends a longer row at 511 characters. The format has
        // no line break, unlike the heading's, because shown adds it.
        std::snprintf(line, sizeof line, "%-10s  %-16s  %-16s  %7lld  %7lld  %7lld  %11lld  %6s",
                      row.day.empty() ? "-" : row.day.c_str(),
                      row.station.empty() ? "-" : row.station.c_str(),
                      row.recipe.empty() ? "-" : row.recipe.c_str(),
                      static_cast<long long>(row.boards), static_cast<long long>(row.passed),
                      static_cast<long long>(row.failed), static_cast<long long>(row.interrupted),
                      percent(row.yield()).c_str());
        text += shown(line);
        Document item;
        // Only the keys grouped by appear in the JSON; a field that is absent was not asked for,
        // while an empty one is what the store returned.
        if (grouping.day) {
            item["day"] = row.day;
        }
        if (grouping.station) {
            item["station"] = row.station;
        }
        if (grouping.recipe) {
            item["recipe"] = row.recipe;
        }
        item["boards"] = row.boards;
        item["passed"] = row.passed;
        item["failed"] = row.failed;
        item["interrupted"] = row.interrupted;
        item["yield"] = row.yield();
        list.push_back(std::move(item));
    }
    console.text(text);
    if (console.json()) {
        console.document({{"yield", list}});
    }
    return kExitOk;
}

// Builds the one line per board that history and failures share. Serial number, failing step,
// address and error code appear only where the record has them, and the whole line is cleaned at
// once, station and recipe names included.
std::string board_line(const BoardRecord &r) {
    std::string line = utc_text(r.time) + "  " + r.station + "  " + r.port + "  chip " + r.chip_id +
                       "  " + r.recipe + "  " + std::string(to_string(r.result));
    if (!r.serial.empty()) {
        line += "  serial " + r.serial;
    }
    if (!r.failing_step.empty()) {
        line += "  at " + r.failing_step;
    }
    if (r.fail_address) {
        line += "  address " + hex_word(*r.fail_address);
    }
    if (r.writer_error) {
        line += "  [" + hex_word(*r.writer_error) + "]";
    }
    return shown(line);
}

// Boards and numbers: everything the database holds on a serial number or a chip id.
int run_history(Store &store, const LogArgs &a, bool by_serial, Console &console) {
    BoardFilter filter;
    (by_serial ? filter.serial : filter.chip_id) = a.key;
    std::string text;
    Document boards = Document::array();
    store.for_each_board(filter, [&](const BoardRecord &r) {
        text += board_line(r);
        boards.push_back(board_json(r));
    });
    Document numbers = Document::array();
    // The key goes in the first place for a serial number and in the second for a chip id, with an
    // empty text in the other.
    for (const NumberHistory &n : store.numbers(by_serial ? a.key : "", by_serial ? "" : a.key)) {
        text += shown("pool " + n.pool + " number " + n.value + ": " + n.state +
                      (n.chip_id.empty() ? "" : ", chip " + n.chip_id));
        Document events = Document::array();
        for (const NumberEvent &e : n.events) {
            text += shown("  " + e.utc + "  " + e.event + "  " + e.station + " " + e.port +
                          (e.chip_id.empty() ? "" : "  chip " + e.chip_id));
            events.push_back({{"utc", e.utc},
                              {"event", e.event},
                              {"chip_id", e.chip_id},
                              {"station", e.station},
                              {"port", e.port}});
        }
        numbers.push_back({{"pool", n.pool},
                           {"value", n.value},
                           {"state", n.state},
                           {"chip_id", n.chip_id},
                           {"events", events}});
    }
    // Either kind of entry is enough: a pool may know a number for which no board was recorded.
    // Only when both lists are empty does the command fail, so that a script can tell an unknown
    // key by the exit code.
    if (boards.empty() && numbers.empty()) {
        throw CommandError(kExitUsage, "not_found",
                           std::string("nothing is recorded for ") +
                               (by_serial ? "serial number " : "chip id ") + a.key);
    }
    console.text(text);
    if (console.json()) {
        console.document({{"boards", boards}, {"numbers", numbers}});
    }
    return kExitOk;
}

int run_failures(Store &store, const LogArgs &a, Console &console) {
    BoardFilter filter = filter_of(a);
    filter.failures_only = true;
    // The order decides what the limit keeps: with 40 failures and --limit 5, the five latest are
    // listed.
    filter.newest_first = true;
    filter.limit = a.limit;
    std::string text;
    Document boards = Document::array();
    store.for_each_board(filter, [&](const BoardRecord &r) {
        text += board_line(r);
        boards.push_back(board_json(r));
    });
    console.text(text);
    if (console.json()) {
        console.document({{"failures", boards}});
    }
    return kExitOk;
}

// Hands the text on a piece at a time, so that an export of a year is written as it is read. A
// piece that cannot be written fails the stream, and its reason is kept for the message.
class PieceStream : public std::streambuf {
public:
    explicit PieceStream(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {}
    // Hands on what is still pending. sync catches what the sink throws as a std::exception, so
    // such an error does not leave the destructor.
    ~PieceStream() override { sync(); }

    const std::string &failure() const { return failure_; }

protected:
    // No buffer is ever set with setp, so single characters arrive here one by one and are
    // collected in pending_. Returning eof tells the stream that writing failed; not_eof gives a
    // success value even when c is eof itself.
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) {
            pending_.push_back(traits_type::to_char_type(c));
            if (pending_.size() >= 65536 && sync() != 0) {
                return traits_type::eof();
            }
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char *s, std::streamsize n) override {
        // The text is added whole before the size is tested, so a piece may exceed 65536 bytes:
        // 65000 pending and 2000 more go out as one piece of 67000.
        pending_.append(s, static_cast<size_t>(n));
        if (pending_.size() >= 65536 && sync() != 0) {
            // A count short of n makes the stream set its badbit, which is how the writer of the
            // export learns of the failure.
            return 0;
        }
        return n;
    }
    int sync() override {
        // After a first failure the sink is not called again, so nothing is written behind a gap,
        // and sync goes on returning -1.
        if (!pending_.empty() && failure_.empty()) {
            try {
                sink_(pending_);
            } catch (const std::exception &e) {
                // Kept here because a std::ostream would swallow the exception and leave just its
                // badbit, without the reason.
                failure_ = e.what();
            }
            pending_.clear();
        }
        return failure_.empty() ? 0 : -1;
    }

private:
    std::function<void(std::string_view)> sink_;
    std::string pending_;
    std::string failure_;
};

int run_export(Store &store, const LogArgs &a, const std::string &location, Console &console) {
    auto write = [&](PieceStream &buffer) {
        std::ostream stream(&buffer);
        try {
            return a.format == "csv" ? write_csv(store, filter_of(a), stream)
                                     : write_json_lines(store, filter_of(a), stream);
        } catch (const StoreError &) {
            // A failed output makes the export stop with a StoreError too. The reason kept by the
            // buffer tells the two apart: if there is one, the output is to blame; if not, the
            // error is the database's and goes on to run_log_command.
            if (!buffer.failure().empty()) {
                throw CommandError(kExitUsage, "output_error", buffer.failure());
            }
            throw;
        }
    };
    if (a.output.empty()) {
        // Refused on standard output only, where a JSON document would mix with the records. With
        // -o the records go to the file, and the document can report their number.
        if (console.json()) {
            throw usage_error("log export writes CSV or JSON lines itself; --json does not apply");
        }
        PieceStream buffer(
            [&console](std::string_view piece) { console.text(std::string(piece)); });
        write(buffer);
        return kExitOk;
    }
    // Replaced by the export, the records would be gone.
    if (!is_server_location(location) && same_file(a.output, location)) {
        throw usage_error("log export -o " + a.output + ": is the database it exports");
    }
    const auto output_error = [](const std::exception &e) {
        return CommandError(kExitUsage, "output_error", e.what());
    };
    // An optional, so that opening can fail inside the try block while the file outlives it.
    std::optional<OutputFile> file;
    try {
        file.emplace(a.output);
    } catch (const std::runtime_error &e) {
        // A FIFO that nobody reads gives up when told to stop.
        throw_if_interrupted();
        throw output_error(e);
    }
    PieceStream buffer([&file](std::string_view piece) { file->write(piece); });
    const int64_t rows = write(buffer);
    try {
        // Reached only when the export ran to its end, as an error in write leaves the function
        // first. A failure is converted here because run_log_command translates nothing but
        // StoreError.
        file->finish();
    } catch (const std::runtime_error &e) {
        throw output_error(e);
    }
    if (console.json()) {
        console.document({{"records", rows}, {"output", a.output}});
    } else if (console.verbosity() != Verbosity::Quiet) {
        console.error_line(std::to_string(rows) + " records written to " + a.output);
    }
    return kExitOk;
}

} // namespace

// CLI11 keeps references to the fields of a, so it must outlive the parsing. Subcommands share
// fields, such as key for serial and chip; this works because exactly one of them is required per
// call.
void add_log_command(CLI::App &app, LogArgs &a) {
    auto *log = app.add_subcommand("log", "Query the traceability database of a production line");
    log->require_subcommand(1);
    log->add_option("--db", a.db,
                    "The database file, or a line's postgresql://... URI (default: "
                    "$XDG_DATA_HOME/kvat/line.db, else ~/.local/share/kvat/line.db)")
        ->check(not_empty());

    auto *yield = log->add_subcommand("yield", "Boards, passes, failures and yield");
    yield->add_option("--by", a.by, "Group by day, station, recipe (default: all three)")
        ->delimiter(',')
        ->check(CLI::IsMember({"day", "station", "recipe"}));
    add_filters(*yield, a);

    log->add_subcommand("serial", "Everything recorded about a serial number")
        ->add_option("NUMBER", a.key, "The serial number as written to the board")
        ->required()
        ->check(not_empty());
    log->add_subcommand("chip", "Everything recorded about a board by its chip id")
        ->add_option("CHIP_ID", a.key, "The chip id")
        ->required()
        ->check(not_empty());

    auto *failures = log->add_subcommand("failures", "The boards that did not pass, latest first");
    failures->add_option("--limit", a.limit, "At most N boards")
        ->check(CLI::Range(int64_t{1}, int64_t{1} << 40))
        ->capture_default_str();
    add_filters(*failures, a);

    auto *export_ = log->add_subcommand("export", "The board records as CSV or JSON lines");
    export_->add_option("--format", a.format, "csv or jsonl")
        ->check(CLI::IsMember({"csv", "jsonl"}))
        ->capture_default_str();
    export_->add_option("-o,--output", a.output, "To FILE instead of standard output")
        ->check(not_empty());
    add_filters(*export_, a);
    // --db may follow the command too.
    for (CLI::App *command : log->get_subcommands({})) {
        // The empty filter yields all subcommands added so far, not just parsed ones, so this loop
        // has to come after the last of them.
        command->fallthrough();
    }
}

int run_log_command(const std::string &command, const LogArgs &a, Console &console) {
    if (const std::string warning = location_warning(a.db); !warning.empty()) {
        console.error_line("kvat: warning: " + warning);
    }
    try {
        const std::string location = a.db.empty() ? default_db_location() : a.db;
        auto store = open_existing(location);
        if (command == "log yield") {
            return run_yield(*store, a, console);
        }
        if (command == "log serial" || command == "log chip") {
            return run_history(*store, a, command == "log serial", console);
        }
        if (command == "log failures") {
            return run_failures(*store, a, console);
        }
        // Export is what remains, so a new subcommand needs its own test above or it would run as
        // an export. It gets the resolved location, default included, to compare with the output
        // file.
        return run_export(*store, a, location, console);
    } catch (const StoreError &error) {
        // A CommandError thrown by the functions above, such as not_found, passes by with its own
        // code.
        throw CommandError(kExitUsage, "database", error.what());
    }
}

} // namespace kvat
