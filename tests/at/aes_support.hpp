// Byte strings for the AES tests, written as the published vectors write them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace kvat_test {

using Bytes = std::vector<uint8_t>;

inline Bytes from_hex(std::string_view hex) {
    auto nibble = [](char c) {
        return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    };
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    }
    return out;
}

} // namespace kvat_test
