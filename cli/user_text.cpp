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
    return value >= 0 && static_cast<unsigned>(value) < base ? value : -1;
}

} // namespace

uint64_t parse_number(std::string_view text, uint64_t max) {
    const std::string quoted = "'" + std::string(text) + "'";
    unsigned base = 10;
    std::string_view digits = text;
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
        if (static_cast<uint64_t>(digit) > max ||
            value > (max - static_cast<uint64_t>(digit)) / base) {
            char limit[24];
            std::snprintf(limit, sizeof limit, base == 16 ? "0x%llX" : "%llu",
                          static_cast<unsigned long long>(max));
            throw InputError(quoted + " is above " + limit);
        }
        value = value * base + static_cast<uint64_t>(digit);
    }
    return value;
}

std::string format_hex_dump(uint32_t address, std::span<const uint8_t> bytes) {
    std::string text;
    for (size_t line = 0; line < bytes.size(); line += 16) {
        char piece[16];
        std::snprintf(piece, sizeof piece,
                      "%08llX:", static_cast<unsigned long long>(uint64_t{address} + line));
        text += piece;
        std::string ascii;
        for (size_t i = line; i < line + 16; ++i) {
            if (i < bytes.size()) {
                std::snprintf(piece, sizeof piece, " %02X", bytes[i]);
                text += piece;
                ascii += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
            } else {
                text += "   ";
            }
        }
        text += "  |" + ascii + "|\n";
    }
    return text;
}

} // namespace kvat
