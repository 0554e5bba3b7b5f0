/*
 * Keeps the time and a CRC count in two process-wide atomics: at_port_sleep advances the clock and
 * returns at once, and at_port_crc32 counts the call before at_crc32 computes the result.
 */
#include "virtual_port.hpp"

#include <atomic>

#include "at_protocol.h"

namespace {

std::atomic<uint32_t> now{0};
std::atomic<uint32_t> crcs{0};

} // namespace

extern "C" uint32_t at_port_crc32(const void *data, int32_t len) {
    crcs.fetch_add(1);
    return at_crc32(data, len);
}

extern "C" void at_port_sleep(uint32_t ms) {
    now.fetch_add(ms);
}

extern "C" uint32_t at_port_clock(void) {
    return now.load();
}

namespace virtual_port {

void set_clock(uint32_t ms) {
    now.store(ms);
}

uint32_t clock() {
    return now.load();
}

uint32_t crc_calls() {
    return crcs.load();
}

} // namespace virtual_port
