#include "status_model.hpp"

#include <algorithm>
#include <ctime>

namespace kvat::status {

namespace {

std::tm local_time(WallClock::time_point t) {
    const std::time_t seconds = WallClock::to_time_t(t);
    std::tm tm{};
    localtime_r(&seconds, &tm);
    return tm;
}

// The moment at minute_of_day of the local day day_offset days from t's (whose broken-down local
// time is tm): found with t's offset from UTC, then corrected by the offset in force at the guess,
// for a change of daylight saving time in between. Not mktime: it reloads the time zone at every
// call, under a lock of the C library's that other threads' localtime_r does not take.
WallClock::time_point local_moment(WallClock::time_point t, const std::tm &tm, int day_offset,
                                   int minute_of_day) {
    using std::chrono::seconds;
    const seconds since_midnight(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
    const WallClock::time_point guess = std::chrono::floor<seconds>(t) - since_midnight +
                                        std::chrono::hours(24 * day_offset) +
                                        std::chrono::minutes(minute_of_day);
    return guess + seconds(tm.tm_gmtoff - local_time(guess).tm_gmtoff);
}

std::string joined(const std::vector<std::string> &values) {
    std::string text;
    for (const std::string &value : values) {
        text += (text.empty() ? "" : ", ") + value;
    }
    return text;
}

void push_newest(std::deque<std::shared_ptr<const Record>> &list,
                 const std::shared_ptr<const Record> &record, size_t limit) {
    list.push_front(record);
    if (list.size() > limit) {
        list.pop_back();
    }
}

} // namespace

const char *state_name(TileState state) {
    switch (state) {
    case TileState::Offline:
        return "offline";
    case TileState::Waiting:
        return "waiting";
    case TileState::Running:
        return "running";
    case TileState::Passed:
        return "passed";
    case TileState::Failed:
        return "failed";
    }
    return "offline";
}

Station::Station(std::vector<int> shift_starts, Now now)
    : shift_starts_(std::move(shift_starts)), now_(std::move(now)), started_(now_()) {
    std::sort(shift_starts_.begin(), shift_starts_.end());
    // Loads the time zone once, before any thread of the station asks for local time.
    tzset();
}

WallClock::time_point Station::day_start(WallClock::time_point t) const {
    return local_moment(t, local_time(t), 0, 0);
}

WallClock::time_point Station::shift_start(WallClock::time_point t) const {
    const std::tm tm = local_time(t);
    if (shift_starts_.empty()) {
        return local_moment(t, tm, 0, 0);
    }
    const int minute = tm.tm_hour * 60 + tm.tm_min;
    const auto after = std::upper_bound(shift_starts_.begin(), shift_starts_.end(), minute);
    if (after == shift_starts_.begin()) {
        // Before the day's first shift: the previous day's last shift goes on.
        return local_moment(t, tm, -1, shift_starts_.back());
    }
    return local_moment(t, tm, 0, *(after - 1));
}

Tile &Station::tile(const std::string &port) {
    Tile &tile = tiles_[port];
    tile.port = port;
    return tile;
}

void Station::changed() {
    ++version_;
    changed_.notify_all();
}

void Station::cycle_started(const std::string &recipe) {
    const std::lock_guard lock(mutex_);
    recipe_ = recipe;
    changed();
}

// Only what falls in the shift and the day under way counts: the run's own counts are its own.
void Station::recorded_before(WallClock::time_point time, bool passed) {
    const WallClock::time_point now = now_();
    const WallClock::time_point shift = shift_start(time);
    const WallClock::time_point day = day_start(time);
    const bool this_shift = shift == shift_start(now);
    const bool this_day = day == day_start(now);
    const std::lock_guard lock(mutex_);
    if (this_shift) {
        count_period(shift_, shift_start_, shift, passed);
    }
    if (this_day) {
        count_period(day_, day_start_, day, passed);
    }
    changed();
}

void Station::writer_online(const std::string &port, const std::string &writer) {
    const std::lock_guard lock(mutex_);
    Tile &t = tile(port);
    t = Tile{};
    t.port = port;
    t.writer = writer;
    t.state = TileState::Waiting;
    changed();
}

// A port that never had a writer is no writer's tile; one already offline changes nothing, as
// the cycle says so at every try.
void Station::writer_offline(const std::string &port) {
    const std::lock_guard lock(mutex_);
    const auto found = tiles_.find(port);
    if (found == tiles_.end() || found->second.state == TileState::Offline) {
        return;
    }
    found->second.state = TileState::Offline;
    found->second.step.clear();
    changed();
}

// Offline, but as a writer that was there: its tile says what became of it.
void Station::writer_stopped_answering(const std::string &port, const std::string &writer,
                                       const std::string &reason) {
    const std::lock_guard lock(mutex_);
    Tile &t = tile(port);
    t = Tile{};
    t.port = port;
    t.writer = writer;
    t.reason = reason;
    changed();
}

// A passed or failed board stays on its tile until it is removed; the failures list keeps it.
void Station::waiting(const std::string &port) {
    const std::lock_guard lock(mutex_);
    Tile &t = tile(port);
    const std::string writer = t.writer;
    t = Tile{};
    t.port = port;
    t.writer = writer;
    t.state = TileState::Waiting;
    changed();
}

void Station::step_started(const std::string &port, const std::string &chip_id, size_t index,
                           size_t count, const std::string &step) {
    const std::lock_guard lock(mutex_);
    Tile &t = tile(port);
    if (index == 0 || t.state != TileState::Running) {
        t.serial.clear();
        t.reason.clear();
        t.seconds = 0;
    }
    t.state = TileState::Running;
    t.chip_id = chip_id;
    t.step = step;
    t.step_index = index;
    t.step_count = count;
    changed();
}

void Station::count_period(Counts &counts, WallClock::time_point &start,
                           WallClock::time_point period, bool passed) {
    if (start != period) {
        start = period;
        counts = Counts{};
    }
    ++(passed ? counts.passed : counts.failed);
}

void Station::board_ended(const BoardEnd &board) {
    const WallClock::time_point now = now_();
    const WallClock::time_point shift = shift_start(now);
    const WallClock::time_point day = day_start(now);
    const std::lock_guard lock(mutex_);
    Tile &t = tile(board.port);
    t.writer = board.writer.empty() ? t.writer : board.writer;
    t.chip_id = board.chip_id;
    t.serial = joined(board.serials);
    t.step.clear();
    t.seconds = board.seconds;
    if (board.result == BoardResult::Interrupted) {
        t.state = TileState::Waiting;
        t.reason.clear();
        changed();
        return;
    }
    const bool passed = board.result == BoardResult::Pass;
    t.state = passed ? TileState::Passed : TileState::Failed;
    t.reason = passed ? "" : board.reason;

    auto record = std::make_shared<Record>();
    record->id = next_id_++;
    record->time = now;
    record->recipe = recipe_;
    record->port = board.port;
    record->writer = t.writer;
    record->chip_id = board.chip_id;
    record->serial = t.serial;
    record->passed = passed;
    record->reason = t.reason;
    record->failed_step = passed ? "" : board.failed_step;
    record->seconds = board.seconds;
    push_newest(recent_, record, k_recent_records);
    if (!passed) {
        push_newest(failures_, record, k_latest_failures);
    }

    ++(passed ? run_.passed : run_.failed);
    Counts &recipe_counts = by_recipe_[recipe_];
    ++(passed ? recipe_counts.passed : recipe_counts.failed);
    count_period(shift_, shift_start_, shift, passed);
    count_period(day_, day_start_, day, passed);
    const auto bucket =
        std::lower_bound(std::begin(k_cycle_buckets), std::end(k_cycle_buckets), board.seconds);
    ++cycle_times_.buckets[bucket - std::begin(k_cycle_buckets)];
    cycle_times_.sum += board.seconds;
    ++cycle_times_.count;
    changed();
}

void Station::pause(bool on) {
    const std::lock_guard lock(mutex_);
    paused_.store(on);
    changed();
}

void Station::stop() {
    const std::lock_guard lock(mutex_);
    stop_.store(true);
    changed();
}

Snapshot Station::snapshot() const {
    const WallClock::time_point now = now_();
    Snapshot s;
    s.now = now;
    s.shift_start = shift_start(now);
    s.day_start = day_start(now);
    const std::lock_guard lock(mutex_);
    s.version = version_;
    s.recipe = recipe_;
    s.started = started_;
    s.paused = paused_.load();
    s.stopping = stop_.load();
    s.tiles.reserve(tiles_.size());
    for (const auto &[port, tile] : tiles_) {
        s.tiles.push_back(tile);
    }
    s.run = run_;
    // A period that has ended since its last board counts nothing yet.
    s.shift = shift_start_ == s.shift_start ? shift_ : Counts{};
    s.day = day_start_ == s.day_start ? day_ : Counts{};
    s.failures.assign(failures_.begin(), failures_.end());
    s.by_recipe = by_recipe_;
    s.cycle_times = cycle_times_;
    return s;
}

std::vector<std::shared_ptr<const Record>> Station::records(size_t limit) const {
    const std::lock_guard lock(mutex_);
    const size_t n = std::min(limit, recent_.size());
    return {recent_.begin(), recent_.begin() + static_cast<std::ptrdiff_t>(n)};
}

uint64_t Station::version() const {
    const std::lock_guard lock(mutex_);
    return version_;
}

uint64_t Station::wait_for_change(uint64_t seen, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return version_ != seen; });
    return version_;
}

} // namespace kvat::status
