// The values of a serial number step: counters as binary or as text from a template, and list
// files, each value encoded as the bytes written to the board.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "recipe.hpp"

namespace kvat::recipe {

// The calendar date that a template's date fields show.
struct SerialDate {
    int year = 1970;
    unsigned month = 1;
    unsigned day = 1;
    unsigned iso_week = 1; // ISO 8601: week 1 holds the year's first Thursday
};

SerialDate serial_date(std::chrono::sys_days day);

// Checks a template: printable ASCII, "{seq}" or "{seq:0N}" exactly once, date fields {yyyy} {yy}
// {mm} {dd} {ww}, "{{" and "}}" for braces. Throws std::invalid_argument saying what is wrong.
void check_template(std::string_view text);
// Bytes of the expansion for seq, whatever the date: date fields have fixed widths.
size_t template_length(std::string_view text, uint64_t seq);
std::string expand_template(std::string_view text, uint64_t seq, const SerialDate &date);

// The largest value a counter of this format and width can write (for text, whose expansion
// still fits width); throws std::invalid_argument when not even one value fits.
uint64_t counter_limit(const SerialStep &step);

// How many numbers the step can hand out.
uint64_t serial_count(const SerialStep &step);

// The bytes written for the index-th number (0 for the first), width bytes long.
std::vector<uint8_t> serial_value(const SerialStep &step, uint64_t index, const SerialDate &date);

// One line of a list file as the width bytes it writes: hex digits (pairs may be split by ':' or
// '-') or text padded with zero bytes. Throws std::invalid_argument saying what is wrong.
std::vector<uint8_t> list_value(std::string_view line, SerialFormat format, uint32_t width);

} // namespace kvat::recipe
