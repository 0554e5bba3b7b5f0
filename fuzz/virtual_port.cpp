// The engine's port layer on a virtual clock. A program that links this file defines every symbol
// of the library's port object, so the linker never pulls that object in: sleeping costs nothing
// and every time-out passes in an instant.
#include <utility>

#include "fake_writer.hpp"

namespace kvat_fuzz::virtual_clock {

namespace {
uint32_t start_ms = 0;
uint64_t elapsed_ms = 0;
std::function<void(uint64_t)> sleep_hook;
} // namespace

void reset(uint32_t start) {
    start_ms = start;
    elapsed_ms = 0;
}

uint64_t elapsed() {
    return elapsed_ms;
}

void on_sleep(std::function<void(uint64_t)> hook) {
    sleep_hook = std::move(hook);
}

} // namespace kvat_fuzz::virtual_clock

using namespace kvat_fuzz;

extern "C" uint32_t at_port_crc32(const void *data, int32_t len) {
    return at_crc32(data, len);
}

extern "C" void at_port_sleep(uint32_t ms) {
    virtual_clock::elapsed_ms += ms;
    if (virtual_clock::sleep_hook) {
        virtual_clock::sleep_hook(virtual_clock::elapsed_ms);
    }
}

// Starts wherever the harness says, near the 32-bit wrap included: only differences count.
extern "C" uint32_t at_port_clock(void) {
    return virtual_clock::start_ms + static_cast<uint32_t>(virtual_clock::elapsed_ms);
}
