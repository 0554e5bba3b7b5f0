/*
 * Turns the parts of a board record into the texts the store keeps and back again: times as UTC
 * text with milliseconds, images and steps as JSON arrays. The list builders serve both the stored
 * texts and board_json(), so a change to their keys changes both, and the parse functions must
 * follow it.
 */
#include "record_text.hpp"

#include <cstdio>
#include <ctime>

namespace kvat::store {

namespace {

using json = nlohmann::json;

std::string dump(const json &value) {
    // Writers' texts need not be UTF-8: such bytes are replaced rather than fail the record.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Parsing with exceptions off gives a discarded value for broken text; that, like anything else
// that is no array, becomes an empty list, so the callers can loop without a check.
json parse(const std::string &text) {
    json value = json::parse(text, nullptr, false);
    return value.is_array() ? value : json::array();
}

json images_list(const std::vector<ImageHash> &images) {
    json list = json::array();
    for (const ImageHash &image : images) {
        list.push_back({{"file", image.file}, {"sha256", image.sha256}});
    }
    return list;
}

json steps_list(const std::vector<StepTime> &steps) {
    json list = json::array();
    for (const StepTime &step : steps) {
        list.push_back({{"step", step.step}, {"ms", step.ms}});
    }
    return list;
}

} // namespace

// The time is rounded down and not toward zero, so that times before 1970 come out right: for -1
// ms the seconds are (-1 - 999) / 1000 = -1, which leaves -1 + 1000 = 999 ms, giving
// 1969-12-31T23:59:59.999Z.
std::string utc_text(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(time).time_since_epoch().count();
    const std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(ms - static_cast<int64_t>(seconds) * 1000));
    return text;
}

// Reads what utc_text() writes and counts on its three digits of milliseconds. %d reads decimal
// even with a leading zero, so "08" is 8.
std::chrono::system_clock::time_point parse_utc_text(const std::string &text) {
    std::tm parts{};
    int ms = 0;
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &parts.tm_year, &parts.tm_mon,
                    &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &ms) != 7) {
        throw StoreError("a record has the time '" + text + "', which is not UTC as stored");
    }
    // A tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2. timegm() then
    // reads the fields as UTC whatever the local time zone is.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return std::chrono::system_clock::from_time_t(timegm(&parts)) + std::chrono::milliseconds(ms);
}

std::string images_text(const std::vector<ImageHash> &images) {
    return dump(images_list(images));
}

std::vector<ImageHash> parse_images_text(const std::string &text) {
    std::vector<ImageHash> images;
    for (const json &item : parse(text)) {
        // A key that an item lacks gives the default here, an empty text.
        images.push_back({item.value("file", ""), item.value("sha256", "")});
    }
    return images;
}

std::string steps_text(const std::vector<StepTime> &steps) {
    return dump(steps_list(steps));
}

std::vector<StepTime> parse_steps_text(const std::string &text) {
    std::vector<StepTime> steps;
    for (const json &item : parse(text)) {
        steps.push_back({item.value("step", ""), item.value("ms", int64_t{0})});
    }
    return steps;
}

// Padded to eight digits, so 4096 gives 0x00001000.
std::string hex_word(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// The ordered type keeps the keys in the order written here, where plain json would sort them.
nlohmann::ordered_json board_json(const BoardRecord &record) {
    nlohmann::ordered_json out = {
        {"id", record.id},
        {"utc", utc_text(record.time)},
        {"utc_offset_minutes", record.utc_offset_minutes},
        {"day", record.local_day()},
        {"station", record.station},
        {"tool_version", record.tool_version},
        {"port", record.port},
        {"writer_serial", record.writer_serial},
        {"chip_id", record.chip_id},
        {"recipe", record.recipe},
        {"recipe_hash", record.recipe_hash},
        {"images", images_list(record.images)},
        {"serial_pool", record.serial_pool},
        {"serial", record.serial},
        {"result", to_string(record.result)},
        {"exit_code", record.exit_code},
        {"failing_step", record.failing_step},
        {"retries", record.retries},
        {"steps", steps_list(record.steps)},
    };
    // Address and code appear only if the record has them, so a reader must allow for their
    // absence; a value of zero is still written.
    if (record.fail_address) {
        out["address"] = hex_word(*record.fail_address);
    }
    if (record.writer_error) {
        out["code"] = hex_word(*record.writer_error);
    }
    return out;
}

} // namespace kvat::store
