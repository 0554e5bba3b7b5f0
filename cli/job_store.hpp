// Where `kvat job run --db` keeps its boards: one record per board and run in the traceability
// store. A build without the store refuses --db.
#pragma once

#include <functional>
#include <string>

#include "job_run.hpp"
#include "recipe.hpp"

namespace kvat {

// Stores one board's record; throws CommandError when it was not stored.
using BoardRecorder = std::function<void(const recipe::Recipe &, const BoardRun &)>;

// Opens (and creates) the database at path; throws CommandError.
BoardRecorder open_board_recorder(const std::string &path);

} // namespace kvat
