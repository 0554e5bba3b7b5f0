// The station's live state: a tile per writer, the counters, the yield of the shift and of the
// day, and the latest boards. The cycle's threads update it under a short lock and never wait on
// a reader; readers take snapshots.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "status_feed.hpp"

namespace kvat::status {

using WallClock = std::chrono::system_clock;

enum class TileState { Offline, Waiting, Running, Passed, Failed };
const char *state_name(TileState state);

struct Tile {
    std::string port;
    std::string writer;
    TileState state = TileState::Offline;
    std::string step; // the running step
    size_t step_index = 0;
    size_t step_count = 0;
    std::string chip_id;
    std::string serial; // the serial numbers written, comma-separated
    std::string reason; // of a failure, or of a writer that stopped answering
    double seconds = 0; // of the last board
};

struct Counts {
    int64_t passed = 0;
    int64_t failed = 0;
};

// A board as the station saw it end (passed or failed; an interrupted board is no record).
struct Record {
    int64_t id = 0; // 1, 2, ... in this run
    WallClock::time_point time;
    std::string recipe;
    std::string port;
    std::string writer;
    std::string chip_id;
    std::string serial;
    bool passed = false;
    std::string reason;
    std::string failed_step;
    double seconds = 0;
};

// Upper bounds, in seconds, of the cycle-time histogram; the last bucket is +Inf.
inline constexpr double k_cycle_buckets[] = {1, 2, 5, 10, 20, 30, 60, 120, 300};
inline constexpr size_t k_cycle_bucket_count = sizeof k_cycle_buckets / sizeof k_cycle_buckets[0];

struct CycleTimes {
    uint64_t buckets[k_cycle_bucket_count + 1] = {}; // not cumulative; the last one is +Inf
    double sum = 0;
    uint64_t count = 0;
};

struct Snapshot {
    uint64_t version = 0;
    std::string recipe;
    WallClock::time_point started;
    WallClock::time_point now;
    bool paused = false;
    bool stopping = false;
    std::vector<Tile> tiles; // by port
    Counts run;
    Counts shift;
    Counts day;
    WallClock::time_point shift_start;
    WallClock::time_point day_start;
    std::vector<std::shared_ptr<const Record>> failures; // newest first
    std::map<std::string, Counts> by_recipe;
    CycleTimes cycle_times;
};

class Station : public Feed {
public:
    using Now = std::function<WallClock::time_point()>;
    static constexpr size_t k_recent_records = 100;
    static constexpr size_t k_latest_failures = 10;

    // Shifts begin at these minutes after local midnight (sorted; empty: the day is one shift).
    explicit Station(std::vector<int> shift_starts = {6 * 60, 14 * 60, 22 * 60},
                     Now now = WallClock::now);

    void cycle_started(const std::string &recipe) override;
    void recorded_before(WallClock::time_point time, bool passed) override;
    void writer_online(const std::string &port, const std::string &writer) override;
    void writer_offline(const std::string &port) override;
    void writer_stopped_answering(const std::string &port, const std::string &writer,
                                  const std::string &reason) override;
    void waiting(const std::string &port) override;
    void step_started(const std::string &port, const std::string &chip_id, size_t index,
                      size_t count, const std::string &step) override;
    void board_ended(const BoardEnd &board) override;
    bool paused() const override { return paused_.load(); }
    bool stop_requested() const override { return stop_.load(); }

    void pause(bool on);
    void stop();

    Snapshot snapshot() const;
    // The latest `limit` records, newest first.
    std::vector<std::shared_ptr<const Record>> records(size_t limit) const;
    uint64_t version() const;
    // Waits until the version differs from `seen` or the timeout ends; returns the version.
    uint64_t wait_for_change(uint64_t seen, std::chrono::milliseconds timeout) const;

    // Local midnight and the shift's beginning for a moment.
    WallClock::time_point day_start(WallClock::time_point t) const;
    WallClock::time_point shift_start(WallClock::time_point t) const;

private:
    Tile &tile(const std::string &port);
    void changed();
    void count_period(Counts &counts, WallClock::time_point &start, WallClock::time_point period,
                      bool passed);

    std::vector<int> shift_starts_;
    Now now_;
    std::atomic<bool> paused_{false};
    std::atomic<bool> stop_{false};

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    uint64_t version_ = 0;
    std::string recipe_;
    WallClock::time_point started_;
    std::map<std::string, Tile> tiles_;
    Counts run_;
    Counts shift_;
    Counts day_;
    WallClock::time_point shift_start_{};
    WallClock::time_point day_start_{};
    int64_t next_id_ = 1;
    std::deque<std::shared_ptr<const Record>> recent_; // newest first
    std::deque<std::shared_ptr<const Record>> failures_;
    std::map<std::string, Counts> by_recipe_;
    CycleTimes cycle_times_;
};

} // namespace kvat::status
