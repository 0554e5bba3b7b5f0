/*
 * Captures standard output while a body runs, and builds on that to drive the benchmark under a
 * time limit and return its verdict, output and recorded requests. Captures must not nest, as
 * gtest allows one at a time.
 */
#include "demo_test_util.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "benchmark.h"
#include "printers.h"

namespace kvat_test {

std::string capture_stdout(const std::function<void()> &body) {
    // Bytes still buffered from earlier would otherwise land in the capture.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    body();
    return testing::internal::GetCapturedStdout();
}

void reset_meter() {
    const at_progress zero{1, 0};
    (void)capture_stdout([&] { print_progress(&zero); });
}

// thread_ is declared last, so the mutex, condition and flag exist before the thread uses them.
Watchdog::Watchdog(std::chrono::seconds limit)
    : thread_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
              std::fprintf(stderr, "watchdog: still running after %lld s\n",
                           static_cast<long long>(limit.count()));
              std::abort();
          }
      }) {}

Watchdog::~Watchdog() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    done_.notify_all();
    thread_.join();
}

BenchmarkRun run_against(SoundWriter &model, std::chrono::seconds limit) {
    // Declared first and so destroyed last: the limit also covers tearing down the context.
    Watchdog watchdog(limit);
    auto ctx = std::make_unique<at_context>();
    BenchmarkRun run;
    {
        ScriptedWriter writer(ctx.get(), model.responder());
        run.output = capture_stdout(
            [&] { run.passed = run_benchmark(ctx.get(), false, ScriptedWriter::write, nullptr); });
        run.requests = writer.requests();
    }
    run.lines = split_lines(run.output);
    return run;
}

} // namespace kvat_test
