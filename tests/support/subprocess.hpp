// A program run to its end as a user runs it: in a subprocess, its output collected, its run time
// bounded so that a hang fails the test instead of stalling the suite.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kvat_test {

struct ProgramRun {
    bool timed_out = false;
    int status = -1; // as waitpid reports it
    std::string out;
    std::string err;

    // The exit status, or -1 when the program did not exit by itself.
    int exit_code() const;
};

// Sees the program's standard error so far each time more of it arrives, while it runs.
using ErrWatcher = std::function<void(const std::string &err)>;

// Runs args[0] with args and the environment env ("NAME=value" entries), killing it once limit
// has passed. A failure to start it fails the test.
ProgramRun run_program(std::vector<std::string> args, std::vector<std::string> env,
                       std::chrono::milliseconds limit, const ErrWatcher &watch_err = {});

// Starts args[0] with args and this process's environment, to run beside the test: its standard
// output and error go to the files out and err (made when missing; "/dev/null" drops them, an
// empty name leaves the test's own). Its pid, or -1 after failing the test.
pid_t start_program(std::vector<std::string> args, const std::string &out, const std::string &err);

// This process's environment, for a child that should see what the test sees.
std::vector<std::string> current_environment();

} // namespace kvat_test
