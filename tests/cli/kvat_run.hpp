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

} // namespace kvat_test
