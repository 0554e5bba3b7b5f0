#include "store.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>

#include "sqlite_store.hpp"

namespace kvat::store {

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
    for (size_t number = 1; std::getline(in, line); ++number) {
        if (line.ends_with('\r')) {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        const auto [seen, fresh] = lines.emplace(line, number);
        if (!fresh) {
            throw StoreError(path + ":" + std::to_string(number) + ": '" + line +
                             "' repeats line " + std::to_string(seen->second));
        }
        values.push_back(line);
    }
    if (in.bad()) {
        throw StoreError("cannot read the list file " + path);
    }
    return values;
}

std::unique_ptr<Store> open_store(const std::string &location, const OpenOptions &options) {
    if (location.starts_with("postgresql://") || location.starts_with("postgres://")) {
        throw StoreError("this kvat has no PostgreSQL support: give a file path for --db");
    }
    return std::make_unique<sqlite::SqliteStore>(location, options);
}

std::string default_station() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "station";
    }
    return name;
}

int local_utc_offset_minutes(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    localtime_r(&seconds, &parts);
    return static_cast<int>(parts.tm_gmtoff / 60);
}

} // namespace kvat::store
