// Helpers of the console demo tests: captured standard output, a bound on every run, the meter
// brought back to its start state, and a benchmark run against the sound writer model.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sound_writer.hpp"
#include "text.hpp"

namespace kvat_test {

// Standard output written while body runs, as bytes.
std::string capture_stdout(const std::function<void()> &body);

// Drives the process-wide meter to 0 %, where it starts, so that a test does not depend on what
// ran before it in the same process. Its output is discarded.
void reset_meter();

// Aborts the process when it is not destroyed in time, so that a hang fails instead of stalling.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit);
    ~Watchdog();
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

struct BenchmarkRun {
    bool passed = false;
    std::string output;
    std::vector<std::string> lines;
    std::vector<Request> requests;
};

// run_benchmark on a fresh context against model, bounded by limit.
BenchmarkRun run_against(SoundWriter &model, std::chrono::seconds limit = std::chrono::seconds(90));

} // namespace kvat_test
