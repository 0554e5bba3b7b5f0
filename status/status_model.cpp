#include "status_model.hpp"

#include <algorithm>
#include <ctime>

namespace kvat::status {

namespace {

// The C library keeps the time zone in globals that mktime may reload; its own lock is not one
// the thread sanitizer sees, so the station's threads take turns here.
std::mutex &time_zone_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::tm local_time(WallClock::time_point t) {
    const std::lock_guard lock(time_zone_mutex());
    const std::time_t seconds = WallClock::to_time_t(t);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &seconds);
#else
    localtime_r(&seconds, &tm);
#endif
    return tm;
}

// mktime normalises a day or minute out of range, and finds the offset of daylight saving time.
WallClock::time_point local_moment(std::tm tm, int day_offset, int minute_of_day) {
    tm.tm_mday += day_offset;
    tm.tm_hour = 0;
    tm.tm_min = minute_of_day;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    const std::lock_guard lock(time_zone_mutex());
    return WallClock::from_time_t(std::mktime(&tm));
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
}

WallClock::time_point Station::day_start(WallClock::time_point t) const {
    return local_moment(local_time(t), 0, 0);
}

WallClock::time_point Station::shift_start(WallClock::time_point t) const {
    const std::tm tm = local_time(t);
    if (shift_starts_.empty()) {
        return local_moment(tm, 0, 0);
    }
    const int minute = tm.tm_hour * 60 + tm.tm_min;
    const auto after = std::upper_bound(shift_starts_.begin(), shift_starts_.end(), minute);
    if (after == shift_starts_.begin()) {
        // Before the day's first shift: the previous day's last shift goes on.
        return local_moment(tm, -1, shift_starts_.back());
    }
    return local_moment(tm, 0, *(after - 1));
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
