// `kvat log` where the build has no traceability store: the command is there and says why it
// cannot run.
#include "log_command.hpp"

#include <CLI/CLI.hpp>

#include "errors.hpp"

namespace kvat {

void add_log_command(CLI::App &app, LogArgs &) {
    // Its arguments are kept for it, not handed on to kvat's own options.
    app.add_subcommand("log", "The traceability database (not in this build)")
        ->fallthrough(false)
        ->allow_extras();
}

int run_log_command(const std::string &, const LogArgs &, Console &) {
    throw CommandError(kExitUsage, "no_database",
                       "this build of kvat has no traceability database");
}

} // namespace kvat
