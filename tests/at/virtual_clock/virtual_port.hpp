// A port layer whose clock only moves when the engine sleeps, linked in place of the real one:
// a time-out of any length passes at once, and elapsed time is exact.
#pragma once

#include <cstdint>

namespace virtual_port {

void set_clock(uint32_t ms);
uint32_t clock();
// Calls of the engine's CRC entry so far.
uint32_t crc_calls();

} // namespace virtual_port
