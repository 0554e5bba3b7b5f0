// How job run's cycle speaks to the station's live status.
#pragma once

#include "job_run.hpp"
#include "status_feed.hpp"

namespace kvat {

status::BoardEnd status_board(const BoardRun &board);
// For a cycle whose status nobody serves.
status::Feed &no_status();

} // namespace kvat
