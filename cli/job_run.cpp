#include "job_run.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "at_engine.h"
#include "commands.hpp"
#include "db_location.hpp"
#include "image.hpp"
#include "interrupt.hpp"
#include "job.hpp"
#include "job_check.hpp"
#include "job_status.hpp"
#include "job_store.hpp"
#include "plan.hpp"
#include "ports.hpp"
#include "recipe.hpp"
#include "records.hpp"
#include "user_text.hpp"

namespace kvat {

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A port without a writer, or whose writer went away, is looked at again after this.
constexpr auto k_writer_retry = 1000ms;
// How often the cycle looks for writers that appeared after it started.
constexpr auto k_port_rescan = 1000ms;
// How often a port whose writer was left alone is looked at for another one: a stat, no open.
constexpr auto k_node_poll = 100ms;
constexpr uint32_t k_target_timeout_ms = 10000;

// A recipe step as the commands take it: one job per command it runs, prepared before any port
// is opened so that no board sees a half-prepared step.
struct PreparedStep {
    const recipe::Step *step = nullptr;
    std::vector<Job> jobs;
};

Job command_job(const char *command) {
    Job job;
    job.args.command = command;
    job.timeout_ms = k_target_timeout_ms;
    return job;
}

Image file_image(const recipe::InputFile &file) {
    if (file.ihex) {
        return parse_ihex({reinterpret_cast<const char *>(file.bytes.data()), file.bytes.size()});
    }
    return Image{Segment{file.address.value_or(0), file.bytes}};
}

std::vector<Job> step_jobs(const recipe::Recipe &recipe, const recipe::Step &step) {
    std::vector<Job> jobs;
    switch (step.kind) {
    case recipe::StepKind::Connect:
    case recipe::StepKind::OptionBytesCheck:
    case recipe::StepKind::Serial:
        break;
    case recipe::StepKind::Erase:
        for (const recipe::Range &range : step.ranges) {
            Job job = command_job("erase");
            job.address = range.address;
            job.length = range.length;
            jobs.push_back(job);
        }
        break;
    case recipe::StepKind::Write:
    case recipe::StepKind::Verify: {
        Job job = command_job(step.kind == recipe::StepKind::Write ? "write" : "verify");
        job.image = file_image(recipe.file(step.file));
        job.args.no_erase = !step.erase;
        job.args.no_verify = !step.verify;
        jobs.push_back(std::move(job));
        break;
    }
    case recipe::StepKind::OptionBytesWrite: {
        Job job = command_job("option-bytes write");
        job.args.vendor = step.vendor;
        job.args.user = !step.vendor;
        jobs.push_back(job);
        break;
    }
    case recipe::StepKind::Config: {
        Job job = command_job("config set");
        for (const recipe::ConfigValue &value : step.config) {
            job.changes.push_back(parse_field_change(value.field + "=" + value.value));
        }
        jobs.push_back(std::move(job));
        break;
    }
    case recipe::StepKind::Project: {
        Job job = command_job("project load");
        job.bytes = recipe.file(step.file).bytes;
        job.project_name = step.project_name;
        jobs.push_back(std::move(job));
        break;
    }
    case recipe::StepKind::Offline: {
        Job job = command_job("offline start");
        job.args.wait = true;
        job.timeout_ms = step.timeout_ms;
        jobs.push_back(job);
        break;
    }
    case recipe::StepKind::Firmware:
        jobs.push_back(command_job("firmware run"));
        break;
    }
    return jobs;
}

std::vector<PreparedStep> prepare_steps(const recipe::Recipe &recipe, bool have_db) {
    std::vector<PreparedStep> steps;
    for (const recipe::Step &step : recipe.steps) {
        if (step.kind == recipe::StepKind::Serial && !(have_db && job_store_has_pools())) {
            // A number written without the store behind it could be given to two boards.
            throw usage_error(recipe.path + ":" + std::to_string(step.where.line) +
                              ": the serial step needs the traceability database: its numbers "
                              "come from the database's pools" +
                              (job_store_has_pools()
                                   ? ", which --no-db leaves out"
                                   : ", and this build of kvat has none (it keeps a JSON lines "
                                     "log of its boards)"));
        }
        steps.push_back({&step, step_jobs(recipe, step)});
    }
    return steps;
}

// The address a step works at first, for the record of where it failed.
std::optional<uint32_t> step_address(const PreparedStep &prepared) {
    const recipe::Step &step = *prepared.step;
    if (!step.ranges.empty()) {
        return step.ranges.front().address;
    }
    for (const Job &job : prepared.jobs) {
        if (!job.image.empty()) {
            return job.image.front().address;
        }
    }
    return std::nullopt;
}

void check_option_bytes(Session &session, const recipe::Step &step) {
    const Document doc = find_command("option-bytes read")->run(session, command_job(""));
    const std::string expected = hex_string(step.option_bytes.data(), step.option_bytes.size());
    const std::string read = doc["data"].get<std::string>();
    if (read != expected) {
        throw CommandError(kExitCheck, "option_bytes_mismatch",
                           "option bytes are " + read + ", expected " + expected);
    }
}

// Every field that was set must read back as set: setting it again changes nothing.
void check_config(Session &session, const Job &job) {
    const at_writer_config read = read_writer_config(session);
    for (const FieldChange &change : job.changes) {
        at_writer_config expected = read;
        apply_change(expected, change);
        const std::vector<Field> one = {*change.field};
        if (record_json(&expected, one) != record_json(&read, one)) {
            throw CommandError(kExitCheck, "config_mismatch",
                               std::string("configuration field ") + change.field->name +
                                   " reads back " + record_json(&read, one).dump() + ", expected " +
                                   record_json(&expected, one).dump());
        }
    }
}

// What the steps need besides the session: the recipe, and the store serial steps take from.
struct StepContext {
    const recipe::Recipe &recipe;
    JobStore *store = nullptr;
    status::Feed *status = &no_status();
};

// The number is written without an erase, which would take the page's image with it, and read
// back as a write step does.
void write_serial(Session &session, const StepContext &context, const recipe::Step &step,
                  BoardRun &board) {
    std::vector<uint8_t> bytes = context.store->take(context.recipe, step, board);
    Job job = command_job("write");
    job.image = Image{Segment{step.ranges.front().address, std::move(bytes)}};
    job.args.no_erase = true;
    find_command(job.args.command)->run(session, job);
}

void run_step(Session &session, const StepContext &context, const PreparedStep &prepared,
              BoardRun &board) {
    const recipe::Step &step = *prepared.step;
    switch (step.kind) {
    case recipe::StepKind::Connect:
        // A board the cycle has just found by connecting it needs no second connect.
        if (!board.target_connected) {
            connect_target(session, step.timeout_ms);
        }
        if (board.chip_id.empty()) {
            board.chip_id = read_chip_id(session);
        }
        return;
    case recipe::StepKind::OptionBytesCheck:
        check_option_bytes(session, step);
        return;
    case recipe::StepKind::Serial:
        write_serial(session, context, step, board);
        return;
    default:
        break;
    }
    for (const Job &job : prepared.jobs) {
        find_command(job.args.command)->run(session, job);
        if (step.kind == recipe::StepKind::Config) {
            check_config(session, job);
        }
    }
}

int64_t elapsed_ms(SteadyClock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - since)
        .count();
}

// Runs the steps in order on a connected session and stops at the first that fails.
void run_steps(Session &session, const StepContext &context, const std::vector<PreparedStep> &steps,
               BoardRun &board) {
    const auto board_start = SteadyClock::now();
    const int retries_before = session.retries();
    for (size_t i = 0; i < steps.size(); ++i) {
        const char *name = recipe::step_name(steps[i].step->kind);
        const auto start = SteadyClock::now();
        context.status->step_started(board.port, board.chip_id, i, steps.size(), name);
        try {
            session.check_interrupted();
            run_step(session, context, steps[i], board);
            board.target_connected = false;
            board.steps.push_back({name, elapsed_ms(start)});
        } catch (const CommandError &e) {
            board.steps.push_back({name, elapsed_ms(start)});
            board.error = e;
            board.exit_code = e.exit_code();
            board.failed_step = i;
            board.failed_step_name = name;
            // Where the writer was working when it failed, else where the step begins.
            board.address = e.address()    ? e.address()
                            : e.mismatch() ? std::optional(e.mismatch()->address)
                                           : step_address(steps[i]);
            break;
        }
    }
    board.retries = session.retries() - retries_before;
    board.seconds = std::chrono::duration<double>(SteadyClock::now() - board_start).count();
}

void fail_board(BoardRun &board, const CommandError &e) {
    board.error = e;
    board.exit_code = e.exit_code();
}

// Puts the writer's rate back; a pass stays a pass when that fails, as the board is done.
void finish_board(Session &session, const BoardRun &board) {
    if (board.exit_code != kExitPort) {
        session.finish_quietly();
    }
}

// The worker of one port: its own session and console prefix, so that ports share nothing but
// the console and the counts.
class JobRunner {
public:
    JobRunner(const JobRunOptions &options, const recipe::Recipe &recipe,
              const std::vector<PreparedStep> &steps, Console &console, JobStore *store)
        : options_(options), recipe_(recipe), steps_(steps), console_(console),
          settings_(options.settings), store_(store),
          status_(options.status != nullptr ? *options.status : no_status()) {
        if (recipe.baud != 0) {
            settings_.baud = static_cast<int32_t>(recipe.baud);
            settings_.baud_origin = recipe.path + ": job.baud";
        }
    }

    // One board on port; skipped (nullopt) when an sn: filter leaves the writer alone.
    std::optional<BoardRun> run_once(const std::string &port) {
        Reporter reporter(console_, prefix(port));
        reporter.quiet_steps();
        BoardRun board;
        board.port = port;
        Session session(port, settings_, reporter);
        try {
            session.connect();
        } catch (const CommandError &e) {
            fail_board(board, e);
            return board;
        }
        board.writer_serial = session.writer_serial();
        if (!options_.serial_filter.empty() && board.writer_serial != options_.serial_filter) {
            session.finish_quietly();
            return std::nullopt;
        }
        // A board that would find its pool used up is left as it is, and is no board of the line.
        try {
            if (!hold_numbers()) {
                throw interruption();
            }
        } catch (const CommandError &e) {
            fail_board(board, e);
            session.finish_quietly();
            return board;
        }
        run_steps(session, {recipe_, store_}, steps_, board);
        release_numbers(board);
        finish_board(session, board);
        record(board, reporter);
        return board;
    }

    // Board after board on port until a stop is asked for.
    void cycle(const std::string &port) {
        Reporter reporter(console_, prefix(port));
        Reporter steps(console_, prefix(port));
        steps.quiet_steps();
        bool told = false;
        while (!stopping()) {
            // As the connect finds it: a writer plugged in meanwhile has a node of its own.
            const std::optional<NodeState> node = node_state(port);
            Session session(port, settings_, steps);
            try {
                session.connect();
            } catch (const CommandError &e) {
                if (!interrupt_flag().load()) {
                    tell_unreachable(session, e, told, reporter);
                    wait_quietly(k_writer_retry);
                }
                continue;
            }
            told = false;
            // A session that lasts board after board shows what it has as it goes.
            steps.release_text();
            const std::string serial = session.writer_serial();
            if (!options_.serial_filter.empty() && serial != options_.serial_filter) {
                // Left alone with its port closed (another station's, maybe) until another
                // writer is plugged in on the name.
                reporter.verbose("writer " + serial::printable(serial) + " is not " +
                                 serial::printable(options_.serial_filter) + "; left alone");
                session.finish_quietly();
                wait_for_new_node(port, node);
                continue;
            }
            reporter.message("writer " + serial::printable(serial) + ": waiting for a board");
            status_.writer_online(port, serial);
            try {
                boards(session, serial, reporter);
            } catch (const CommandError &e) {
                if (e.exit_code() == kExitPort) {
                    reporter.message(std::string(without_full_stop(e.what())) +
                                     "; waiting for the writer to return");
                    continue;
                }
                if (e.exit_code() != kExitInterrupted) {
                    reporter.warning(e.what());
                }
            }
            session.finish_quietly();
        }
    }

    // A pass is only shown once it is stored; a board whose record failed did not pass. A lost
    // record weighs as a lost --record line does, whatever became of the board.
    void record(BoardRun &board, Reporter &reporter) {
        if (store_ == nullptr) {
            return;
        }
        try {
            store_->record(recipe_, board);
        } catch (const CommandError &e) {
            const CommandError lost(kExitRecord, "record_lost",
                                    std::string("board not recorded: ") + e.what());
            reporter.warning(lost.what());
            board.record_error = lost;
            if (board.passed()) {
                board.error = lost;
            }
            board.exit_code = std::max(board.exit_code, static_cast<int>(kExitRecord));
            lost_records_.store(true);
        }
    }

    // Shows the board and counts it; an interrupted board counts neither way.
    void report(const BoardRun &board) {
        {
            const std::lock_guard lock(mutex_);
            if (board.passed()) {
                ++passed_;
                passed_chips_.insert(board.chip_id);
            } else if (!board.interrupted()) {
                ++failed_;
            }
        }
        status_.board_ended(status_board(board));
        if (console_.json()) {
            console_.document(board_document(board), true);
        } else {
            console_.text(board.port + ": " + board_line(board) + "\n");
        }
    }

    int summary() {
        const std::lock_guard lock(mutex_);
        const int ended = passed_ + failed_;
        std::string yield = "-";
        if (ended > 0) {
            char text[16];
            std::snprintf(text, sizeof text, "%.1f %%", 100.0 * passed_ / ended);
            yield = text;
        }
        console_.error_line("boards passed " + std::to_string(passed_) + ", failed " +
                            std::to_string(failed_) + ", yield " + yield);
        if (console_.json()) {
            nlohmann::ordered_json doc;
            doc["summary"] = {{"passed", passed_},
                              {"failed", failed_},
                              {"yield", ended > 0 ? nlohmann::ordered_json(1.0 * passed_ / ended)
                                                  : nlohmann::ordered_json()}};
            console_.document(doc, true);
        }
        return std::max(cycle_exit_code(), lost_records_.load() ? static_cast<int>(kExitRecord)
                                                                : static_cast<int>(kExitOk));
    }

    status::Feed &status() { return status_; }

    // Ctrl-C, a pool that has no number left, or a stop through the status server.
    bool stopping() const { return interrupt_flag().load() || finished(); }

private:
    std::string prefix(const std::string &port) const { return port + ": "; }

    int cycle_exit_code() const {
        if (ended_.load()) {
            return kExitRefused;
        }
        // A stop asked for through the status server lets every board finish: a clean end.
        return status_.stop_requested() && !interrupt_flag().load() ? kExitOk : kExitInterrupted;
    }

    // A port with nothing behind it is said once, as is a writer that went away. A writer that
    // answered and then timed out is no "no writer".
    void tell_unreachable(const Session &session, const CommandError &e, bool &told,
                          Reporter &reporter) {
        const std::string &port = session.port();
        const bool stopped_answering = e.exit_code() == kExitNoAnswer && session.answered();
        const std::string what = stopped_answering ? "answered, then stopped answering: " +
                                                         std::string(without_full_stop(e.what()))
                                                   : std::string(without_full_stop(e.what()));
        if (stopped_answering) {
            status_.writer_stopped_answering(port, session.writer_serial(), what);
        } else {
            status_.writer_offline(port);
        }
        if (told) {
            reporter.verbose(e.what());
            return;
        }
        told = true;
        if (stopped_answering) {
            reporter.message("writer " + serial::printable(session.writer_serial()) + " " + what +
                             "; trying again");
            if (console_.json()) {
                console_.document({{"port", port},
                                   {"writer", session.writer_serial()},
                                   {"result", "stopped answering"},
                                   {"error", error_document(e)["error"]}},
                                  true);
            }
        } else if (e.exit_code() == kExitNoAnswer) {
            reporter.message("no writer");
            if (console_.json()) {
                console_.document({{"port", port}, {"result", "no writer"}}, true);
            }
        } else {
            reporter.message(what + "; trying again");
        }
    }

    void wait_for_new_node(const std::string &port, const std::optional<NodeState> &node) const {
        while (!stopping() && same_node(node, node_state(port))) {
            wait_quietly(k_node_poll);
        }
    }

    static void wait_quietly(std::chrono::milliseconds duration) {
        const auto end = SteadyClock::now() + duration;
        while (SteadyClock::now() < end && !interrupt_flag().load()) {
            std::this_thread::sleep_for(10ms);
        }
    }

    // No new board starts once the cycle ends or while it is paused.
    bool finished() const { return ended_.load() || status_.stop_requested(); }

    // Paused, the board before has finished; the next waits until the cycle resumes.
    bool hold() {
        while (status_.paused() && !stopping()) {
            std::this_thread::sleep_for(20ms);
        }
        return !stopping();
    }

    void boards(Session &session, const std::string &serial, Reporter &reporter) {
        while (pools_left(reporter) && hold() && wait_for_board(session)) {
            BoardRun board;
            board.port = session.port();
            board.writer_serial = serial;
            board.target_connected = true;
            board.chip_id = read_chip_id(session);
            if (already_passed(board.chip_id)) {
                reporter.message("board " + board.chip_id + " passed already; remove it");
            } else {
                // Other writers may have taken or hold the last numbers while this one waited.
                if (!held_numbers(reporter)) {
                    return;
                }
                run_steps(session, {recipe_, store_, &status_}, steps_, board);
                release_numbers(board);
                record(board, reporter);
                report(board);
                if (board.exit_code == kExitPort || board.interrupted()) {
                    throw *board.error;
                }
                // The board that took the last number ends the cycle without being removed.
                if (!pools_left(reporter)) {
                    return;
                }
            }
            wait_for_removal(session);
        }
    }

    // A used-up pool ends the whole cycle before a board is touched.
    bool pools_left(Reporter &reporter) {
        return unless_used_up(reporter, [&] {
            if (store_ != nullptr) {
                store_->check_pools(recipe_);
            }
        });
    }

    // The board's numbers held before it is touched; else the cycle ends.
    bool held_numbers(Reporter &reporter) {
        bool held = false;
        return unless_used_up(reporter, [&] { held = hold_numbers(); }) && held;
    }

    template <typename F> bool unless_used_up(Reporter &reporter, F &&check) {
        if (ended_.load()) {
            return false;
        }
        try {
            check();
            return true;
        } catch (const CommandError &e) {
            if (!ended_.exchange(true)) {
                reporter.message(std::string(e.what()) + "; the cycle stops");
            }
            return false;
        }
    }

    // Waits while the last numbers are held for boards under way on other writers; false when
    // the run stops first.
    bool hold_numbers() {
        while (store_ != nullptr && !store_->hold_numbers(recipe_)) {
            if (stopping()) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    void release_numbers(const BoardRun &board) {
        if (store_ != nullptr) {
            store_->release_numbers(recipe_, board);
        }
    }

    bool already_passed(const std::string &chip_id) {
        const std::lock_guard lock(mutex_);
        return passed_chips_.count(chip_id) != 0;
    }

    // A board is there once its target connects; until then the writer refuses or times out.
    // False when the cycle ends first.
    bool wait_for_board(Session &session) {
        while (!finished()) {
            try {
                connect_target(session, static_cast<uint32_t>(options_.board_try.count()));
                return true;
            } catch (const CommandError &e) {
                if (e.exit_code() == kExitPort || e.exit_code() == kExitInterrupted) {
                    throw;
                }
            }
        }
        return false;
    }

    // Gone once the writer refuses the target's status; a lost reply proves nothing.
    void wait_for_removal(Session &session) {
        while (!finished()) {
            pause(session, options_.removal_poll);
            if (session.attempt([&] { return at_target_status(session.ctx()); })) {
                continue;
            }
            session.check_port("waiting for the board to be removed");
            if (at_refused(session.ctx())) {
                status_.waiting(session.port());
                return;
            }
        }
    }

    const JobRunOptions &options_;
    const recipe::Recipe &recipe_;
    const std::vector<PreparedStep> &steps_;
    Console &console_;
    LinkSettings settings_;
    JobStore *store_;
    status::Feed &status_;
    std::atomic<bool> ended_{false};
    std::atomic<bool> lost_records_{false};
    std::mutex mutex_;
    int passed_ = 0;
    int failed_ = 0;
    std::set<std::string> passed_chips_;
};

int run_all_once(JobRunner &runner, const std::vector<std::string> &ports, Console &console) {
    std::vector<std::optional<BoardRun>> boards(ports.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ports.size(); ++i) {
        threads.emplace_back([&, i] { boards[i] = runner.run_once(ports[i]); });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    int worst = kExitOk;
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    size_t shown = 0;
    for (const std::optional<BoardRun> &board : boards) {
        if (!board) {
            continue;
        }
        ++shown;
        worst = std::max(worst, board->exit_code);
        rows.push_back(board_document(*board));
        if (!console.json()) {
            console.text(board->port + ": " + board_line(*board) + "\n");
        }
    }
    if (shown == 0) {
        throw CommandError(kExitPort, "no_port", "no writer matches --port");
    }
    if (console.json()) {
        console.document(ports.size() == 1 ? rows.front()
                                           : nlohmann::ordered_json{{"ports", rows}});
    }
    return worst;
}

int run_cycle(JobRunner &runner, const JobRunOptions &options, Console &console) {
    console.error_line("kvat: job run --cycle: waiting for boards; Ctrl-C ends");
    std::map<std::string, std::thread> threads;
    auto next_scan = SteadyClock::now();
    while (!runner.stopping()) {
        if (SteadyClock::now() >= next_scan) {
            for (const std::string &port : options.ports()) {
                if (threads.count(port) == 0) {
                    threads.emplace(port, std::thread([&runner, port] { runner.cycle(port); }));
                }
            }
            next_scan = SteadyClock::now() + k_port_rescan;
        }
        std::this_thread::sleep_for(20ms);
    }
    for (auto &[port, thread] : threads) {
        thread.join();
    }
    return runner.summary();
}

// Board records appended to the recipe or one of its files, or a database made of one, would
// corrupt it. (A server's URI is no file, and matches none.)
void check_db_location(const std::string &db, const recipe::Recipe &recipe) {
    if (same_file(db, recipe.path)) {
        throw usage_error("--db " + db + ": is the recipe " + recipe.path);
    }
    for (const auto &[key, file] : recipe.files) {
        if (same_file(db, file.resolved)) {
            throw usage_error("--db " + db + ": is the recipe's file " + file.resolved);
        }
    }
}

} // namespace

nlohmann::ordered_json board_document(const BoardRun &board) {
    nlohmann::ordered_json doc;
    doc["port"] = board.port;
    doc["writer"] = board.writer_serial;
    doc["chip_id"] = board.chip_id;
    doc["result"] = board.passed() ? "pass" : board.interrupted() ? "interrupted" : "fail";
    doc["exit_code"] = board.exit_code;
    nlohmann::ordered_json steps = nlohmann::ordered_json::array();
    for (const StepTime &step : board.steps) {
        steps.push_back({{"step", step.step}, {"ms", step.ms}});
    }
    doc["steps"] = steps;
    if (!board.numbers.empty()) {
        nlohmann::ordered_json serials = nlohmann::ordered_json::array();
        for (const BoardNumber &number : board.numbers) {
            serials.push_back({{"pool", number.pool}, {"value", number.value}});
        }
        doc["serials"] = serials;
    }
    doc["retries"] = board.retries;
    doc["seconds"] = board.seconds;
    if (board.error) {
        doc["error"] = error_document(*board.error)["error"];
        if (board.failed_step) {
            nlohmann::ordered_json failed = {{"index", *board.failed_step + 1},
                                             {"do", board.failed_step_name}};
            if (board.address) {
                failed["address"] = hex_number(*board.address, 8);
            }
            doc["failed_step"] = failed;
        }
    }
    if (board.record_error) {
        doc["record_error"] = error_document(*board.record_error)["error"];
    }
    return doc;
}

std::string board_line(const BoardRun &board) {
    std::string line;
    if (board.passed()) {
        line = "pass";
    } else {
        line = board.interrupted() ? "interrupted" : "FAIL";
        if (board.failed_step) {
            line += " at step " + std::to_string(*board.failed_step + 1) + " (" +
                    board.failed_step_name + ")";
        }
        if (board.address) {
            line += " at " + hex_number(*board.address, 8);
        }
        if (board.error->code()) {
            line += " [" + code_text(*board.error->code()) + "]";
        }
        line += ": " + std::string(without_full_stop(board.error->what()));
    }
    if (!board.chip_id.empty()) {
        line += ", chip " + board.chip_id;
    }
    for (const BoardNumber &number : board.numbers) {
        line += ", serial " + number.value;
    }
    if (board.retries > 0) {
        line += ", " + std::to_string(board.retries) + (board.retries == 1 ? " retry" : " retries");
    }
    if (board.lost_record_too()) {
        line += ", not recorded";
    }
    char time[32];
    std::snprintf(time, sizeof time, ", %.2f s", board.seconds);
    return serial::printable(line + time);
}

int run_job(const JobRunOptions &options, Console &console) {
    recipe::Recipe recipe;
    try {
        recipe = recipe::load_recipe(options.recipe, recipe_checks());
    } catch (const recipe::RecipeError &e) {
        return report_recipe_problems(e, console);
    }
    const std::vector<PreparedStep> steps = prepare_steps(recipe, !options.db.empty());
    std::unique_ptr<JobStore> store;
    if (!options.db.empty()) {
        check_db_location(options.db, recipe);
        if (options.db_default) {
            make_db_folder(options.db);
        }
        store = open_job_store(options.db, [&console](const std::string &line) {
            console.error_line("kvat: job run: " + line);
        });
        for (const std::string &line : store->recover()) {
            console.error_line("kvat: job run: recovered from a stopped run: " + line);
        }
        store->define_pools(recipe);
        store->check_pools(recipe);
    }
    JobRunner runner(options, recipe, steps, console, store.get());
    if (options.cycle) {
        runner.status().cycle_started(recipe.name.empty() ? recipe.path : recipe.name);
        if (store) {
            tell_recorded_boards(*store, runner.status());
        }
        return run_cycle(runner, options, console);
    }
    return run_all_once(runner, options.ports(), console);
}

} // namespace kvat
