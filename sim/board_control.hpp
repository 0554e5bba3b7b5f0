// kvat-sim's control channel: lines that insert, remove and spoil boards while the writers run.
//   insert [WRITER [CHIPID]]   a new board, with CHIPID (hex, 1 to 16 bytes) or a generated id
//   remove [WRITER]            take the board out
//   bad [WRITER] KIND          the board there turns bad: verify, connect, refuse, or none
// WRITER is the writer's index (0 when left out) or "all"; blank lines and '#' comments do
// nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "writer_sim.hpp"

namespace sim {

// Carries out one line; returns what is wrong with it, empty when it was done.
std::string apply_control(std::string_view line, const std::vector<WriterSim *> &writers);

} // namespace sim
