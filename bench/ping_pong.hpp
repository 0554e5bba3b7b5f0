// What the end-to-end benchmarks share: clocks, summary statistics, the results table, a scratch
// folder, and the bare ping-pong that a program's round trips are set against (the same request
// frames written and their replies read by plain blocking calls on the simulator's
// pseudo-terminal, with nothing in between).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

int64_t now_ns();
int64_t thread_cpu_ns();

struct Stats {
    double mean = 0;
    double p99 = 0; // nearest rank
    double sum = 0;
};

Stats stats(std::vector<double> v);

// One row of the markdown table a benchmark prints.
struct Row {
    std::string what;
    std::string result;
    std::string target;
};

// Prints the rows on standard output, under the table's header unless only rows are wanted.
void print_table(const std::vector<Row> &rows, bool header);

// A fresh folder /tmp/PREFIX-XXXXXX, removed with everything in it at the end.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string &prefix);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;

    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

// One request as the program sent it, and the length of the reply frame it got.
struct Exchange {
    std::vector<uint8_t> request;
    uint32_t reply_length = 0;
};

struct Bare {
    std::vector<double> round_trip_ns; // from the write's start until the reply was read
    std::vector<double> cpu_ns;        // of the reading thread, after the write
    std::vector<double> cpu_with_write_ns;
    bool same_bytes = true; // every reply as long as the program's
};

// Replays the exchanges in order against a fresh simulator paced at baud (0: unpaced), which
// answers them as it answered the program; exact as sim::Options::exact_pacing.
Bare bare_ping_pong(const std::vector<Exchange> &exchanges, uint32_t baud, bool exact = false);

} // namespace bench
