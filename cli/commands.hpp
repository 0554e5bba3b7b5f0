// The commands that talk to a writer, each run on one connected session. A command prints its
// text result through the session's reporter and returns its JSON document; failures are thrown
// as CommandError.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "job.hpp"
#include "session.hpp"

namespace kvat {

using Document = nlohmann::ordered_json;
using CommandFn = Document (*)(Session &session, const Job &job);

struct CommandEntry {
    const char *name;
    CommandFn run;
    bool needs_target; // connects the target before the work
};

// Null for a name that is not a writer command (ports, demo).
const CommandEntry *find_command(const std::string &name);

// Sleeps in short slices so that Ctrl-C is seen promptly; throws the interruption.
void pause(Session &session, std::chrono::milliseconds duration);

at_writer_config read_writer_config(Session &session);

// The target's chip id in hex; the target must be connected.
std::string read_chip_id(Session &session);

// Connects the target: init, then a status poll every 50 ms until limit_ms has passed.
void connect_target(Session &session, uint32_t limit_ms);

} // namespace kvat
