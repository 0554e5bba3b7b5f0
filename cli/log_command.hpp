// `kvat log`: the queries of the traceability database, on no writer and no port.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "console.hpp"

namespace CLI {
class App;
}

namespace kvat {

struct LogArgs {
    std::string db;
    std::vector<std::string> by; // yield: day, station, recipe
    std::string since;
    std::string until;
    std::string station;
    std::string recipe;
    std::string key; // serial: the number; chip: the chip id
    int64_t limit = 50;
    std::string format = "csv";
    std::string output;
};

void add_log_command(CLI::App &app, LogArgs &args);
// Runs `kvat log ...` (command is the subcommand path, "log yield"...); the exit status.
int run_log_command(const std::string &command, const LogArgs &args, Console &console);

} // namespace kvat
