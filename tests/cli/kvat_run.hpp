// Runs kvat in-process, as a user would from the shell, and keeps what it printed.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kvat_test {

struct KvatRun {
    int exit_code = -1;
    std::string out;
    std::string err;

    nlohmann::json json() const { return nlohmann::json::parse(out); }
};

KvatRun run_kvat(std::vector<std::string> args);

// Runs kvat in-process with args (its own name included), its output lines in the files out and
// err as they come, for a test that watches it while it runs; the exit code.
int run_kvat_to_files(const std::vector<std::string> &args, const std::string &out,
                      const std::string &err);

} // namespace kvat_test
