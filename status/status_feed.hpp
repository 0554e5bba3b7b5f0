// What a running cycle tells the station's live status, and what it asks of it: whether to hold
// the next board and whether to stop. Light on purpose, so that the cycle depends on no server.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace kvat::status {

enum class BoardResult { Pass, Fail, Interrupted };

// One board, once its result is final (for a pass: once it is recorded).
struct BoardEnd {
    std::string port;
    std::string writer;
    std::string chip_id;
    std::vector<std::string> serials; // the serial numbers its serial steps wrote
    BoardResult result = BoardResult::Pass;
    std::string reason;      // why it failed
    std::string failed_step; // the step it failed at, if any
    double seconds = 0;
};

class Feed {
public:
    virtual ~Feed() = default;

    virtual void cycle_started(const std::string &recipe) = 0;
    // A board the station recorded before this run, for the shift's and the day's counts.
    virtual void recorded_before(std::chrono::system_clock::time_point time, bool passed) = 0;
    virtual void writer_online(const std::string &port, const std::string &writer) = 0;
    virtual void writer_offline(const std::string &port) = 0;
    // The writer answered and then stopped answering before the cycle could use it.
    virtual void writer_stopped_answering(const std::string &port, const std::string &writer,
                                          const std::string &reason) = 0;
    virtual void waiting(const std::string &port) = 0;
    // Step index (from 0) of count is starting on the board with chip_id.
    virtual void step_started(const std::string &port, const std::string &chip_id, size_t index,
                              size_t count, const std::string &step) = 0;
    virtual void board_ended(const BoardEnd &board) = 0;

    // Paused: the board on a writer finishes, the next waits. Stop: the cycle ends once the
    // boards on the writers are done.
    virtual bool paused() const = 0;
    virtual bool stop_requested() const = 0;
};

} // namespace kvat::status
