// kvat-tool-bench: kvat's commands, run in-process through kvat::tool and the real serial kit over
// pseudo-terminals against simulated writers (on threads of this process), timed against the
// physical limit of the link.
//
// Paced runs: the simulated writer starts at 9600 baud, switches its UART to every rate it
// acknowledges and moves every byte at the UART speed of the rate it is at (10 bits a byte, 8N1).
// Requests and replies strictly alternate, so the wire time of a command is the sum over every
// frame of its bytes x 10 / the rate it went at, the connect at 9600 included. The frames and the
// rates come from the simulator's trace.
//
// Unpaced runs: every round trip (from the engine's reset before the request until its waiting
// thread saw the reply) against a bare ping-pong of the same request frames on the same kind of
// simulator, by plain blocking writes and reads, with no engine, tool or serial kit in between.
//
// Prints one markdown table; exits 1 when a command did not succeed.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app.hpp"
#include "at_engine.h"
#include "ping_pong.hpp"
#include "serial_port.hpp"
#include "writer_sim.hpp"

extern "C" {
void __real_at_clear_event(at_context *ctx);
int32_t __real_at_get_event(const at_context *ctx);
bool __real_at_input(at_context *ctx, const void *data, uint32_t count);
void __wrap_at_clear_event(at_context *ctx);
int32_t __wrap_at_get_event(const at_context *ctx);
bool __wrap_at_input(at_context *ctx, const void *data, uint32_t count);
}

namespace {

using bench::now_ns;
using bench::Row;
using bench::Stats;
using bench::stats;
using bench::thread_cpu_ns;

constexpr double k_limit_paced = 1.05;
constexpr double k_limit_unpaced = 1.5;
constexpr double k_limit_writers = 1.10;
constexpr size_t k_writers = 8;
// Runs of each paced measurement: a VM's scheduler now and then holds a thread for milliseconds,
// and the median run is the one that such a burst did not decide.
constexpr size_t k_runs = 3;
constexpr uint32_t k_image_size = 64 * 1024;
constexpr uint32_t k_connect_baud = 9600;
// The tool's own pauses while the link is idle: after each open (a device's chatter at open is
// no reply) and before each target status poll.
constexpr double k_open_settle_ns = 50e6;
constexpr double k_status_pause_ns = 50e6;

// One transaction as the driving thread saw it.
struct Trip {
    std::vector<uint8_t> request;
    int64_t start_ns = 0;
    int64_t start_cpu_ns = 0;
    int64_t seen_ns = 0;
    int64_t seen_cpu_ns = 0;
    int64_t arrived_ns = 0; // the batch that completed the reply reached the engine
    uint32_t reply_length = 0;
    bool seen = false;
};

// What the wraps record for one engine context. trips is the driving thread's; the monitor
// thread records arrivals by trip number, read once the command is over.
struct LinkLog {
    static constexpr size_t k_capacity = 8192;

    std::thread::id driver;
    std::vector<Trip> trips;
    std::atomic<uint64_t> in_flight{0}; // 1-based number of the trip being waited for
    uint64_t arrived_last = 0;          // the monitor's own
    std::unique_ptr<std::atomic<int64_t>[]> arrivals { new std::atomic<int64_t>[k_capacity] {} };
    std::atomic<int64_t> monitor_cpu_ns{0};

    void settle() {
        for (size_t i = 0; i < trips.size() && i < k_capacity; ++i) {
            trips[i].arrived_ns = arrivals[i].load();
        }
    }
};

std::atomic<bool> recording{false};
std::mutex registry_mutex;
std::unordered_map<const at_context *, std::unique_ptr<LinkLog>> registry;

LinkLog &log_of(const at_context *ctx) {
    const std::lock_guard lock(registry_mutex);
    std::unique_ptr<LinkLog> &entry = registry[ctx];
    if (!entry) {
        entry = std::make_unique<LinkLog>();
        entry->trips.reserve(1024);
    }
    return *entry;
}

// Every context's trips since the last call, which ends the recording.
std::vector<std::unique_ptr<LinkLog>> take_logs() {
    recording = false;
    const std::lock_guard lock(registry_mutex);
    std::vector<std::unique_ptr<LinkLog>> logs;
    for (auto &[ctx, log] : registry) {
        log->settle();
        logs.push_back(std::move(log));
    }
    registry.clear();
    return logs;
}

} // namespace

// The engine's reset right before it writes a request: the request frame is built.
extern "C" void __wrap_at_clear_event(at_context *ctx) {
    if (recording.load(std::memory_order_relaxed)) {
        LinkLog &log = log_of(ctx);
        log.driver = std::this_thread::get_id();
        Trip t;
        const auto *bytes = reinterpret_cast<const uint8_t *>(&ctx->tx_frame);
        t.request.assign(bytes, bytes + ctx->tx_frame.length);
        t.start_cpu_ns = thread_cpu_ns();
        t.start_ns = now_ns();
        log.trips.push_back(std::move(t));
        log.in_flight.store(log.trips.size(), std::memory_order_release);
    }
    __real_at_clear_event(ctx);
}

// The engine, and the link's wait, look at the event word; the last look that finds a frame is
// when the waiting thread saw the reply.
extern "C" int32_t __wrap_at_get_event(const at_context *ctx) {
    const int32_t event = __real_at_get_event(ctx);
    if (event == AT_EVENT_FRAME && recording.load(std::memory_order_relaxed)) {
        LinkLog &log = log_of(ctx);
        if (log.driver == std::this_thread::get_id() && !log.trips.empty()) {
            Trip &t = log.trips.back();
            t.seen_ns = now_ns();
            t.seen_cpu_ns = thread_cpu_ns();
            t.seen = true;
            t.reply_length = ctx->rx_frame.length;
        }
    }
    return event;
}

// On the monitor thread, with every batch of received bytes.
extern "C" bool __wrap_at_input(at_context *ctx, const void *data, uint32_t count) {
    if (!recording.load(std::memory_order_relaxed)) {
        return __real_at_input(ctx, data, count);
    }
    const int64_t arrived = now_ns();
    LinkLog &log = log_of(ctx);
    // Taken first: the waiting thread may see the reply and start the next request before
    // at_input returns.
    const uint64_t number = log.in_flight.load(std::memory_order_acquire);
    const bool result = __real_at_input(ctx, data, count);
    const bool completed = __real_at_get_event(ctx) == AT_EVENT_FRAME ||
                           log.in_flight.load(std::memory_order_acquire) != number;
    // A frame accepted again because more bytes came behind it keeps its first time.
    if (completed && log.arrived_last != number && number - 1 < LinkLog::k_capacity) {
        log.arrived_last = number;
        log.arrivals[number - 1].store(arrived);
    }
    log.monitor_cpu_ns.store(thread_cpu_ns(), std::memory_order_relaxed);
    return result;
}

namespace {

// The frames of a paced run and the rates they went at, from the simulator's trace (on its
// thread; read after it stopped).
struct Wire {
    uint32_t rate = k_connect_baud;
    uint64_t to_writer = 0;
    uint64_t from_writer = 0;
    double ns = 0;
    uint32_t status_polls = 0;
    std::vector<uint32_t> rates{k_connect_baud};
    std::string host_fault;

    void line(const std::string &text) {
        static const std::string uart = "uart now at ";
        if (text.compare(0, uart.size(), uart) == 0) {
            rate = static_cast<uint32_t>(std::stoul(text.substr(uart.size())));
            if (std::find(rates.begin(), rates.end(), rate) == rates.end()) {
                rates.push_back(rate);
            }
            return;
        }
        const bool rx = text.compare(0, 3, "rx ") == 0;
        if (!rx && text.compare(0, 3, "tx ") != 0) {
            return;
        }
        const size_t at = text.find("length=");
        if (at == std::string::npos) {
            return;
        }
        const uint64_t bytes = std::stoull(text.substr(at + 7));
        (rx ? to_writer : from_writer) += bytes;
        ns += static_cast<double>(bytes) * 10.0 * 1e9 / rate;
        if (rx && std::stoul(text.substr(3)) == AT_CMD_TARGET_STATUS) {
            ++status_polls;
        }
    }
};

// One simulated writer on its pty, paced from 9600 baud and following the switch, or unpaced.
class Writer {
public:
    explicit Writer(bool paced) : paced_(paced) {
        sim::Options options;
        options.request_log_limit = 0;
        if (paced) {
            options.follow_baud = true;
            options.exact_pacing = true;
            options.start_baud = k_connect_baud;
            options.add_fault("pace=" + std::to_string(k_connect_baud));
            options.trace = [this](const std::string &line) { wire_.line(line); };
            options.warn = [this](const std::string &message) { wire_.host_fault = message; };
        }
        sim_ = std::make_unique<sim::WriterSim>(options);
        sim_->start();
    }
    const std::string &path() const { return sim_->slave_path(); }
    // Stops the simulator; its counts are final then.
    const Wire &stop() {
        sim_->stop();
        if (paced_ && (wire_.to_writer != sim_->bytes_received() ||
                       wire_.from_writer != sim_->bytes_sent())) {
            throw std::runtime_error("the simulator moved bytes outside frames: " +
                                     std::to_string(sim_->bytes_received()) + " B in, " +
                                     std::to_string(sim_->bytes_sent()) + " B out");
        }
        return wire_;
    }

private:
    bool paced_;
    Wire wire_;
    std::unique_ptr<sim::WriterSim> sim_;
};

// Input and output files of the commands, in a scratch folder.
class Files {
public:
    Files() {
        std::vector<char> image(k_image_size);
        uint32_t x = 0x2545F491u;
        for (char &c : image) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        std::ofstream(image_path(), std::ios::binary).write(image.data(), k_image_size);
    }

    std::string image_path() const { return (scratch_.path() / "image.bin").string(); }
    std::string output_path(size_t i) const {
        return (scratch_.path() / ("read-" + std::to_string(i) + ".bin")).string();
    }

private:
    bench::ScratchFolder scratch_{"kvat-tool-bench"};
};

struct Command {
    const char *name;
    std::vector<std::string> args; // after the global options
};

std::vector<Command> commands(const Files &files, size_t i) {
    const std::string size = std::to_string(k_image_size);
    return {
        {"read 64 KiB", {"read", "0x08000000", size, "-o", files.output_path(i)}},
        {"write --no-verify 64 KiB",
         {"write", files.image_path(), "--address", "0x08000000", "--no-verify"}},
        {"project load of 64 KiB", {"project", "load", files.image_path()}},
    };
}

// Runs kvat on the ports (several at once when more than one) with the work rate and the
// command; its exit code. Its output goes to /dev/null, through its own streams.
int run_kvat(const std::vector<std::string> &ports, uint32_t baud, const Command &command) {
    std::vector<std::string> args{"kvat", "-b", std::to_string(baud)};
    for (const std::string &port : ports) {
        args.insert(args.end(), {"-p", port});
    }
    args.insert(args.end(), command.args.begin(), command.args.end());
    std::vector<const char *> argv;
    for (const std::string &a : args) {
        argv.push_back(a.c_str());
    }
    FILE *out = std::fopen("/dev/null", "w");
    FILE *err = std::fopen("/dev/null", "w");
    if (out == nullptr || err == nullptr) {
        throw std::runtime_error("cannot open /dev/null");
    }
    const int code = kvat::run_kvat(static_cast<int>(argv.size()), argv.data(), out, err);
    std::fclose(out);
    std::fclose(err);
    return code;
}

struct Run {
    int64_t start_ns = 0;
    int exit_code = 0;
    int64_t total_ns = 0;
    Wire wire;
    std::vector<Trip> trips;
    int64_t monitor_cpu_ns = 0;
};

// Collects one link's trips and monitor time into the run.
void add_log(Run &r, LinkLog &log) {
    r.trips.insert(r.trips.end(), log.trips.begin(), log.trips.end());
    r.monitor_cpu_ns += log.monitor_cpu_ns.load();
}

Run run_command(const Command &command, uint32_t baud, bool paced) {
    Writer writer(paced);
    Run r;
    recording = true;
    const int64_t start = now_ns();
    r.start_ns = start;
    r.exit_code = run_kvat({writer.path()}, baud, command);
    r.total_ns = now_ns() - start;
    for (auto &log : take_logs()) {
        add_log(r, *log);
    }
    r.wire = writer.stop();
    return r;
}

// Writers at once, served by one kvat with a --port for each.
Run run_writers(const Command &command, uint32_t baud, size_t count) {
    std::vector<std::unique_ptr<Writer>> writers;
    std::vector<std::string> ports;
    std::vector<serial::SerialPortInfo> listed;
    for (size_t i = 0; i < count; ++i) {
        writers.push_back(std::make_unique<Writer>(true));
        ports.push_back(writers.back()->path());
        listed.push_back({ports.back(), "simulated writer"});
    }
    // kvat lists the machine's ports when given several; the list is the writers alone.
    serial::set_port_lister([listed] { return listed; });
    Run r;
    recording = true;
    const int64_t start = now_ns();
    r.exit_code = run_kvat(ports, baud, command);
    r.total_ns = now_ns() - start;
    serial::set_port_lister({});
    for (auto &log : take_logs()) {
        add_log(r, *log);
    }
    for (size_t i = 0; i < count; ++i) {
        const Wire &wire = writers[i]->stop();
        if (i == 0) {
            r.wire = wire;
        }
        if (!wire.host_fault.empty()) {
            r.wire.host_fault = wire.host_fault;
        }
    }
    return r;
}

std::string format(const char *fmt, double a, double b = 0, double c = 0, double d = 0) {
    char text[200];
    std::snprintf(text, sizeof text, fmt, a, b, c, d);
    return text;
}

std::string met(bool ok, const char *target, double limit) {
    return format(target, limit) + (ok ? ": met" : ": **not met**");
}

double designed_wait_ns(const Run &r) {
    return k_open_settle_ns + k_status_pause_ns * r.wire.status_polls;
}

// How long the waiting thread took to see a reply after the batch that completed it reached
// the engine.
Stats seen_after_arrival(const Run &r) {
    std::vector<double> v;
    for (const Trip &t : r.trips) {
        if (t.seen && t.arrived_ns != 0) {
            v.push_back(static_cast<double>(t.seen_ns - t.arrived_ns));
        }
    }
    return stats(v);
}

std::string rates_text(const Wire &w) {
    std::string text;
    for (uint32_t rate : w.rates) {
        text += (text.empty() ? "" : " → ") + std::to_string(rate);
    }
    return text;
}

std::vector<bench::Exchange> exchanges(const Run &r) {
    std::vector<bench::Exchange> v;
    for (const Trip &t : r.trips) {
        if (t.seen) {
            v.push_back({t.request, t.reply_length});
        }
    }
    return v;
}

uint32_t request_code(const Trip &t) {
    uint32_t code = 0;
    std::memcpy(&code, t.request.data() + 8, sizeof code);
    return code;
}

// The round trips at the work rate (from the one after the switch to the end) against their wire
// time, for kvat and for a bare ping-pong of the same frames at that pace: the difference is
// kvat's, what the bare one adds is the simulator's and the pty's.
std::string work_rate_trips(const Run &r, uint32_t baud) {
    const auto is_switch = [](const Trip &t) { return request_code(t) == AT_CMD_SET_BAUDRATE; };
    const auto first = std::find_if(r.trips.begin(), r.trips.end(), is_switch);
    if (first == r.trips.end()) {
        return "";
    }
    Run work;
    work.trips.assign(first + 1, r.trips.end());
    double wire = 0;
    double trips = 0;
    for (const Trip &t : work.trips) {
        wire += static_cast<double>(t.request.size() + t.reply_length) * 10.0 * 1e9 / baud;
        trips += static_cast<double>(t.seen_ns - t.start_ns);
    }
    const bench::Bare bare = bench::bare_ping_pong(exchanges(work), baud, true);
    double bare_trips = 0;
    for (double ns : bare.round_trip_ns) {
        bare_trips += ns;
    }
    return format("; its %.0f round trips at %.0f baud take %.4f × their wire time, a bare pty "
                  "ping-pong of the same frames at this pace %.4f ×",
                  static_cast<double>(work.trips.size()), baud, trips / wire, bare_trips / wire) +
           (bare.same_bytes ? "" : " (reply sizes differed!)");
}

double paced_ratio(const Run &r) {
    return static_cast<double>(r.total_ns) / (r.wire.ns + designed_wait_ns(r));
}

// Which of the values is their median (the upper one of an even count).
size_t median_index(const std::vector<double> &values) {
    std::vector<size_t> order(values.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return values[a] < values[b]; });
    return order[order.size() / 2];
}

// The ratios of the runs, in the order they ran.
std::string spread_text(const std::vector<double> &ratios) {
    std::string text;
    for (double ratio : ratios) {
        text += (text.empty() ? "" : ", ") + format("%.4f", ratio);
    }
    return text;
}

// Rows of the median run (by its ratio) of one command's runs.
void paced_rows(const Command &command, uint32_t baud, const std::vector<Run> &runs,
                std::vector<Row> &rows) {
    std::vector<double> ratios;
    for (const Run &run : runs) {
        ratios.push_back(paced_ratio(run));
    }
    const Run &r = runs[median_index(ratios)];
    const std::string name = std::string("kvat ") + command.name + " at " + std::to_string(baud);
    const double total = static_cast<double>(r.total_ns);
    const double designed = designed_wait_ns(r);
    const double ratio = paced_ratio(r);
    rows.push_back(
        {name + ": total / (wire time + designed waits) (" + std::to_string(r.wire.to_writer) +
             " B to and " + std::to_string(r.wire.from_writer) + " B from the writer at " +
             rates_text(r.wire) + " baud), the median of " + std::to_string(runs.size()) + " runs",
         format("%.3f s / (%.3f s + %.0f ms) = **%.4f**", total / 1e9, r.wire.ns / 1e9,
                designed / 1e6, ratio) +
             " (runs: " + spread_text(ratios) + ")",
         met(ratio <= k_limit_paced, "≤ %.2f", k_limit_paced)});
    const Stats seen = seen_after_arrival(r);
    const double rest = total - r.wire.ns - designed - seen.sum;
    rows.push_back({name + ": where the excess goes in the median run (" +
                        std::to_string(r.trips.size()) + " transactions)",
                    format("reply seen after its last bytes reached the engine: mean %.1f µs, "
                           "p99 %.1f µs, %.1f ms in all; the rest (tool's work, writer's "
                           "timing, kit's delivery): %.1f ms",
                           seen.mean / 1e3, seen.p99 / 1e3, seen.sum / 1e6, rest / 1e6) +
                        work_rate_trips(r, baud),
                    "—"});
}

void unpaced_rows(const std::vector<Run> &runs, std::vector<Row> &rows) {
    std::vector<double> trip;
    std::vector<double> cpu;
    std::vector<double> bare_trip;
    std::vector<double> bare_cpu;
    bool same = true;
    int64_t monitor_cpu = 0;
    for (const Run &r : runs) {
        for (const Trip &t : r.trips) {
            if (t.seen) {
                trip.push_back(static_cast<double>(t.seen_ns - t.start_ns));
                cpu.push_back(static_cast<double>(t.seen_cpu_ns - t.start_cpu_ns));
            }
        }
        monitor_cpu += r.monitor_cpu_ns;
        const bench::Bare bare = bench::bare_ping_pong(exchanges(r), 0);
        bare_trip.insert(bare_trip.end(), bare.round_trip_ns.begin(), bare.round_trip_ns.end());
        bare_cpu.insert(bare_cpu.end(), bare.cpu_with_write_ns.begin(),
                        bare.cpu_with_write_ns.end());
        same = same && bare.same_bytes;
    }
    const Stats program = stats(trip);
    const Stats plain = stats(bare_trip);
    const std::string name = "kvat unpaced, read, write --no-verify and project load of 64 KiB (" +
                             std::to_string(trip.size()) + " transactions)";
    const std::string differed = same ? "" : " (reply sizes differed!)";
    rows.push_back({name + ": round trip, mean: kvat / bare pty ping-pong" + differed,
                    format("%.1f µs / %.1f µs = **%.2f**", program.mean / 1e3, plain.mean / 1e3,
                           program.mean / plain.mean),
                    met(program.mean / plain.mean <= k_limit_unpaced, "≤ %.1f", k_limit_unpaced)});
    rows.push_back({name + ": round trip, p99: kvat / bare pty ping-pong",
                    format("%.1f µs / %.1f µs = **%.2f**", program.p99 / 1e3, plain.p99 / 1e3,
                           program.p99 / plain.p99),
                    "—"});
    const Stats program_cpu = stats(cpu);
    rows.push_back(
        {name + ": CPU per transaction: kvat's waiting thread (write and wait) / "
                "bare, and kvat's monitor thread",
         format("%.1f µs / %.1f µs, monitor %.1f µs", program_cpu.mean / 1e3,
                stats(bare_cpu).mean / 1e3,
                static_cast<double>(monitor_cpu) / static_cast<double>(trip.size()) / 1e3),
         "—"});
}

double writers_ratio(const std::pair<Run, Run> &pair) {
    return static_cast<double>(pair.second.total_ns) / static_cast<double>(pair.first.total_ns);
}

// Rows of the median pair (by its ratio) of runs of one writer alone and of all at once.
void writers_rows(const Command &command, uint32_t baud,
                  const std::vector<std::pair<Run, Run>> &pairs, std::vector<Row> &rows) {
    std::vector<double> ratios;
    for (const auto &pair : pairs) {
        ratios.push_back(writers_ratio(pair));
    }
    const size_t median = median_index(ratios);
    const Run &alone = pairs[median].first;
    const Run &together = pairs[median].second;
    const double ratio = ratios[median];
    const std::string name = std::string("kvat ") + command.name + " at " + std::to_string(baud) +
                             " on " + std::to_string(k_writers) + " writers at once";
    rows.push_back(
        {name + ": wall time / one writer's time alone, the median of " +
             std::to_string(pairs.size()) + " pairs of runs",
         format("%.3f s / %.3f s = **%.4f**", static_cast<double>(together.total_ns) / 1e9,
                static_cast<double>(alone.total_ns) / 1e9, ratio) +
             " (pairs: " + spread_text(ratios) + ")",
         met(ratio <= k_limit_writers, "≤ %.2f", k_limit_writers)});
    auto cpu_rows = [&](const Run &r, const std::string &label) {
        std::vector<double> cpu;
        for (const Trip &t : r.trips) {
            if (t.seen) {
                cpu.push_back(static_cast<double>(t.seen_cpu_ns - t.start_cpu_ns));
            }
        }
        const Stats s = stats(cpu);
        rows.push_back(
            {label +
                 ": CPU per transaction of the waiting thread (write and wait) "
                 "and of the monitor thread (" +
                 std::to_string(cpu.size()) + " transactions)",
             format("%.1f µs (p99 %.1f µs), monitor %.1f µs", s.mean / 1e3, s.p99 / 1e3,
                    static_cast<double>(r.monitor_cpu_ns) / static_cast<double>(cpu.size()) / 1e3),
             "—"});
    };
    cpu_rows(alone, "one writer alone");
    cpu_rows(together, name);
}

// Checks a finished command; false (and a line on standard error) when it failed.
bool succeeded(const Run &r, const std::string &what) {
    if (r.exit_code != 0) {
        std::fprintf(stderr, "tool: %s ended with exit code %d\n", what.c_str(), r.exit_code);
        return false;
    }
    if (!r.wire.host_fault.empty()) {
        std::fprintf(stderr, "tool: %s: %s\n", what.c_str(), r.wire.host_fault.c_str());
        return false;
    }
    return true;
}

bool paced_part(const std::vector<Command> &cmds, std::vector<Row> &rows) {
    bool all_passed = true;
    for (uint32_t baud : {115200u, 921600u}) {
        for (const Command &command : cmds) {
            const std::string what =
                std::string("kvat ") + command.name + " at " + std::to_string(baud);
            std::fprintf(stderr, "tool: %s ...\n", what.c_str());
            std::vector<Run> runs;
            bool passed = true;
            for (size_t i = 0; i < k_runs; ++i) {
                runs.push_back(run_command(command, baud, true));
                passed = succeeded(runs.back(), what) && passed;
            }
            if (passed) {
                paced_rows(command, baud, runs, rows);
            }
            all_passed = all_passed && passed;
        }
    }
    return all_passed;
}

bool unpaced_part(const std::vector<Command> &cmds, std::vector<Row> &rows) {
    std::fprintf(stderr, "tool: unpaced round trips ...\n");
    bool passed = true;
    std::vector<Run> unpaced;
    for (const Command &command : cmds) {
        unpaced.push_back(run_command(command, 115200, false));
        passed =
            succeeded(unpaced.back(), std::string("kvat ") + command.name + " unpaced") && passed;
    }
    unpaced_rows(unpaced, rows);
    return passed;
}

bool writers_part(const Command &write, std::vector<Row> &rows) {
    std::fprintf(stderr, "tool: one writer, then %zu at once ...\n", k_writers);
    std::vector<std::pair<Run, Run>> pairs;
    bool passed = true;
    for (size_t i = 0; i < k_runs; ++i) {
        Run alone = run_writers(write, 921600, 1);
        Run together = run_writers(write, 921600, k_writers);
        passed = succeeded(alone, "one writer") && succeeded(together, "eight writers") && passed;
        pairs.emplace_back(std::move(alone), std::move(together));
    }
    if (passed) {
        writers_rows(write, 921600, pairs, rows);
    }
    return passed;
}

bool is_part(const std::string &name) {
    return name == "paced" || name == "unpaced" || name == "writers";
}

} // namespace

int main(int argc, char **argv) {
    bool header = true;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rows") {
            header = false;
        } else if (arg == "--only" && i + 1 < argc && is_part(argv[i + 1])) {
            only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: kvat-tool-bench [--rows] [--only paced|unpaced|writers]\n"
                                 "  --rows  print the table's rows without its header\n"
                                 "  --only  run one part of the bench\n");
            return 2;
        }
    }
    std::vector<Row> rows;
    bool all_passed = true;
    try {
        Files files;
        const std::vector<Command> cmds = commands(files, 0);
        if (only.empty() || only == "paced") {
            all_passed = paced_part(cmds, rows) && all_passed;
        }
        if (only.empty() || only == "unpaced") {
            all_passed = unpaced_part(cmds, rows) && all_passed;
        }
        if (only.empty() || only == "writers") {
            all_passed = writers_part(cmds[1], rows) && all_passed;
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tool: %s\n", e.what());
        return 1;
    }
    bench::print_table(rows, header);
    return all_passed ? 0 : 1;
}
