/*
 * Turns a command line into one run of a command and an exit code. run_kvat calls run_parsed,
 * where CLI11 fills a GlobalOptions and a CommandArgs, and the words of the chosen subcommands
 * become the command's name. A Runner then settles the commands that need no port, chooses one
 * port or several for the rest, and shows the outcome as text or JSON through its Console.
 * Refusals below it travel as exceptions and turn into messages and codes in one place. Last,
 * standard output is flushed and checked, as a failed write can still turn a success into a
 * failure.
 */
#include "app.hpp"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "benchmark.h"
#include "commands.hpp"
#include "console.hpp"
#include "db_location.hpp"
#include "errors.hpp"
#include "image.hpp"
#include "job.hpp"
#include "job_check.hpp"
#include "job_run.hpp"
#include "job_serve.hpp"
#include "kvat_version.h"
#include "log.h"
#include "log_command.hpp"
#include "option_checks.hpp"
#include "port_selection.hpp"
#include "ports.hpp"
#include "record_log.hpp"
#include "session.hpp"
#include "station.hpp"
#include "station_run.hpp"
#include "summary.hpp"

namespace kvat {

namespace {

// CLI11 is given references to these fields and writes them during the parse, and Runner keeps a
// reference to the whole, so the object has to outlive both. The initial values are what an option
// that was not given leaves behind.
struct GlobalOptions {
    // Empty when neither --port nor KVAT_PORT was given; the Runner then puts the single word
    // "auto" in its place.
    std::vector<std::string> ports;
    bool loop = false;
    bool cycle = false;
    std::string job_db;
    bool no_db = false;
    ServeOptions serve;
    std::string record;
    int32_t baud = 115200;
    int32_t connect_baud = 9600;
    // Absent means not to wait at all, which is why this is an optional and not a number with a
    // default.
    std::optional<double> wait;
    int retries = 2;
    bool json = false;
    bool quiet = false;
    bool verbose = false;
    bool trace = false;
    bool no_restore = false;
    bool sim_ports = false;
    LogArgs log;
};

constexpr const char *k_footer =
    R"(Global options may also follow the command. Addresses and lengths take
decimal or 0x hex.

Exit codes:
  0    success
  1    the writer refused (its code is shown) or answered something else; or kvat
       failed in itself (out of memory), with its message
  2    usage: bad option, argument, field, value or input file; nothing was sent;
       or the result could not be written
  3    port: none, several with auto, missing, permission, busy, or unplugged
  4    no answer: time-out, or no writer found at any rate
  5    check failed: verify difference, project size or CRC-32 mismatch
  6    record: a --record line could not be stored (full disk, file gone);
       the command's own result is shown as it was
  130  interrupted (Ctrl-C, SIGTERM or SIGHUP); the writer's rate is restored first

Environment:
  KVAT_PORT    stands for --port when it is not given
  KVAT_BAUD    stands for --baud when it is not given)";

// Comparisons with NaN are all false, so a range check alone lets it through.
const CLI::Validator k_finite(
    [](const std::string &value) {
        // The words "nan" and "inf" are numbers to strtod and are refused by isfinite. Text
        // without a number gives 0, which passes here and is left to the checks that follow.
        const double number = std::strtod(value.c_str(), nullptr);
        // To CLI11 an empty string means the value is accepted; other text is the reason for
        // refusing it.
        return std::isfinite(number) ? std::string() : "'" + value + "' is not a number of seconds";
    },
    "");

#ifdef _WIN32
// Help text alone: the location really used comes from default_db_location(), so a change there
// has to be repeated here.
constexpr const char *k_default_db = "%LOCALAPPDATA%\\kvat\\line.jsonl, a JSON lines log";
#else
constexpr const char *k_default_db =
    "$XDG_DATA_HOME/kvat/line.db, else ~/.local/share/kvat/line.db";
#endif

// Binds the options that belong to no single command. The checks run inside app.parse, so a bad
// value ends as a parse error before a Runner exists. A value from an environment variable counts
// just when the option is absent from the command line.
void add_global_options(CLI::App &app, GlobalOptions &g) {
    app.add_option("-p,--port", g.ports,
                   "Serial port: /dev/ttyUSB0, ttyUSB0 or COM3; 'auto' (the default) takes the one "
                   "port the machine lists. Repeat it to run on several ports at once; 'all' takes "
                   "every listed port, usb:VID:PID[:SERIAL] the listed USB adapters that match, "
                   "sn:SERIAL the writer with that serial number")
        ->envname("KVAT_PORT")
        ->check(not_empty());
    app.add_option("-b,--baud", g.baud, "Baud rate for the work")
        ->envname("KVAT_BAUD")
        ->check(CLI::Range(1, 4000000))
        ->capture_default_str();
    app.add_option("--connect-baud", g.connect_baud,
                   "Rate at which the writer is first addressed; the usual rates from 9600 to "
                   "921600 are tried after it")
        ->check(CLI::Range(1, 4000000))
        ->capture_default_str();
    // The lower bound keeps a given wait from being cut to nothing: wait_limit turns 0.001 into 1
    // ms. The upper bound, 604800 s, is seven days.
    app.add_option("--wait", g.wait, "Wait up to SECONDS for the port to appear")
        ->check(k_finite)
        ->check(CLI::Range(0.001, 604800.0));
    app.add_option("--retries", g.retries,
                   "Repeat a request that timed out or drew a bad frame, where that is safe")
        ->check(CLI::Range(0, 100))
        ->capture_default_str();
    app.add_flag("--no-restore", g.no_restore,
                 "Leave the writer at the work rate instead of switching it back");
    app.add_flag("--loop", g.loop,
                 "Station mode, with --port all or filters: run the command on every writer as it "
                 "is plugged in, until Ctrl-C; then print the counts");
    app.add_option("--record", g.record,
                   "Append one JSON line per writer and command to FILE (a production log), "
                   "flushed to the disk; a line that cannot be stored ends with exit code 6")
        ->check(not_empty());
    app.add_flag("--sim-ports", g.sim_ports,
                 "Also list the simulated writers that kvat-sim publishes, for ports, auto, all "
                 "and filters: rehearse a station without hardware");
    app.add_flag("--json", g.json, "One JSON document on standard output per command");
    // The pointer is kept for the next option, which names it in excludes(); -q together with -v
    // is then a parse error.
    auto *quiet = app.add_flag("-q,--quiet", g.quiet, "Only results and errors");
    app.add_flag("-v,--verbose", g.verbose, "More messages on standard error")->excludes(quiet);
    app.add_flag("--trace", g.trace, "Every frame in both directions, decoded, on standard error");
}

constexpr const char *k_image_file =
    "Intel HEX (named .hex, .ihex or .ihx, or text whose lines start with ':') or raw binary";

// Declares the tree of commands. The names are a contract: command_path joins them with spaces and
// run_checked compares the result with literals such as "job check", so a rename has to be made in
// both places. Several commands fill the same field, a.file for example; they do not collide
// because exactly one command is chosen per run.
void add_commands(CLI::App &app, CommandArgs &a, GlobalOptions &g) {
    app.add_subcommand("ports", "List the machine's serial ports without opening any");
    app.add_subcommand("info", "Show the writer's information and configuration");

    auto *config = app.add_subcommand("config", "Read or change the writer's configuration");
    // Exactly one nested command has to follow, so a bare "kvat config" is a parse error and the
    // command's name becomes "config get" or "config set".
    config->require_subcommand(1);
    config->add_subcommand("get", "Show the configuration");
    config->add_subcommand("set", "Change the named fields, write, read back and show")
        ->add_option("FIELD=VALUE", a.assignments, "Fields as named by 'config get'")
        ->required();

    auto *target = app.add_subcommand("target", "Connect the target and read its chip id");
    target->require_subcommand(1);
    // The same field serves "offline start", whose help states another default (600 seconds, not
    // 10), so no default is bound at this point.
    target->add_subcommand("connect", "Connect the target, polling its status every 50 ms")
        ->add_option("--timeout", a.timeout, "Give up after SECONDS (default 10)");
    target->add_subcommand("id", "Show the chip id in hex");

    auto *read = app.add_subcommand("read", "Read target memory");
    read->add_option("ADDRESS", a.address, "Start address")->required();
    read->add_option("LENGTH", a.length, "Number of bytes")->required();
    read->add_option("-o,--output", a.output,
                     "To FILE: Intel HEX for .hex/.ihex/.ihx, raw binary otherwise; without it a "
                     "hex dump on standard output")
        ->check(not_empty());

    auto *write = app.add_subcommand("write", "Erase, write and verify target memory from FILE");
    write->add_option("FILE", a.file, k_image_file)->required();
    write->add_option("--address", a.address, "Where raw binary goes (Intel HEX refuses it)")
        ->check(not_empty());
    write->add_flag("--no-erase", a.no_erase,
                    "Do not erase the sectors first. Without it, data where the writer refuses "
                    "an erase (RAM) is written without one and verified; with --no-verify such a "
                    "refusal ends the write");
    write->add_flag("--no-verify", a.no_verify, "Do not read back and compare");

    auto *verify = app.add_subcommand("verify", "Compare target memory with FILE");
    verify->add_option("FILE", a.file, k_image_file)->required();
    verify->add_option("--address", a.address, "Where raw binary goes (Intel HEX refuses it)")
        ->check(not_empty());

    auto *erase = app.add_subcommand("erase", "Erase every sector the range touches");
    erase->add_option("ADDRESS", a.address, "Start address")->required();
    erase->add_option("LENGTH", a.length, "Number of bytes")->required();

    auto *option = app.add_subcommand("option-bytes", "Read or write the target's option bytes");
    option->require_subcommand(1);
    option->add_subcommand("read", "Show the option bytes in hex");
    auto *option_write =
        option->add_subcommand("write", "Write the vendor or the user option bytes");
    option_write->add_flag("--vendor", a.vendor, "The vendor option bytes");
    option_write->add_flag("--user", a.user, "The user option bytes");

    auto *project = app.add_subcommand("project", "Load the writer's project or show it");
    project->require_subcommand(1);
    auto *load = project->add_subcommand("load", "Download FILE as the project, then check it");
    load->add_option("FILE", a.file, "The project image, sent as it is (Intel HEX is refused)")
        ->required();
    load->add_option("--name", a.name, "Project name, at most 16 bytes (default: file stem)")
        ->check(not_empty());
    project->add_subcommand("info", "Show whether a project is enabled, its size and CRC-32");

    auto *offline = app.add_subcommand("offline", "Offline programming by the writer");
    offline->require_subcommand(1);
    auto *start = offline->add_subcommand("start", "Start offline programming");
    // A subcommand's own options are looked up before its parent's, so this flag hides the global
    // --wait SECONDS once the command has been named. "kvat --wait 5 offline start --wait" uses
    // both: 5 seconds for the port to appear, then waiting for the programming to end.
    start->add_flag("--wait", a.wait, "Wait until done or failed, showing the writer's counters");
    start->add_option("--timeout", a.timeout, "With --wait: give up after SECONDS (default 600)");
    offline->add_subcommand("status", "Query offline programming once");

    auto *broadcast = app.add_subcommand("broadcast", "Send a broadcast");
    broadcast->add_option("TEXT", a.text, "The bytes to send");
    broadcast->add_option("--file", a.file, "Send the bytes of FILE instead")->check(not_empty());
    broadcast->add_option("--byte", a.byte_param, "The 8-bit parameter");
    broadcast->add_option("--word", a.word_param, "The 32-bit parameter");
    broadcast->add_option("--reply-timeout", a.reply_timeout,
                          "Wait up to MS for an answer record and show it");

    auto *firmware = app.add_subcommand("firmware", "The writer's factory firmware");
    firmware->require_subcommand(1);
    firmware->add_subcommand("run", "Start the factory firmware");

    auto *job = app.add_subcommand("job", "Production recipes");
    job->require_subcommand(1);
    job->add_subcommand("check", "Check RECIPE and its files without a port and show the plan")
        ->add_option("RECIPE", a.file, "The recipe, a TOML file")
        ->required();
    // The options that shape a recipe run are bound to the GlobalOptions and not to the
    // CommandArgs, since run_job_command reads them from there.
    auto *run = job->add_subcommand(
        "run", "Check RECIPE, then run its steps on a board on each chosen writer");
    run->add_option("RECIPE", a.file, "The recipe, a TOML file")->required();
    run->add_flag("--cycle", g.cycle,
                  "Board after board: each writer waits for a board, runs the recipe, shows pass "
                  "or fail and waits for the board to be removed, until Ctrl-C; then the counts "
                  "and the yield");
    // Kept so that --no-db can exclude it: naming a database and asking for none contradict each
    // other.
    auto *db =
        run->add_option("--db", g.job_db,
                        std::string("Record every board in this traceability database (see kvat "
                                    "log), a file or a line's postgresql://... URI; default: ") +
                            k_default_db)
            ->check(not_empty());
    run->add_flag("--no-db", g.no_db,
                  "Record nothing; a recipe with a serial step is refused, as its numbers come "
                  "from the database")
        ->excludes(db);
    // An empty address is how run_job_command recognises that no server is wanted, so an empty
    // value given by the user must not get through as if it were an address. The same holds for
    // the other strings of this group.
    run->add_option("--serve", g.serve.address,
                    "With --cycle: serve the station's live status page, API and metrics on "
                    "[ADDR:]PORT (loopback unless ADDR is given; port 0 takes a free one)")
        ->check(not_empty());
    run->add_option("--serve-token-file", g.serve.token_file,
                    "Take pause, resume and stop through the server with the token in FILE "
                    "(readable by its owner alone), else from KVAT_SERVE_TOKEN; without either "
                    "the server is read-only")
        ->check(not_empty());
    run->add_option("--serve-cert", g.serve.cert_file,
                    "With --serve-key: serve HTTPS with this certificate (PEM, its chain after it)")
        ->check(not_empty());
    run->add_option("--serve-key", g.serve.key_file,
                    "The certificate's private key (PEM, readable by its owner alone)")
        ->check(not_empty());
    run->add_option("--shifts", g.serve.shifts,
                    "The times HH:MM,... at which shifts begin, for the shift's yield "
                    "(default 06:00,14:00,22:00)")
        ->check(not_empty());

    app.add_subcommand("demo", "The fixed benchmark sequence of kvat-demo on the chosen port");
}

// Builds the name that run_checked dispatches on, from the outermost command inwards: "job" and
// then "run" give "job run". With no command chosen the name is empty.
std::string command_path(const CLI::App &app) {
    std::string path;
    const CLI::App *level = &app;
    for (;;) {
        // Called without a filter, CLI11 returns the subcommands met on the command line, not
        // those declared. require_subcommand(1) allows one per level, so the first is the choice.
        const std::vector<CLI::App *> &chosen = level->get_subcommands();
        if (chosen.empty()) {
            return path;
        }
        level = chosen.front();
        path += (path.empty() ? "" : " ") + level->get_name();
    }
}

// The record appended to the command's own input or output would corrupt one or the other.
void check_record_file(const std::string &record, const CommandArgs &args) {
    // Pairs of pointers, so the two names are not copied; the word beside each goes into the
    // message.
    for (const auto &[file, role] : {std::pair{&args.file, "input"}, {&args.output, "output"}}) {
        // An empty name means the command was given no such file, so there is nothing to compare.
        if (!file->empty() && same_file(record, *file)) {
            throw usage_error("--record " + record + ": is also the command's " + role + " file " +
                              *file);
        }
    }
}

// Carries out one parsed command. The methods below run_reported throw to refuse and otherwise
// return an exit code; run_reported turns each exception into a message and a code, so run itself
// deals in codes.
class Runner {
public:
    Runner(const GlobalOptions &g, FILE *out, FILE *err)
        : g_(g), console_(out, err, g.json,
                          g.quiet     ? Verbosity::Quiet
                          : g.verbose ? Verbosity::Verbose
                                      : Verbosity::Normal) {}

    int run(const CommandArgs &args) {
        // An interruption reported inside already has its own exit code, and the test below leaves
        // that one alone, so it is not reported a second time.
        const int exit_code = run_reported(args);
        // Once stopped, results that a reader who stopped reading never took were dropped, so
        // that the writers' rates could be put back: the command did not end as it shows.
        if (console_.lost_output() && exit_code != kExitInterrupted) {
            return report(interruption());
        }
        return exit_code;
    }

    // Shows an error and hands back its exit code, so a caller can write "return report(e)". In
    // JSON mode the document comes in addition to the error line, not in its place.
    int report(const CommandError &e) {
        if (console_.json()) {
            console_.document(error_document(e));
        }
        console_.error_line(std::string("kvat: error: ") + e.what());
        return e.exit_code();
    }

private:
    // The order of the handlers matters: std::bad_alloc derives from std::exception, so the
    // general handler has to stay last or it would take the cases meant for those above it.
    int run_reported(const CommandArgs &args) {
        try {
            return run_checked(args);
        } catch (const CommandError &e) {
            return report(e);
        } catch (const InputError &e) {
            // A file that blocked (a FIFO nobody writes) gives up when told to stop.
            if (interrupt_flag().load()) {
                return report(interruption());
            }
            return report(CommandError(kExitUsage, "input_error", e.what()));
        } catch (const std::bad_alloc &) {
            // Failures of kvat itself share the exit code of a writer's refusal; a JSON reader can
            // tell them apart by the names "out_of_memory" and "error".
            return report(CommandError(kExitRefused, "out_of_memory", "out of memory"));
        } catch (const std::exception &e) {
            return report(CommandError(kExitRefused, "error", e.what()));
        }
    }

    // Dispatches by the command's name. The listing, the log commands and the recipe check return
    // before a port is chosen. For the others the arguments are prepared first, then the record
    // file, and the port comes last, so a usage error found in the earlier steps ends the run
    // before a writer is addressed.
    int run_checked(const CommandArgs &args) {
        if (g_.wait && !port_wait_supported()) {
            throw usage_error("--wait is not supported on this platform");
        }
        // Has to be a named object declared ahead of the first listing: it then lives until this
        // method returns and spans each branch below, recipe runs included. An unnamed temporary
        // would be gone at the semicolon.
        const SimulatedPortsListed simulated(g_.sim_ports);
        if (args.command == "ports") {
            const auto ports = serial::available_ports();
            console_.text(ports_text(ports));
            if (console_.json()) {
                console_.document(ports_document(ports));
            }
            return kExitOk;
        }
        // The added space lets one test take a bare "log" as well as "log" with a subcommand,
        // while a command such as "logs" would not match: "logs " does not start with "log ".
        if ((args.command + " ").starts_with("log ")) {
            return run_log_command(args.command, g_.log, console_);
        }
        if (args.command == "job check") {
            return run_job_check(args.file, console_);
        }
        if (args.command == "job run") {
            return run_job_command(args);
        }
        if (args.command == "demo" && g_.json) {
            throw usage_error("demo prints the benchmark's own lines; --json does not apply");
        }
        const Job job = prepare_job(args);
        std::unique_ptr<RecordLog> record;
        if (!g_.record.empty()) {
            // Looked at before the log object is created, so a clash with the command's own file
            // is refused first.
            check_record_file(g_.record, args);
            record = std::make_unique<RecordLog>(g_.record);
        }
        // Never empty after this, which the call of front() further down relies on.
        const std::vector<std::string> port_args =
            g_.ports.empty() ? std::vector<std::string>{"auto"} : g_.ports;
        if (selects_many(port_args)) {
            return run_several(port_args, job, record.get());
        }
        // Reached with a choice of one port, where there is no set of writers coming and going to
        // loop over.
        if (g_.loop) {
            throw usage_error("--loop needs --port all or a filter (usb:..., sn:...)");
        }
        Reporter reporter(console_, "");
        const std::string port = resolve_port(port_args.front(), wait_limit(), reporter);
        // The demo drives the session itself and yields a plain exit code, so it does not pass
        // through run_on_port and has no PortResult to show.
        if (args.command == "demo") {
            Session session(port, settings(), reporter);
            return run_demo(session);
        }
        PortResult result = run_on_port(port, job, settings(), reporter, "");
        if (record) {
            // Comes before the error is looked at, so failed runs are recorded too, and before the
            // exit code is read, because a line that could not be stored changes it in the result.
            record->append(result, job, reporter);
        }
        // A lost record line raises the exit code; the command's own result is still shown.
        if (result.error) {
            // The higher code wins. With the codes listed in the footer, a refusal (1) whose
            // record line was lost (6) ends as 6, while an interruption (130) stays 130.
            return std::max(report(*result.error), result.exit_code);
        }
        if (console_.json()) {
            console_.document(result.doc);
        }
        return result.exit_code;
    }

    // Runs the command on a set of ports, either in a loop as writers appear or once on those
    // selected now. Refusals are thrown before run_many starts; after it, the results are merged
    // into one exit code and one document or table.
    int run_several(const std::vector<std::string> &port_args, const Job &job, RecordLog *record) {
        if (job.args.command == "demo") {
            throw usage_error("demo runs on one port");
        }
        const std::string &output = job.args.output;
        if (g_.loop) {
            if (!output.empty()) {
                throw usage_error("--output " + output +
                                  ": every writer of --loop would replace the one before");
            }
            return run_loop(port_args, job, settings(), console_, record);
        }
        const PortSelection selection = wait_for_selection(port_args);
        if (selection.ports.empty()) {
            throw CommandError(kExitPort, "no_port", "no serial port matches --port");
        }
        // An sn: filter runs the command on its one writer only.
        if (!output.empty() && selection.ports.size() > 1 && selection.serial_filter.empty()) {
            // The port count alone does not decide: with an sn: filter several ports may have to
            // be tried to find the writer, yet one of them does the read, so a single file is
            // enough.
            throw usage_error("--output " + output + ": one file cannot hold the reads of " +
                              std::to_string(selection.ports.size()) +
                              " ports; read one port at a time");
        }
        const std::vector<PortResult> results =
            run_many(selection.ports, job, settings(), console_, selection.serial_filter, record);
        // The numerically highest code stands for the whole run: results of 0, 4 and 3 give 4.
        int worst = kExitOk;
        Document rows = Document::array();
        std::vector<PortResult> shown;
        for (const PortResult &result : results) {
            // A port that was left alone adds neither a row nor a code, so it cannot spoil the
            // outcome of the writer that was meant.
            if (result.skipped) {
                continue;
            }
            worst = std::max(worst, result.exit_code);
            rows.push_back(port_row(result));
            shown.push_back(result);
        }
        // Every writer was left alone: the error is the command's one document.
        if (shown.empty() && !selection.serial_filter.empty()) {
            // Without this, a serial number found nowhere would leave the worst code at success
            // and print an empty table.
            throw CommandError(kExitPort, "no_port",
                               "no writer with serial number " + selection.serial_filter);
        }
        if (console_.json()) {
            console_.document({{"ports", rows}});
        } else {
            for (const PortResult &result : shown) {
                if (result.error) {
                    console_.error_line(result.port + ": error: " + result.error->what());
                }
            }
            console_.text(summary_table(shown));
        }
        return worst;
    }

    // Checks how the options combine, then describes the run in a JobRunOptions. The choice of
    // ports is passed as a function, so that the job code can ask for it when it needs it, and a
    // cycle can ask again.
    int run_job_command(const CommandArgs &args) {
        if (g_.loop) {
            throw usage_error("job run: --loop runs single commands; a recipe takes --cycle");
        }
        if (!g_.record.empty()) {
            throw usage_error("job run: --record logs single commands, not recipe runs");
        }
        const bool serve = !g_.serve.address.empty();
        if (serve && !g_.cycle) {
            throw usage_error("job run: --serve shows a running cycle; add --cycle");
        }
        // Each of these strings is empty unless its option was given. Without a server they would
        // have no effect, so they are refused instead of being ignored.
        if (!serve && (!g_.serve.token_file.empty() || !g_.serve.shifts.empty() ||
                       !g_.serve.cert_file.empty() || !g_.serve.key_file.empty())) {
            throw usage_error(
                "job run: --serve-token-file, --serve-cert, --serve-key and --shifts go with "
                "--serve");
        }
        JobRunOptions options;
        options.recipe = args.file;
        options.cycle = g_.cycle;
        options.settings = settings();
        // With --no-db both fields keep the values that JobRunOptions gives them. Otherwise
        // db_default records whether the location is the built-in one or the user's.
        if (!g_.no_db) {
            options.db_default = g_.job_db.empty();
            options.db = options.db_default ? default_db_location() : g_.job_db;
        }
        const std::vector<std::string> port_args =
            g_.ports.empty() ? std::vector<std::string>{"auto"} : g_.ports;
        if (selects_many(port_args)) {
            // Just the serial number filter is wanted here, and it comes from the arguments, so an
            // empty port list is passed in place of a real listing.
            options.serial_filter = select_ports(port_args, {}).serial_filter;
            if (g_.cycle) {
                // Lists the ports afresh on each call, so adapters plugged in during the cycle are
                // found. An empty answer is returned as it is, since a later call may find more.
                // port_args is captured by copy, which keeps the function independent of this
                // method's locals.
                options.ports = [port_args] {
                    return select_ports(port_args, serial::available_ports()).ports;
                };
            } else {
                // A single run has no later round, so here --wait applies and a selection that is
                // still empty is an error. Capturing this is sound because the job runs inside
                // this call, while the Runner exists.
                options.ports = [this, port_args] {
                    const PortSelection selection = wait_for_selection(port_args);
                    if (selection.ports.empty()) {
                        throw CommandError(kExitPort, "no_port", "no serial port matches --port");
                    }
                    return selection.ports;
                };
            }
        } else {
            options.ports = [this, port_args] {
                Reporter reporter(console_, "");
                return std::vector<std::string>{
                    resolve_port(port_args.front(), wait_limit(), reporter)};
            };
            if (g_.cycle) {
                // Resolves the port now, once, and replaces the function by one that repeats the
                // answer. The call on the right finishes before the assignment, so the old
                // function is still there to be called. "auto" is thus settled before the cycle
                // starts, and a second adapter plugged in later cannot change or confuse the
                // choice.
                options.ports = [ports = options.ports()] { return ports; };
            }
        }
        return serve ? run_job_served(options, g_.serve, console_) : run_job(options, console_);
    }

    // Seconds to whole milliseconds, with the fraction cut off: 1.5 gives 1500 and 0.0015 gives 1.
    // The range check on the option keeps the product at 604800000 or less. No value means that
    // --wait was not given.
    std::optional<std::chrono::milliseconds> wait_limit() const {
        if (!g_.wait) {
            return std::nullopt;
        }
        return std::chrono::milliseconds(static_cast<int64_t>(*g_.wait * 1000));
    }

    // With --wait, an empty selection waits for the listing to give a port.
    PortSelection wait_for_selection(const std::vector<std::string> &port_args) {
        PortSelection selection = select_ports(port_args, serial::available_ports());
        if (selection.ports.empty() && g_.wait) {
            Reporter reporter(console_, "");
            // The function both tests and stores: each call lists the ports again and overwrites
            // selection, so what is returned below comes from the latest listing. The limit can be
            // dereferenced because g_.wait was tested just above.
            wait_for_listed_port(*wait_limit(), reporter, [&] {
                selection = select_ports(port_args, serial::available_ports());
                return !selection.ports.empty();
            });
        }
        return selection;
    }

    LinkSettings settings() const {
        LinkSettings s;
        s.baud = g_.baud;
        s.connect_baud = g_.connect_baud;
        s.retries = g_.retries;
        // The option is phrased as a negative and the setting as a positive, hence the negation.
        s.restore = !g_.no_restore;
        s.trace = g_.trace;
        return s;
    }

    // Runs the benchmark on a session opened here and derives the exit code from how it ended. Its
    // lines go out through log_printf and not the Console, which is why run_checked refuses --json
    // for it.
    int run_demo(Session &session) {
        session.open_raw();
        at_context *ctx = session.ctx();
        log_printf("%s>>>benchmark...\r\n", log_tags[LOG_INFO]);
        const bool passed = run_benchmark(ctx, false, demo_write, nullptr);
        if (passed) {
            log_printf("%s>>>All passed...\r\n", log_tags[LOG_DEBUG]);
        } else {
            log_printf("%s%s benchmark failed...\r\n", log_tags[LOG_ERROR], session.port().c_str());
        }
        // The engine's error and the state of the link are read before the link is closed, so that
        // they describe the benchmark and not the closing.
        const uint32_t error = at_last_error(ctx);
        const bool unplugged = session.link().failed();
        session.link().close();
        if (passed) {
            return kExitOk;
        }
        // Tested ahead of the engine's error: when the link itself failed, that is the cause to
        // report, and the engine's code would be a consequence of it.
        if (unplugged) {
            return kExitPort;
        }
        // The error object is built for its exit code alone; the failure line has been printed
        // already.
        return engine_error("benchmark", error).exit_code();
    }

    // A reference, not a copy: run_parsed keeps the options on its stack until run returns.
    const GlobalOptions &g_;
    Console console_;
};

// Reads the raw arguments, because after a failed parse the json field may not have been set yet.
// It looks for a word that is exactly "--json" and starts at 1 to pass over the program's name.
bool asks_for_json(int argc, const char *const *argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) {
            return true;
        }
    }
    return false;
}

// A result that never reached standard output (a full disk, a closed descriptor) is no success:
// a script would take the missing output for the command's.
int checked_output(FILE *out, FILE *err, int exit_code) {
    // Buffered output may meet a full disk only now, so the flush is part of the check. errno is
    // saved at once, before another library call can change it.
    const bool flushed = std::fflush(out) == 0;
    const int error = errno;
    // A good flush is not enough: an earlier write may have failed and left the stream's error
    // flag set. In that case errno no longer belongs to the failure, so the message below leaves
    // the reason out.
    if (flushed && std::ferror(out) == 0) {
        return exit_code;
    }
    std::fprintf(err, "kvat: error: cannot write standard output%s%s\n", flushed ? "" : ": ",
                 flushed ? "" : std::strerror(error));
    std::fflush(err);
    // A success becomes a failure, but a code that already tells of one is kept: 0 turns into the
    // usage code, while a verify difference still ends as its own.
    return exit_code == kExitOk ? kExitUsage : exit_code;
}

} // namespace

// What CLI11 left unparsed where a command was required, said as the user's mistake: its own
// message ("A subcommand is required") would not name the word.
std::string unparsed_word(const CLI::App &app) {
    // Goes down to the deepest command that was recognised; whether that one still needed a
    // subcommand decides if a leftover word can be blamed.
    const CLI::App *level = &app;
    while (!level->get_subcommands().empty()) {
        level = level->get_subcommands().front();
    }
    // Handed up to a parent, which takes options after the command.
    const std::vector<std::string> rest = app.remaining(true);
    // An empty answer tells run_parsed to use CLI11's own message: either the command was complete
    // and something else is wrong, or no word is left to name.
    if (level->get_require_subcommand_min() == 0 || rest.empty()) {
        return {};
    }
    const std::string &word = rest.front();
    // "kvat job chek" stops at job, which requires a subcommand, with "chek" left over, and gives:
    // unknown command 'chek'.
    return (word.starts_with("-") ? "unknown option '" : "unknown command '") + word + "'";
}

namespace {

// Sets up the parser, runs it and passes the filled structures to a Runner. The bindings are
// references to g and args, so both have to stay alive through the parse and the run.
int run_parsed(int argc, const char *const *argv, FILE *out, FILE *err) {
    CLI::App app("Drive a Kelvrano writer over a serial link", "kvat");
    app.footer(k_footer);
    app.set_version_flag("--version",
                         std::string("kvat ") + KVAT_VERSION + " (git " + KVAT_REVISION + ")");
    app.require_subcommand(1);
    // Global options after the command too (`kvat ports --json`): the subcommands, which inherit
    // this, hand what they do not know to their parent.
    app.fallthrough();
    GlobalOptions g;
    CommandArgs args;
    add_global_options(app, g);
    add_commands(app, args, g);
    add_log_command(app, g.log);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        std::string message = unparsed_word(app);
        if (message.empty()) {
            // CLI11 prints to C++ streams, so its text is collected here and then written to the
            // FILE streams the caller passed in.
            std::ostringstream text;
            std::ostringstream errors;
            // Help and version requests reach this handler as well, because CLI11 throws for them
            // too; exit() returns 0 for those and puts their text in the first stream.
            if (app.exit(e, text, errors) == 0) {
                std::fputs(text.str().c_str(), out);
                return kExitOk;
            }
            std::fputs(errors.str().c_str(), err);
            message = e.what();
        } else {
            std::fprintf(err, "%s\nRun with --help for more information.\n", message.c_str());
        }
        if (asks_for_json(argc, argv)) {
            // No Runner exists yet, so a Console for this one document is made on the spot, with
            // JSON forced on since g.json cannot be relied on here. The readable message has gone
            // to err already.
            Console(out, err, true, Verbosity::Quiet)
                .document(error_document(usage_error(message)));
        }
        return kExitUsage;
    }
    args.command = command_path(app);
    return Runner(g, out, err).run(args);
}

} // namespace

// The argument is evaluated first, so the command has finished and its Runner is gone by the time
// the output is checked. Both streams stay open and remain the caller's.
int run_kvat(int argc, const char *const *argv, FILE *out, FILE *err) {
    return checked_output(out, err, run_parsed(argc, argv, out, err));
}

} // namespace kvat
