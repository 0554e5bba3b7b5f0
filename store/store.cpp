/*
 * Turns results, policies, days and offsets into the forms the store keeps, reads list files, and
 * chooses the backend for a location. is_server_location is the one test behind both that choice
 * and the masking: a location it refuses is a file path and is shown as it stands. For a URI,
 * shown_location masks what password_at finds, and location_warning compares the masked text with
 * the original. The functions share no state.
 */
#include "store.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <utility>

#include "pg_store.hpp"
#include "sqlite_store.hpp"

namespace kvat::store {

// The same words stand in the SQL of yield_sql and BoardWhere, so a text changed here must change
// there too. The switch has no default, which lets a compiler warn of a new result left out; the
// last return covers a value outside the enum.
std::string_view to_string(BoardResult result) {
    switch (result) {
    case BoardResult::pass:
        return "pass";
    case BoardResult::fail:
        return "fail";
    case BoardResult::interrupted:
        return "interrupted";
    }
    return "fail";
}

// Compares with to_string's own texts, so the two directions cannot differ. The match is exact:
// "Pass" gives none.
std::optional<BoardResult> parse_board_result(std::string_view text) {
    for (BoardResult result : {BoardResult::pass, BoardResult::fail, BoardResult::interrupted}) {
        if (text == to_string(result)) {
            return result;
        }
    }
    return std::nullopt;
}

std::string_view to_string(FailedNumber policy) {
    return policy == FailedNumber::give_back ? "return" : "void";
}

// Shifts the time by the station's offset and then reads it as UTC, so the time zone of the
// machine running this plays no part. 23:30 UTC with an offset of 60 becomes 00:30 and counts on
// the next day.
std::string BoardRecord::local_day() const {
    const auto local = time + std::chrono::minutes(utc_offset_minutes);
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(local));
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday);
    return text;
}

// 8 passed, 2 failed and 5 interrupted give 0.8. With no ended board the result is 0.0 instead of
// a division by zero.
double YieldRow::yield() const {
    const int64_t ended = passed + failed;
    return ended == 0 ? 0.0 : static_cast<double>(passed) / static_cast<double>(ended);
}

std::vector<std::string> read_list_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw StoreError("cannot read the list file " + path);
    }
    std::vector<std::string> values;
    std::map<std::string, size_t> lines;
    std::string line;
    // Dropped empty lines are counted too, so an error names the line as an editor shows it.
    for (size_t number = 1; std::getline(in, line); ++number) {
        if (line.ends_with('\r')) {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        // emplace leaves an entry that exists as it is, so seen->second is the line where the
        // value first stood.
        const auto [seen, fresh] = lines.emplace(line, number);
        if (!fresh) {
            throw StoreError(path + ":" + std::to_string(number) + ": '" + line +
                             "' repeats line " + std::to_string(seen->second));
        }
        values.push_back(line);
    }
    // getline ends the loop at the end of the file and on a read error alike; without this test a
    // list cut short would pass as complete.
    if (in.bad()) {
        throw StoreError("cannot read the list file " + path);
    }
    return values;
}

bool is_server_location(const std::string &location) {
    return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

namespace {

// Where the password of a URI is, if it has one: [first, last).
std::optional<std::pair<size_t, size_t>> password_at(const std::string &location, size_t from) {
    // A from of 0 asks for the user part, any other for the next password parameter at or after
    // it.
    if (from == 0) {
        const size_t authority = location.find("://") + 3;
        const size_t end = location.find_first_of("/?#", authority);
        const size_t at = location.rfind('@', end == std::string::npos ? location.size() : end);
        if (at == std::string::npos || at < authority) {
            return std::nullopt;
        }
        const size_t colon = location.find(':', authority);
        if (colon == std::string::npos || colon > at) {
            return std::nullopt;
        }
        return std::pair{colon + 1, at};
    }
    const size_t name = location.find("password=", from);
    if (name == std::string::npos) {
        return std::nullopt;
    }
    const size_t first = name + 9;
    return std::pair{first, std::min(location.find_first_of("&#", first), location.size())};
}

} // namespace

std::string shown_location(const std::string &location) {
    if (!is_server_location(location)) {
        return location;
    }
    std::string shown = location;
    const size_t query = shown.find('?');
    if (query != std::string::npos) {
        // Each round goes on behind the mask just written; starting at the same place would find
        // the same parameter forever.
        for (size_t from = query; const auto at = password_at(shown, from);) {
            shown.replace(at->first, at->second - at->first, "***");
            from = at->first + 3;
        }
    }
    if (const auto at = password_at(shown, 0)) {
        shown.replace(at->first, at->second - at->first, "***");
    }
    return shown;
}

std::string location_warning(const std::string &location) {
    // Masking is the test: a location that shown_location leaves unchanged gets no warning.
    if (shown_location(location) == location) {
        return {};
    }
    return "the password in " + shown_location(location) +
           " can be read by every user of this machine; keep it in a passfile (PGPASSFILE, "
           "~/.pgpass) or in PGPASSWORD instead";
}

std::unique_ptr<Store> open_store(const std::string &location, const OpenOptions &options) {
    if (is_server_location(location)) {
        return std::make_unique<pg::PgStore>(location, options);
    }
    return std::make_unique<sqlite::SqliteStore>(location, options);
}

std::string default_station() {
    // A name that is cut short may come without its end mark; the zeroed array and the length one
    // less keep the last byte zero.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "station";
    }
    return name;
}

// The offset is looked up for the given time, so it follows daylight saving and should not be kept
// for other times. tm_gmtoff is in seconds, east positive: 19800 gives 330.
int local_utc_offset_minutes(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    localtime_r(&seconds, &parts);
    return static_cast<int>(parts.tm_gmtoff / 60);
}

} // namespace kvat::store
