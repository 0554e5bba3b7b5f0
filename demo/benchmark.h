// The fixed benchmark sequence run against the writer on one open link.
#pragma once

#include <cstdint>

#include "at_protocol.h"

// One row of the memory read test: [start, end) under a label.
struct chip_memory_range {
    uint32_t start;
    uint32_t end; // exclusive
    const char *label;
};

// The ranges walked by the memory read test, in order.
extern const chip_memory_range m_chip_memory[2];

// Initialises ctx with the other arguments and runs every step in order; true when all passed,
// false at the first failure (after printing its line).
bool run_benchmark(at_context *ctx, bool encrypt, at_write_fn write_fn, at_event_fn event_fn);

// Brings the target online: init, then a status poll every 50 ms for up to 10 s.
bool check_target_online(at_context *ctx);
