/*
 * Computes a table-driven CRC-32 and offers two integer helpers, bit reversal and rounding up. The
 * table is a compile-time constant, so no start-up step has to run before the first CRC.
 */
#include <array>

#include "at_protocol.h"

namespace {

// Table of the reflected polynomial 0xEDB88320, the bitwise algorithm folded per byte.
constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int bit = 0; bit < 8; ++bit) {
            r = (r & 1u) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
        }
        table[i] = r;
    }
    return table;
}

constexpr std::array<uint32_t, 256> crc_table = make_crc_table();

} // namespace

extern "C" uint32_t at_crc32(const void *data, int32_t len) {
    if (data == nullptr || len <= 0) {
        return 0;
    }
    const auto *bytes = static_cast<const uint8_t *>(data);
    uint32_t r = 0xFFFFFFFFu;
    for (int32_t i = 0; i < len; ++i) {
        r = crc_table[(r ^ bytes[i]) & 0xFFu] ^ (r >> 8);
    }
    return ~r;
}

extern "C" uint32_t at_bit_reverse(uint32_t value, uint32_t bits) {
    uint32_t result = 0;
    // Bits leave value from the low end and push earlier ones up, so 6 (110) with bits 3 gives 3
    // (011).
    for (uint32_t i = 0; i < bits && i < 32; ++i) {
        result = (result << 1) | ((value >> i) & 1u);
    }
    return result;
}

extern "C" uint32_t at_align_up(uint32_t value, uint32_t unit) {
    if (unit == 0 || value % unit == 0) {
        return value;
    }
    // 13 with a unit of 8 gives (1 + 1) * 8 = 16.
    return (value / unit + 1) * unit;
}
