/*
 * Converts between numbers or bytes and the text a user types or reads. Parsing is strict: the
 * whole text must be digits of one base, and a value above the limit is refused before it can
 * overflow. The hex functions build on each other, with append_hex_byte producing the digit pairs
 * for both plain strings and dumps.
 */
#include "user_text.hpp"

#include <cstdio>

#include "image.hpp"

namespace kvat {

namespace {

int digit_value(char c, unsigned base) {
    int value = -1;
    if (c >= '0' && c <= '9') {
        value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
        value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        value = c - 'A' + 10;
    }
    // Letters get their value first and are then refused by base: 'a' is 10, which base 10 turns
    // into -1.
    return value >= 0 && static_cast<unsigned>(value) < base ? value : -1;
}

} // namespace

uint64_t parse_number(std::string_view text, uint64_t max) {
    const std::string quoted = "'" + std::string(text) + "'";
    unsigned base = 10;
    std::string_view digits = text;
    // A bare "0x" is too short to count as a prefix and is later refused at its 'x'.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    if (digits.empty()) {
        throw InputError(quoted + " is not a number");
    }
    uint64_t value = 0;
    for (char c : digits) {
        const int digit = digit_value(c, base);
        if (digit < 0) {
            throw InputError(quoted + " is not a number");
        }
        // Tests before multiplying, so value cannot overflow. With max 255, "256" arrives at value
        // 25 and digit 6, and 25 is above (255 - 6) / 10 = 24. The first test keeps max - digit
        // from wrapping when max is below the digit.
        if (static_cast<uint64_t>(digit) > max ||
            value > (max - static_cast<uint64_t>(digit)) / base) {
            throw InputError(quoted + " is above " +
                             (base == 16 ? hex_number(max) : std::to_string(max)));
        }
        value = value * base + static_cast<uint64_t>(digit);
    }
    return value;
}

std::string hex_number(uint64_t value, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

void append_hex_byte(std::string &text, uint8_t byte, bool lower) {
    const char *digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    text += digits[byte >> 4];
    text += digits[byte & 0xF];
}

std::string hex_string(const uint8_t *bytes, size_t count) {
    std::string text;
    text.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        append_hex_byte(text, bytes[i], true);
    }
    return text;
}

// Removes one full stop at most. The result points into the caller's text and must not outlive it.
std::string_view without_full_stop(std::string_view message) {
    if (!message.empty() && message.back() == '.') {
        message.remove_suffix(1);
    }
    return message;
}

std::string format_hex_dump(uint32_t address, std::span<const uint8_t> bytes) {
    std::string text;
    // Addresses are added in 64 bits, so a dump running past 0xFFFFFFFF goes on with nine digits
    // instead of wrapping to zero.
    for (size_t line = 0; line < bytes.size(); line += 16) {
        // The dump's addresses go without the 0x of a number in a sentence.
        text += hex_number(uint64_t{address} + line, 8).substr(2) + ":";
        std::string ascii;
        for (size_t i = line; i < line + 16; ++i) {
            if (i < bytes.size()) {
                text += ' ';
                append_hex_byte(text, bytes[i]);
                ascii += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
            } else {
                // As wide as a blank and two digits, which keeps the text column in place.
                text += "   ";
            }
        }
        text += "  |" + ascii + "|\n";
    }
    return text;
}

} // namespace kvat
