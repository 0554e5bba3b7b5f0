// kvat-cycle-bench: the production line's board cycle, in-process through kvat::tool and the real
// serial kit over pseudo-terminals, against eight simulated writers paced like UARTs that follow
// the baud rate switch. Each writer's board is swapped for a new one (another chip id) the moment
// its line is shown, so the cycle is timed as the machine's, without an operator's hands.
//
// It compares a board's period on its writer (from one board's line to the next one's: removal
// seen, new board found, chip id, the recipe's steps, the record stored) with a plain `kvat write`
// of the same image, erased, written and verified on the same eight writers at once.
//
// Prints markdown table rows; exits 1 when a run did not succeed.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app.hpp"
#include "interrupt.hpp"
#include "ping_pong.hpp"
#include "sha256.hpp"
#include "writer_sim.hpp"

namespace {

using bench::now_ns;
using bench::Row;

constexpr size_t k_writers = 8;
constexpr uint32_t k_baud = 921600;
constexpr uint32_t k_image_size = 64 * 1024;
constexpr uint32_t k_serial_size = 16;
// Boards each writer runs after its first, which also carries the port's connect.
constexpr size_t k_boards = 4;
constexpr double k_limit = 1.05;

// The index keeps the chip ids of each writer's boards apart from the others'.
std::unique_ptr<sim::WriterSim> paced_writer(uint32_t index) {
    sim::Options options;
    options.boards.writer_index = index;
    options.chip_id.back() = static_cast<uint8_t>(index);
    options.request_log_limit = 0;
    options.follow_baud = true;
    options.exact_pacing = true;
    options.start_baud = 9600;
    options.add_fault("pace=9600");
    auto writer = std::make_unique<sim::WriterSim>(options);
    writer->start();
    return writer;
}

// The image fills the target's flash but for its last bytes, left blank for the serial number.
class Inputs {
public:
    Inputs() {
        std::string image(k_image_size, '\xFF');
        uint32_t x = 0x2545F491u;
        for (size_t i = 0; i < k_image_size - k_serial_size; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            image[i] = static_cast<char>(x);
        }
        std::ofstream(image_path(), std::ios::binary) << image;
        const std::string hash = kvat::recipe::sha256_hex(
            {reinterpret_cast<const uint8_t *>(image.data()), image.size()});
        std::ofstream(recipe_path())
            << "[job]\nname = \"bench\"\nbaud = " << k_baud
            << "\n[target]\nflash = { address = 0x08000000, size = 0x10000 }\n"
               "[files.app]\npath = \"board.bin\"\naddress = 0x08000000\nsha256 = \""
            << hash
            << "\"\n[[step]]\ndo = \"connect\"\n"
               "[[step]]\ndo = \"write\"\nimage = \"app\"\n"
               "[[step]]\ndo = \"serial\"\naddress = 0x0800FFF0\nwidth = 16\nformat = \"text\"\n"
               "template = \"KV-{seq:08}\"\nstart = 1\non_failure = \"void\"\noverlap = true\n";
    }
    std::string image_path() const { return (scratch_.path() / "board.bin").string(); }
    std::string recipe_path() const { return (scratch_.path() / "board.toml").string(); }
    std::string db_path() const { return (scratch_.path() / "line.db").string(); }

private:
    bench::ScratchFolder scratch_{"kvat-cycle-bench"};
};

int run_kvat(std::vector<std::string> args, FILE *out) {
    args.insert(args.begin(), "kvat");
    std::vector<const char *> argv;
    for (const std::string &a : args) {
        argv.push_back(a.c_str());
    }
    FILE *err = std::fopen("/dev/null", "w");
    if (err == nullptr) {
        throw std::runtime_error("cannot open /dev/null");
    }
    const int code = kvat::run_kvat(static_cast<int>(argv.size()), argv.data(), out, err);
    std::fclose(err);
    return code;
}

std::vector<std::string> port_args(const std::vector<std::unique_ptr<sim::WriterSim>> &writers) {
    std::vector<std::string> args{"-b", std::to_string(k_baud)};
    for (const auto &writer : writers) {
        args.insert(args.end(), {"-p", writer->slave_path()});
    }
    return args;
}

// The plain command on the eight writers at once: its wall time.
double plain_write_s(const Inputs &inputs) {
    std::vector<std::unique_ptr<sim::WriterSim>> writers;
    for (uint32_t i = 0; i < k_writers; ++i) {
        writers.push_back(paced_writer(i));
    }
    std::vector<std::string> args = port_args(writers);
    args.insert(args.end(), {"write", inputs.image_path(), "--address", "0x08000000"});
    FILE *out = std::fopen("/dev/null", "w");
    const int64_t start = now_ns();
    const int code = run_kvat(args, out);
    const double seconds = static_cast<double>(now_ns() - start) / 1e9;
    std::fclose(out);
    if (code != 0) {
        throw std::runtime_error("plain write ended with exit code " + std::to_string(code));
    }
    return seconds;
}

struct BoardLine {
    int64_t shown_ns = 0;
    nlohmann::json doc;
};

struct CycleRun {
    std::map<std::string, std::vector<BoardLine>> boards; // by port
    double wall_s = 0;
};

// Reads the cycle's board lines as they come, swaps each board for a new one at once, and stops
// the cycle once every writer ran its boards.
class Operator {
public:
    Operator(std::vector<std::unique_ptr<sim::WriterSim>> &writers, int fd)
        : writers_(writers), in_(fdopen(fd, "r")) {}
    ~Operator() { std::fclose(in_); }

    void watch(CycleRun &run) {
        char *line = nullptr;
        size_t size = 0;
        while (getline(&line, &size, in_) > 0) {
            const nlohmann::json doc = nlohmann::json::parse(line, nullptr, false);
            if (!doc.is_object() || !doc.contains("chip_id")) {
                continue;
            }
            const std::string port = doc["port"];
            run.boards[port].push_back({now_ns(), doc});
            swap(port);
            if (all_done(run)) {
                kvat::interrupt_flag().store(true);
            }
        }
        free(line);
    }

private:
    void swap(const std::string &port) {
        for (auto &writer : writers_) {
            if (writer->slave_path() == port) {
                writer->insert_board();
            }
        }
    }
    bool all_done(const CycleRun &run) const {
        if (run.boards.size() < writers_.size()) {
            return false;
        }
        return std::all_of(run.boards.begin(), run.boards.end(),
                           [](const auto &entry) { return entry.second.size() > k_boards; });
    }

    std::vector<std::unique_ptr<sim::WriterSim>> &writers_;
    FILE *in_;
};

CycleRun run_cycle(const Inputs &inputs) {
    std::vector<std::unique_ptr<sim::WriterSim>> writers;
    for (uint32_t i = 0; i < k_writers; ++i) {
        writers.push_back(paced_writer(i));
    }
    std::vector<std::string> args = port_args(writers);
    args.insert(args.end(), {"--json", "job", "run", inputs.recipe_path(), "--cycle", "--db",
                             inputs.db_path()});
    int fds[2];
    if (pipe(fds) != 0) {
        throw std::runtime_error("no pipe");
    }
    CycleRun run;
    Operator hands(writers, fds[0]);
    std::thread watcher([&] { hands.watch(run); });
    FILE *out = fdopen(fds[1], "w");
    setvbuf(out, nullptr, _IOLBF, 0);
    const int64_t start = now_ns();
    const int code = run_kvat(args, out);
    run.wall_s = static_cast<double>(now_ns() - start) / 1e9;
    std::fclose(out);
    watcher.join();
    kvat::interrupt_flag().store(false);
    if (code != kvat::kExitInterrupted) {
        throw std::runtime_error("the cycle ended with exit code " + std::to_string(code));
    }
    for (const auto &[port, lines] : run.boards) {
        for (const BoardLine &board : lines) {
            if (board.doc["result"] != "pass") {
                throw std::runtime_error(port + ": a board failed: " + board.doc.dump());
            }
        }
    }
    return run;
}

double median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string format(const char *fmt, double a, double b = 0, double c = 0, double d = 0,
                   double e = 0) {
    char text[1024];
    std::snprintf(text, sizeof text, fmt, a, b, c, d, e);
    return text;
}

// A board's period on its writer, and what its steps took, from its second board on.
void cycle_rows(const CycleRun &run, double plain_s, std::vector<Row> &rows) {
    std::vector<double> periods;
    std::vector<double> steps_s;
    std::map<std::string, std::vector<double>> step_ms;
    for (const auto &[port, lines] : run.boards) {
        for (size_t i = 1; i < lines.size(); ++i) {
            periods.push_back(static_cast<double>(lines[i].shown_ns - lines[i - 1].shown_ns) / 1e9);
            steps_s.push_back(lines[i].doc["seconds"].get<double>());
            for (const auto &step : lines[i].doc["steps"]) {
                step_ms[step["step"].get<std::string>()].push_back(step["ms"].get<double>());
            }
        }
    }
    const double period = median(periods);
    const double ratio = period / plain_s;
    const std::string name = "kvat job run --cycle on " + std::to_string(k_writers) +
                             " writers at " + std::to_string(k_baud) +
                             ", write and verify 64 KiB and a serial number, each board swapped "
                             "the moment its line shows (" +
                             std::to_string(periods.size()) + " boards after each writer's first)";
    rows.push_back({name + ": boards per hour of the station",
                    format("**%.0f** (a board every %.3f s on each writer)",
                           3600.0 * k_writers / period, period),
                    "—"});
    rows.push_back(
        {name + ": a board's period on its writer / a plain kvat write of the image (erase, "
                "write, verify) on the same 8 writers at once",
         format("%.3f s / %.3f s = **%.4f**", period, plain_s, ratio),
         format("≤ %.2f", k_limit) + (ratio <= k_limit ? ": met" : ": **not met**")});
    std::string where = format("the recipe's steps %.3f s (", median(steps_s));
    for (const auto &[step, ms] : step_ms) {
        where += step + " " + format("%.0f ms", median(ms)) + ", ";
    }
    where.resize(where.size() - 2);
    where += format("); the rest of the period, %.3f s: the removal seen (a status poll every "
                    "0.1 s), the new board found (target connect, a 50 ms status pause), its "
                    "chip id, the record stored and the line shown. Beyond its write step the "
                    "period takes %.3f s (%.1f %% of it); the plain command beyond the same "
                    "write and verify %.3f s (its port opened, the writer found at 9600, the "
                    "rate switched and put back)",
                    period - median(steps_s), period - median(step_ms["write"]) / 1e3,
                    100 * (period * 1e3 / median(step_ms["write"]) - 1),
                    plain_s - median(step_ms["write"]) / 1e3);
    rows.push_back({name + ": where a board's period goes (medians)", where, "—"});
}

} // namespace

int main(int argc, char **argv) {
    bool header = true;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--rows") {
            header = false;
        } else {
            std::fprintf(stderr, "usage: kvat-cycle-bench [--rows]\n");
            return 2;
        }
    }
    std::vector<Row> rows;
    try {
        const Inputs inputs;
        std::fprintf(stderr, "cycle: a plain write on %zu writers ...\n", k_writers);
        std::vector<double> plain;
        for (int i = 0; i < 3; ++i) {
            plain.push_back(plain_write_s(inputs));
        }
        std::fprintf(stderr, "cycle: the board cycle on %zu writers ...\n", k_writers);
        const CycleRun run = run_cycle(inputs);
        cycle_rows(run, median(plain), rows);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "cycle: %s\n", e.what());
        return 1;
    }
    bench::print_table(rows, header);
    return 0;
}
