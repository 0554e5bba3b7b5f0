/*
 * Turns a Snapshot or a list of records into the text the server sends: JSON for the API and the
 * event stream, Prometheus text for the metrics. The functions keep no state and take no lock;
 * they work on what Station has already handed out, so formatting does not hold up a running
 * cycle. The JSON is built from the inside out, tiles and counts first, and the finished document
 * goes through dumped. The metrics are appended to one string, a head before its samples.
 */
#include "status_documents.hpp"

#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

namespace kvat::status {

namespace {

using Json = nlohmann::ordered_json;

// Null while no board has ended, so that a reader can tell no yield yet from a yield of 0. The
// cast comes before the division: 3 passed and 1 failed give 0.75, where whole numbers would give
// 0.
Json yield_of(const Counts &counts) {
    const int64_t ended = counts.passed + counts.failed;
    return ended == 0 ? Json() : Json(static_cast<double>(counts.passed) / ended);
}

Json counts_json(const Counts &counts) {
    return {{"passed", counts.passed}, {"failed", counts.failed}, {"yield", yield_of(counts)}};
}

Json tile_json(const Tile &tile) {
    Json doc = {{"port", tile.port},
                {"writer", tile.writer},
                {"state", state_name(tile.state)},
                {"chip_id", tile.chip_id},
                {"serial", tile.serial}};
    if (tile.state == TileState::Running) {
        doc["step"] = tile.step;
        // Counted from 1 for people, while progress counts the steps already done: index 2 of 4
        // gives step_index 3 and progress 0.5. A count of 0 gives 0.0 instead of a division by
        // zero.
        doc["step_index"] = tile.step_index + 1;
        doc["step_count"] = tile.step_count;
        doc["progress"] =
            tile.step_count == 0 ? 0.0 : static_cast<double>(tile.step_index) / tile.step_count;
    }
    // An offline tile has a reason when its writer stopped answering; one that went offline while
    // waiting has none, and the key is then left out.
    if (tile.state == TileState::Failed ||
        (tile.state == TileState::Offline && !tile.reason.empty())) {
        doc["reason"] = tile.reason;
    }
    if (tile.state == TileState::Passed || tile.state == TileState::Failed) {
        doc["seconds"] = tile.seconds;
    }
    return doc;
}

Json record_json(const Record &record) {
    Json doc = {{"id", record.id},          {"time", utc_text(record.time)},
                {"recipe", record.recipe},  {"port", record.port},
                {"writer", record.writer},  {"chip_id", record.chip_id},
                {"serial", record.serial},  {"result", record.passed ? "pass" : "fail"},
                {"seconds", record.seconds}};
    if (!record.passed) {
        doc["reason"] = record.reason;
        doc["failed_step"] = record.failed_step;
    }
    return doc;
}

Json records_array(const std::vector<std::shared_ptr<const Record>> &records) {
    // Made an array at once: a default Json is null, and an empty list must come out as [].
    Json list = Json::array();
    for (const auto &record : records) {
        list.push_back(record_json(*record));
    }
    return list;
}

// Invalid UTF-8 from a writer's answer is replaced, not a reason to fail the whole document.
std::string dumped(const Json &doc) {
    // The -1 keeps the document on a single line; status_event relies on that, as it puts the
    // whole text in one data field.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A label value with its backslashes, quotes and line feeds escaped.
std::string label(const std::string &value) {
    std::string text;
    for (const char c : value) {
        if (c == '\\' || c == '"') {
            text += '\\';
            text += c;
        } else if (c == '\n') {
            text += "\\n";
        } else {
            text += c;
        }
    }
    return text;
}

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

void metric_head(std::string &out, const char *name, const char *type, const char *help) {
    out += std::string("# HELP ") + name + " " + help + "\n";
    out += std::string("# TYPE ") + name + " " + type + "\n";
}

void cycle_histogram(std::string &out, const CycleTimes &times) {
    metric_head(out, "kvat_board_cycle_seconds", "histogram",
                "Time of a board's cycle, from its first step to its result.");
    // Station counts a board in one bucket, but the format wants each bucket to include the
    // smaller ones. Boards of 0.5, 1.5 and 1.7 seconds are stored as 1 and 2, and come out as 1
    // for le=1 and 3 for le=2. The loop runs one past the bounds, so +Inf ends at the total.
    uint64_t cumulative = 0;
    for (size_t i = 0; i <= k_cycle_bucket_count; ++i) {
        cumulative += times.buckets[i];
        const std::string le = i < k_cycle_bucket_count ? number(k_cycle_buckets[i]) : "+Inf";
        out += "kvat_board_cycle_seconds_bucket{le=\"" + le + "\"} " + std::to_string(cumulative) +
               "\n";
    }
    out += "kvat_board_cycle_seconds_sum " + number(times.sum) + "\n";
    out += "kvat_board_cycle_seconds_count " + std::to_string(times.count) + "\n";
}

} // namespace

std::string utc_text(WallClock::time_point t) {
    // The two platforms take the same arguments in opposite order. Both fill a tm of the caller's,
    // as several server threads may be here at once and plain gmtime shares one.
    const std::time_t seconds = WallClock::to_time_t(t);
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &seconds);
#else
    gmtime_r(&seconds, &tm);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string status_json(const Snapshot &s) {
    Json writers = Json::array();
    for (const Tile &tile : s.tiles) {
        writers.push_back(tile_json(tile));
    }
    std::vector<std::shared_ptr<const Record>> failures(s.failures.begin(), s.failures.end());
    Json doc = {{"version", s.version},
                {"recipe", s.recipe},
                {"started", utc_text(s.started)},
                {"time", utc_text(s.now)},
                {"paused", s.paused},
                {"stopping", s.stopping},
                {"writers", writers},
                {"counters", counts_json(s.run)}};
    doc["shift"] = counts_json(s.shift);
    doc["shift"]["start"] = utc_text(s.shift_start);
    doc["day"] = counts_json(s.day);
    doc["day"]["start"] = utc_text(s.day_start);
    doc["failures"] = records_array(failures);
    return dumped(doc);
}

std::string records_json(const std::vector<std::shared_ptr<const Record>> &records) {
    return dumped(Json{{"records", records_array(records)}});
}

std::string metrics_text(const Snapshot &s) {
    std::string out;
    metric_head(out, "kvat_boards_passed_total", "counter", "Boards that passed, by recipe.");
    // A recipe appears once its first board has ended, and then in both metrics, with 0 for a
    // result it has not had.
    for (const auto &[recipe, counts] : s.by_recipe) {
        out += "kvat_boards_passed_total{recipe=\"" + label(recipe) + "\"} " +
               std::to_string(counts.passed) + "\n";
    }
    metric_head(out, "kvat_boards_failed_total", "counter", "Boards that failed, by recipe.");
    for (const auto &[recipe, counts] : s.by_recipe) {
        out += "kvat_boards_failed_total{recipe=\"" + label(recipe) + "\"} " +
               std::to_string(counts.failed) + "\n";
    }
    cycle_histogram(out, s.cycle_times);
    size_t online = 0;
    for (const Tile &tile : s.tiles) {
        online += tile.state != TileState::Offline;
    }
    metric_head(out, "kvat_writers_online", "gauge", "Writers the cycle is connected to.");
    out += "kvat_writers_online " + std::to_string(online) + "\n";
    metric_head(out, "kvat_station_paused", "gauge", "1 while the station is paused.");
    out += std::string("kvat_station_paused ") + (s.paused ? "1" : "0") + "\n";
    return out;
}

} // namespace kvat::status
