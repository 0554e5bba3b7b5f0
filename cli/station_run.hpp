// Running a command on one port or on many at once: each port gets its own thread, session and
// result, so a failing writer never stops or slows the others.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "console.hpp"
#include "job.hpp"
#include "session.hpp"

namespace kvat {

class RecordLog;

struct PortResult {
    std::string port;
    std::string serial;   // the writer's serial number, once it answered
    bool skipped = false; // an sn: filter left the writer alone
    int exit_code = kExitOk;
    std::optional<CommandError> error;
    Document doc;
    double seconds = 0;
    int retries = 0; // requests repeated after a time-out or a bad frame
    // The --record line that could not be stored; exit_code is then at least kExitRecord.
    std::optional<CommandError> record_error;
};

// The failure the exit code stands for: the lost record line, or the command's own error;
// null for a pass.
const CommandError *deciding_error(const PortResult &result);

// Connects, runs the command and restores the writer's rate (also after a failure); never
// throws. A non-empty serial_filter skips a writer with another serial number.
PortResult run_on_port(const std::string &port, const Job &job, const LinkSettings &settings,
                       Reporter &reporter, const std::string &serial_filter);

// Runs job on every port at once, one thread each; results in the order of ports.
std::vector<PortResult> run_many(const std::vector<std::string> &ports, const Job &job,
                                 const LinkSettings &settings, Console &console,
                                 const std::string &serial_filter, RecordLog *record);

} // namespace kvat
