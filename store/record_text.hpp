// How a board record's fields are written as text: shared by the backends and the exports.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store.hpp"

namespace kvat::store {

// 2026-12-21T08:13:28.123Z, to the millisecond.
std::string utc_text(std::chrono::system_clock::time_point time);
std::chrono::system_clock::time_point parse_utc_text(const std::string &text);

std::string images_text(const std::vector<ImageHash> &images);
std::vector<ImageHash> parse_images_text(const std::string &text);
std::string steps_text(const std::vector<StepTime> &steps);
std::vector<StepTime> parse_steps_text(const std::string &text);

// The record as the JSON lines export writes it.
nlohmann::ordered_json board_json(const BoardRecord &record);
// 0x0000ABCD, as the tool's messages show addresses and codes.
std::string hex_word(uint32_t value);

} // namespace kvat::store
