// The station mode (--loop), which runs the command on every writer as it is plugged in.
#pragma once

#include <string>
#include <vector>

#include "console.hpp"
#include "job.hpp"
#include "record_log.hpp"
#include "session.hpp"

namespace kvat {

// Station mode: waits for writers on the ports that port_args select, runs job on each as it
// appears (once while the same device stays plugged in; a port that cannot be opened yet is
// tried again), until SIGINT or SIGTERM; then prints the counts and returns kExitInterrupted.
int run_loop(const std::vector<std::string> &port_args, const Job &job,
             const LinkSettings &settings, Console &console, RecordLog *record);

} // namespace kvat
