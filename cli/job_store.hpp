// Where `kvat job run --db` keeps its boards and takes their serial numbers: one record per board
// and run in the traceability store, and a pool per serial step. A build without the store (the
// Windows one) keeps one JSON line per board instead, and has no pools.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "job_run.hpp"
#include "recipe.hpp"

namespace kvat {

// Every call throws CommandError; one object serves every writer's thread.
class JobStore {
public:
    virtual ~JobStore() = default;

    // Settles what runs of this station that no longer run left reserved, and says what. Voided,
    // not given back: a killed run may have written them to a board already.
    virtual std::vector<std::string> recover() = 0;
    // Creates the pools of the recipe's serial steps, or checks that they are defined the same.
    virtual void define_pools(const recipe::Recipe &recipe) = 0;
    // Throws (pool_exhausted) when a serial step's pool has no number left.
    virtual void check_pools(const recipe::Recipe &recipe) = 0;
    // Holds back a number of each serial step's pool for a board about to start, which its take
    // then uses, so that no board is touched only to find its pool used up. False, holding
    // nothing, while a pool's last numbers are held for boards under way (they may come back);
    // throws (pool_exhausted) when a pool has none left.
    virtual bool hold_numbers(const recipe::Recipe &recipe) = 0;
    // Lets go of what the board held and did not take (it stopped before a serial step).
    virtual void release_numbers(const recipe::Recipe &recipe, const BoardRun &board) = 0;
    // Reserves the board's number for the step, keeps it in board.numbers and gives the bytes to
    // write.
    virtual std::vector<uint8_t> take(const recipe::Recipe &recipe, const recipe::Step &step,
                                      BoardRun &board) = 0;
    // Stores the board's record and settles its numbers in one transaction.
    virtual void record(const recipe::Recipe &recipe, const BoardRun &board) = 0;
    // The boards this station recorded from `since` on, with their time and whether they passed
    // (interrupted boards left out); nothing from a store that keeps no records to query.
    virtual void each_recorded_board(
        std::chrono::system_clock::time_point since,
        const std::function<void(std::chrono::system_clock::time_point time, bool passed)> &visit) {
        (void)since;
        (void)visit;
    }
};

// Opens (and creates) the database at location, a file or a postgresql:// location; on a build
// without the store, the JSON lines log at that path. A server's lost link is tried again until
// it is back or a stop is asked for; notice hears of both.
std::unique_ptr<JobStore> open_job_store(const std::string &location,
                                         const std::function<void(const std::string &)> &notice);
// False where the build has no store: serial steps, which need its pools, cannot run.
bool job_store_has_pools();

} // namespace kvat
