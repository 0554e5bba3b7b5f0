// Every engine operation described once, so that each failure row can be driven over all of them
// (by the scripted writer and by the virtual-clock program alike).
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "at_engine.h"
#include "scripted_writer.hpp"

namespace kvat_test {

// A byte pattern whose period (251) is not a divisor of any chunk or record size.
Bytes pattern(size_t size, uint8_t seed = 0);

// How an operation judges its reply.
enum class Kind {
    Ack,       // at_command: only an acknowledgement succeeds
    Download,  // at_load_project: acknowledged announcement, then acknowledged chunks
    Record,    // copies the expected data reply into the caller's record
    Pointer,   // hands out a pointer into rx_frame on the expected data reply, else null
    Offline,   // at_query_offline
    Broadcast, // at_broadcast_ex without the wait flag: silence or refusal count as delivered
    BroadcastWait
};

// The pointer place an operation writes.
enum class Slot { None, Block, OptionByte, Project };

// Everything an operation can write in the caller's memory.
struct Outputs {
    at_writer_info info;
    at_writer_config config;
    at_target_id id;
    at_offline_status offline;
    at_broadcast_msg answer;
    const at_memory_block *block;
    const at_option_byte *option_byte;
    const at_project_info *project;

    // Fills every record with a marker and every pointer with a non-null marker address.
    void mark();
    // True when nothing differs from mark() except the pointer in nulled, which must be null,
    // and, when state_written, offline.state (its progress counters must still be marked).
    bool unchanged(Slot nulled, bool state_written = false) const;
};

struct Operation {
    std::string name;
    uint32_t command; // the first request code it sends
    Kind kind;
    uint32_t timeout; // what it hands to the transaction
    Slot slot;        // where a pointer operation puts its result
    std::function<bool(at_context *, Outputs &)> call;
};

const std::vector<Operation> &operations();

inline std::ostream &operator<<(std::ostream &out, const Operation &op) {
    return out << op.name;
}
inline std::string operation_name(const testing::TestParamInfo<Operation> &info) {
    return info.param.name;
}

} // namespace kvat_test
