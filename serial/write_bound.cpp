/*
 * Bounds a write's duration in milliseconds: the bytes' time on the wire, from the line settings,
 * plus a fixed margin.
 */
#include <algorithm>
#include <climits>
#include <cstdint>

#include "serial_port.hpp"

namespace serial {

uint32_t write_time_bound(const PortSettings &settings, int32_t count) {
    constexpr uint64_t k_margin_ms = 1000; // USB adapters and drivers add their own delays
    const uint64_t bits_per_byte = 1 + static_cast<uint64_t>(std::max(settings.data_bits, 5)) +
                                   (settings.parity != ParityNone ? 1 : 0) +
                                   (settings.stop_bits == StopOne ? 1 : 2);
    const uint64_t baud = static_cast<uint64_t>(std::max(settings.baud_rate, 1));
    const uint64_t bits = bits_per_byte * static_cast<uint64_t>(std::max(count, 0));
    // Rounds up: 100 bytes of 10 bits at 9600 baud take 104.17 ms, counted as 105, so 1105 is
    // returned.
    const uint64_t wire_ms = (bits * 1000 + baud - 1) / baud;
    return static_cast<uint32_t>(std::min<uint64_t>(wire_ms + k_margin_ms, UINT32_MAX));
}

} // namespace serial
