// How job run's cycle speaks to the station's live status.
#pragma once

#include "job_run.hpp"
#include "status_feed.hpp"

namespace kvat {

class JobStore;

status::BoardEnd status_board(const BoardRun &board);
// For a cycle whose status nobody serves.
status::Feed &no_status();
// Gives a served status the boards of the shift and the day that the store holds already.
void tell_recorded_boards(JobStore &store, status::Feed &status);

} // namespace kvat
