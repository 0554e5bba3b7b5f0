// Numbers the user types and byte blocks shown to the user.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kvat {

// A decimal or 0x-prefixed hexadecimal number (either case) of at most max. Signs, blanks and
// empty text are refused. Throws InputError("'TEXT' is not a number" or "'TEXT' is above MAX").
uint64_t parse_number(std::string_view text, uint64_t max = UINT32_MAX);

// "0x" and value in upper-case hex digits, zero-padded to at least digits: addresses, codes.
std::string hex_number(uint64_t value, int digits = 0);

// Appends byte as two hex digits, upper case unless lower.
void append_hex_byte(std::string &text, uint8_t byte, bool lower = false);

// Bytes as two lower-case hex digits each, without separators (JSON data, chip ids).
std::string hex_string(const uint8_t *bytes, size_t count);

// A message that ends a sentence (the serial kit's do), for more text to follow it after ", " or
// "; ": without its full stop.
std::string_view without_full_stop(std::string_view message);

// Lines of "AAAAAAAA: 16 hex bytes  |ascii|", each ending in "\n", the first at address; a short
// last line is padded so its text column lines up. Unprintable bytes show as '.'.
std::string format_hex_dump(uint32_t address, std::span<const uint8_t> bytes);

} // namespace kvat
