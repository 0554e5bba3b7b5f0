// `kvat log` where the build has no traceability store: the command is there and says why it
// cannot run.
#include "log_command.hpp"

#include <CLI/CLI.hpp>

#include "errors.hpp"

namespace kvat {

void add_log_command(CLI::App &app, LogArgs &) {
    app.add_subcommand("log", "The traceability database (not in this build)")->allow_extras();
}

int run_log_command(const std::string &, const LogArgs &, Console &console) {
    console.error_line("kvat: error: this build of kvat has no traceability database");
    return kExitUsage;
}

} // namespace kvat
