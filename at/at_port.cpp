// The engine's port layer. Kept alone in its translation unit so that a test or fuzz program can
// link its own clock and sleep in place of these.
#include <chrono>
#include <thread>

#include "at_protocol.h"

#ifdef _WIN32
#include <windows.h>

#include <timeapi.h>

namespace {
// Windows rounds sleeps up to its timer tick, 15.6 ms unless asked otherwise; the reply poll's
// 1 ms sleeps would each take a whole tick.
struct fine_timer {
    fine_timer() { timeBeginPeriod(1); }
    ~fine_timer() { timeEndPeriod(1); }
};
} // namespace
#endif

extern "C" uint32_t at_port_crc32(const void *data, int32_t len) {
    return at_crc32(data, len);
}

extern "C" void at_port_sleep(uint32_t ms) {
#ifdef _WIN32
    static const fine_timer timer;
#endif
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

extern "C" uint32_t at_port_clock(void) {
    using namespace std::chrono;
    static const steady_clock::time_point start = steady_clock::now();
    // Wraps after 49 days; callers only take unsigned differences.
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now() - start).count());
}
