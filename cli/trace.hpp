// --trace: every frame in both directions, one decoded line each on standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "console.hpp"

namespace kvat {

// The name of a command or reply code as the trace shows it.
std::string code_name(uint32_t code, bool outgoing);
// One line for a whole frame (magic included): direction, code name, length, payload summary
// and whether the CRC matches.
std::string describe_frame(bool outgoing, const uint8_t *frame, size_t size);

// Cuts the byte streams of both directions into frames; outgoing bytes come from the command's
// thread, incoming ones from the port's monitor thread.
class FrameTracer {
public:
    explicit FrameTracer(Reporter &reporter) : reporter_(reporter) {}
    void bytes(bool outgoing, const uint8_t *data, size_t count);

private:
    void drain(bool outgoing, std::vector<uint8_t> &held);

    Reporter &reporter_;
    std::mutex mutex_;
    std::vector<uint8_t> held_[2];
};

} // namespace kvat
