// The board log of a build without the traceability store (the Windows one): job run appends one
// JSON line per board, with the fields of a database record, to a file.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "job_store.hpp"

namespace kvat {

// The line of a board, as `kvat log export --format jsonl` writes a record, without its id.
nlohmann::ordered_json board_log_line(const recipe::Recipe &recipe, const BoardRun &board);

// Each line flushed to the disk before the board is shown; a line that cannot be stored fails
// the board (record_lost, exit code 6). It keeps no pools: take refuses.
std::unique_ptr<JobStore> open_job_log(const std::string &path);

} // namespace kvat
