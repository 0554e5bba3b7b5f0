// kvat-e2e-bench: the whole benchmark sequence, run by the host through the serial kit over a
// pseudo-terminal against the simulated writer (on a thread of this process), timed against the
// physical limit of the link.
//
// Paced runs: the simulator moves every byte at the UART speed of the baud rate (10 bits a byte,
// 8N1), in both directions. Requests and replies strictly alternate, so the link is never busy
// both ways at once and its wire time is the sum of both directions: bytes x 10 / baud.
//
// Unpaced run: the round trip of every transaction that got a reply is set against a bare
// ping-pong of the same request frames, and so the same byte counts, between the same two
// threads (this program's main thread and the simulator's thread), through a plain blocking
// read and write on the pty, without engine, host or serial kit in between.
//
// The sequence's console output goes to /dev/null while it runs. Prints one markdown table and
// exits 1 when a run did not pass the whole sequence.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "at_engine.h"
#include "ping_pong.hpp"
#include "serial_port.hpp"
#include "serial_port_app.hpp"
#include "writer_sim.hpp"

extern "C" void __real_at_port_sleep(uint32_t ms);
extern "C" void __wrap_at_port_sleep(uint32_t ms);

namespace {

using bench::Bare;
using bench::now_ns;
using bench::Stats;
using bench::stats;
using bench::thread_cpu_ns;

struct Transaction {
    uint32_t code = 0;
    std::vector<uint8_t> request;
    int64_t write_ns = 0; // the engine called the write callback
    int64_t sent_ns = 0;  // the write returned: the engine's wait starts
    int64_t end_ns = 0;   // the wait's last wake-up, after which the engine saw the reply
    int64_t sent_cpu_ns = 0;
    int64_t end_cpu_ns = 0;
    bool saw_frame = false;
    bool replied = false;
    int64_t accept_ns = 0; // the parser accepted the reply, on the monitor thread
    uint32_t reply_length = 0;
    uint32_t reply_code = 0;
};

// What the callbacks and the wrapped sleep record during one run. The log is the main thread's;
// the monitor thread hands its part over through the atomics, tagged with the transaction's
// number so that the main thread takes each record for the right transaction.
struct Recorder {
    bool active = false;
    std::vector<Transaction> log;
    int64_t fixed_sleep_ns = 0; // sleeps other than the engine's 1 ms polls

    std::atomic<uint64_t> in_flight{0}; // 1-based number of the transaction being waited for
    std::atomic<uint64_t> accepted{0};  // number whose reply the monitor recorded last
    std::atomic<int64_t> accept_ns{0};
    std::atomic<uint32_t> accept_length{0};
    std::atomic<uint32_t> accept_code{0};
    std::atomic<int64_t> monitor_cpu_ns{0};

    void reset() {
        log.clear();
        log.reserve(1024);
        fixed_sleep_ns = 0;
        in_flight = 0;
        accepted = 0;
        monitor_cpu_ns = 0;
    }

    // Takes the monitor's record of the transaction in flight. A reply the engine saw has its
    // record on the way: the parser raises the event just before it calls the event callback.
    void finish() {
        if (log.empty()) {
            return;
        }
        Transaction &t = log.back();
        const uint64_t number = log.size();
        while (t.saw_frame && accepted.load(std::memory_order_acquire) != number) {
            std::this_thread::yield();
        }
        if (accepted.load(std::memory_order_acquire) == number) {
            t.replied = true;
            t.accept_ns = accept_ns.load(std::memory_order_relaxed);
            t.reply_length = accept_length.load(std::memory_order_relaxed);
            t.reply_code = accept_code.load(std::memory_order_relaxed);
        }
    }

    void begin(const at_frame *frame) {
        finish();
        Transaction t;
        t.code = frame->code;
        const auto *bytes = reinterpret_cast<const uint8_t *>(frame);
        t.request.assign(bytes, bytes + frame->length);
        t.write_ns = now_ns();
        log.push_back(std::move(t));
        in_flight.store(log.size(), std::memory_order_release);
    }
};

Recorder recorder;

bool bench_write(const at_frame *frame, uint32_t timeout) {
    if (!recorder.active) {
        return serial_write(frame, timeout);
    }
    recorder.begin(frame);
    const bool ok = serial_write(frame, timeout);
    Transaction &t = recorder.log.back();
    t.sent_ns = t.end_ns = now_ns();
    t.sent_cpu_ns = t.end_cpu_ns = thread_cpu_ns();
    return ok;
}

// On the monitor thread, right after the parser stored the event.
void bench_event(at_context *ctx, int32_t event) {
    if (event == AT_EVENT_FRAME) {
        const uint64_t number = recorder.in_flight.load(std::memory_order_acquire);
        // A frame accepted again because more bytes came behind it keeps its first time.
        if (recorder.accepted.load(std::memory_order_relaxed) != number) {
            recorder.accept_ns.store(now_ns(), std::memory_order_relaxed);
            recorder.accept_length.store(ctx->rx_frame.length, std::memory_order_relaxed);
            recorder.accept_code.store(ctx->rx_frame.code, std::memory_order_relaxed);
            recorder.accepted.store(number, std::memory_order_release);
        }
    }
    recorder.monitor_cpu_ns.store(thread_cpu_ns(), std::memory_order_relaxed);
}

} // namespace

// The engine polls with 1 ms sleeps; the sequence sleeps 50 ms before each target status poll.
extern "C" void __wrap_at_port_sleep(uint32_t ms) {
    if (!recorder.active || ms != 1 || recorder.log.empty()) {
        const int64_t start = now_ns();
        __real_at_port_sleep(ms);
        if (recorder.active) {
            recorder.fixed_sleep_ns += now_ns() - start;
        }
        return;
    }
    __real_at_port_sleep(1);
    Transaction &t = recorder.log.back();
    t.end_ns = now_ns();
    t.end_cpu_ns = thread_cpu_ns();
    // The engine looks at the event word right after this returns.
    if (at_get_event(&host_app.m_context) == AT_EVENT_FRAME) {
        t.saw_frame = true;
    }
}

namespace {

// Sends the sequence's console output to /dev/null for the object's lifetime.
class MutedStdout {
public:
    MutedStdout() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        const bool muted = saved_ >= 0 && null_fd >= 0 && dup2(null_fd, STDOUT_FILENO) >= 0;
        if (null_fd >= 0) {
            close(null_fd);
        }
        if (!muted) {
            if (saved_ >= 0) {
                close(saved_);
            }
            throw std::runtime_error("cannot send standard output to /dev/null");
        }
    }
    ~MutedStdout() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    MutedStdout(const MutedStdout &) = delete;
    MutedStdout &operator=(const MutedStdout &) = delete;

private:
    int saved_ = -1;
};

struct RunResult {
    uint32_t baud = 0; // 0: unpaced
    bool passed = false;
    int64_t total_ns = 0;
    uint64_t to_writer = 0;
    uint64_t from_writer = 0;
    int64_t fixed_sleep_ns = 0;
    int64_t monitor_cpu_ns = 0;
    std::vector<Transaction> log;

    double wire_ns() const {
        return baud == 0 ? 0.0 : static_cast<double>(to_writer + from_writer) * 10.0 * 1e9 / baud;
    }
    double wire_ns(size_t bytes) const {
        return baud == 0 ? 0.0 : static_cast<double>(bytes) * 10.0 * 1e9 / baud;
    }
};

RunResult run_sequence(uint32_t baud) {
    sim::Options options;
    if (baud != 0) {
        options.add_fault("pace=" + std::to_string(baud));
    }
    sim::WriterSim writer(options);
    writer.start();
    serial::set_port_lister([path = writer.slave_path()] {
        return std::vector<serial::SerialPortInfo>{{path, "simulated writer"}};
    });

    RunResult r;
    r.baud = baud;
    recorder.reset();
    {
        MutedStdout muted;
        recorder.active = true;
        const int64_t start = now_ns();
        host_app.run(false, bench_write, bench_event);
        r.total_ns = now_ns() - start;
        recorder.active = false;
        recorder.finish();
    }
    host_app.close_port();
    writer.stop();
    serial::set_port_lister({});

    r.to_writer = writer.bytes_received();
    r.from_writer = writer.bytes_sent();
    r.fixed_sleep_ns = recorder.fixed_sleep_ns;
    r.monitor_cpu_ns = recorder.monitor_cpu_ns.load();
    r.log = std::move(recorder.log);
    // Reaching the last step means every earlier one passed; it passes on an acknowledgement.
    r.passed = !r.log.empty() && r.log.back().code == AT_CMD_RUN_FACTORY_FIRMWARE &&
               r.log.back().replied && r.log.back().reply_code == AT_RSP_ACK;
    return r;
}

// The sequence's own waits while the link is idle: the sleeps before the status polls and the
// broadcast's wait for an answer that does not come, less the time its request is on the wire.
double fixed_wait_ns(const RunResult &r) {
    double ns = static_cast<double>(r.fixed_sleep_ns);
    for (const Transaction &t : r.log) {
        if (t.code == AT_CMD_BROADCAST && !t.replied) {
            ns += std::max(0.0,
                           static_cast<double>(t.end_ns - t.sent_ns) - r.wire_ns(t.request.size()));
        }
    }
    return ns;
}

// The main thread's own work outside the waits: console output, building requests, the writes.
double host_work_ns(const RunResult &r) {
    double busy = static_cast<double>(r.total_ns);
    for (const Transaction &t : r.log) {
        busy -= static_cast<double>(t.end_ns - t.sent_ns);
    }
    return busy - static_cast<double>(r.fixed_sleep_ns);
}

// How long the waiting thread took to see a reply after the parser had accepted it.
Stats notice_latency(const RunResult &r) {
    std::vector<double> v;
    for (const Transaction &t : r.log) {
        if (t.replied) {
            v.push_back(static_cast<double>(t.end_ns - t.accept_ns));
        }
    }
    return stats(v);
}

// Replays the run's request frames that got a reply against a fresh simulator at the same pace.
Bare bare_ping_pong(const std::vector<Transaction> &log, uint32_t baud) {
    std::vector<bench::Exchange> exchanges;
    for (const Transaction &t : log) {
        if (t.replied) {
            exchanges.push_back({t.request, t.reply_length});
        }
    }
    return bench::bare_ping_pong(exchanges, baud);
}

using bench::Row;

std::string format(const char *fmt, double a, double b = 0, double c = 0) {
    char text[160];
    std::snprintf(text, sizeof text, fmt, a, b, c);
    return text;
}

std::string met(bool ok, const char *target) {
    return std::string(target) + (ok ? ": met" : ": **not met**");
}

// The bare ping-pong at 9600 baud would take as long as the run itself, for a floor that the
// ratio there already shows to be near.
constexpr uint32_t k_bare_paced_below = 9600;

void paced_rows(const RunResult &r, double limit, std::vector<Row> &rows) {
    const std::string name = std::to_string(r.baud) + " baud";
    const double total = static_cast<double>(r.total_ns);
    const double wire = r.wire_ns();
    const double fixed = fixed_wait_ns(r);
    const Stats notice = notice_latency(r);
    const double ratio = total / wire;
    std::string target = "—";
    if (limit > 0) {
        target = met(ratio <= limit, format("≤ %.2f", limit).c_str());
    }
    rows.push_back({name + ": total / wire time (" + std::to_string(r.to_writer) + " B to and " +
                        std::to_string(r.from_writer) + " B from the writer)",
                    format("%.3f s / %.3f s = **%.4f**", total / 1e9, wire / 1e9, ratio), target});
    rows.push_back({name + ": fixed waits (3 × 50 ms before status polls, broadcast's wait)",
                    format("%.0f ms; without them %.4f", fixed / 1e6, (total - fixed) / wire),
                    "—"});
    rows.push_back({name + ": reply seen by the waiting thread after the parser took it",
                    format("mean %.2f ms, p99 %.2f ms; %.0f ms in all", notice.mean / 1e6,
                           notice.p99 / 1e6, notice.sum / 1e6),
                    "—"});
    const double work = host_work_ns(r);
    rows.push_back({name + ": main thread's work between waits (output, requests, writes)",
                    format("%.0f ms", work / 1e6), "—"});
    std::string rest = format("%.0f ms", (total - wire - fixed - notice.sum - work) / 1e6);
    if (r.baud > k_bare_paced_below) {
        const Bare bare = bare_ping_pong(r.log, r.baud);
        double bare_total = 0;
        double bare_wire = 0;
        size_t i = 0;
        for (const Transaction &t : r.log) {
            if (t.replied) {
                bare_total += bare.round_trip_ns[i++];
                bare_wire += r.wire_ns(t.request.size() + t.reply_length);
            }
        }
        rest += format("; a bare pty ping-pong of the same frames at this pace takes %.4f × "
                       "their wire time",
                       bare_total / bare_wire);
        if (!bare.same_bytes) {
            rest += " (reply sizes differed!)";
        }
    }
    rows.push_back({name + ": the rest (the writer's timing, the kit's delivery)", rest, "—"});
}

void unpaced_rows(const RunResult &r, const Bare &bare, std::vector<Row> &rows) {
    std::vector<double> trip;
    std::vector<double> cpu;
    for (const Transaction &t : r.log) {
        if (t.replied) {
            trip.push_back(static_cast<double>(t.end_ns - t.write_ns));
            cpu.push_back(static_cast<double>(t.end_cpu_ns - t.sent_cpu_ns));
        }
    }
    const Stats program = stats(trip);
    const Stats plain = stats(bare.round_trip_ns);
    const Stats program_cpu = stats(cpu);
    const Stats plain_cpu = stats(bare.cpu_ns);
    const Stats notice = notice_latency(r);
    const double n = static_cast<double>(trip.size());
    const std::string name = "unpaced";
    const std::string count = std::to_string(trip.size()) + " transactions";
    const std::string same = bare.same_bytes ? "" : " (reply sizes differed!)";

    rows.push_back({name + ": whole run (" + count + ")",
                    format("%.3f s, of it %.0f ms fixed waits",
                           static_cast<double>(r.total_ns) / 1e9, fixed_wait_ns(r) / 1e6),
                    "—"});
    rows.push_back({name + ": round trip, mean: program / bare pty ping-pong" + same,
                    format("%.1f µs / %.1f µs = **%.1f**", program.mean / 1e3, plain.mean / 1e3,
                           program.mean / plain.mean),
                    "—"});
    rows.push_back({name + ": round trip, p99: program / bare pty ping-pong",
                    format("%.1f µs / %.1f µs = **%.1f**", program.p99 / 1e3, plain.p99 / 1e3,
                           program.p99 / plain.p99),
                    "—"});
    rows.push_back({name + ": reply seen by the waiting thread after the parser took it",
                    format("mean %.1f µs, p99 %.1f µs", notice.mean / 1e3, notice.p99 / 1e3), "—"});
    rows.push_back({name + ": CPU of the waiting thread per transaction: program / bare",
                    format("%.1f µs / %.1f µs (p99 %.1f µs)", program_cpu.mean / 1e3,
                           plain_cpu.mean / 1e3, program_cpu.p99 / 1e3),
                    "—"});
    rows.push_back({name + ": CPU of the kit's monitor thread per transaction",
                    format("%.1f µs", static_cast<double>(r.monitor_cpu_ns) / n / 1e3), "—"});
    rows.push_back({name + ": main thread's work between waits, per transaction",
                    format("%.1f µs", host_work_ns(r) / n / 1e3), "—"});
}

std::vector<std::string> split(const std::string &text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = std::min(text.find(',', start), text.size());
        parts.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return parts;
}

} // namespace

int main(int argc, char **argv) {
    std::string runs = "9600,115200,921600,unpaced";
    bool header = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            runs = argv[++i];
        } else if (arg == "--rows") {
            header = false;
        } else {
            std::fprintf(stderr,
                         "usage: kvat-e2e-bench [--runs 9600,115200,921600,unpaced] [--rows]\n"
                         "  --rows  print the table's rows without its header\n");
            return 2;
        }
    }

    std::vector<Row> rows;
    bool all_passed = true;
    try {
        for (const std::string &run : split(runs)) {
            const uint32_t baud = run == "unpaced" ? 0 : static_cast<uint32_t>(std::stoul(run));
            std::fprintf(stderr, "e2e: running the sequence %s%s ...\n",
                         baud == 0 ? "unpaced" : ("at " + run + " baud").c_str(),
                         baud == 9600 ? " (about two minutes)" : "");
            const RunResult r = run_sequence(baud);
            if (!r.passed) {
                all_passed = false;
                std::fprintf(stderr, "e2e: the %s run did not pass the sequence (%zu requests)\n",
                             run.c_str(), r.log.size());
                continue;
            }
            if (baud == 0) {
                unpaced_rows(r, bare_ping_pong(r.log, 0), rows);
            } else {
                paced_rows(r, baud == 9600 ? 1.02 : baud == 115200 ? 1.10 : 0.0, rows);
            }
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "e2e: %s\n", e.what());
        return 1;
    }

    bench::print_table(rows, header);
    return all_passed ? 0 : 1;
}
