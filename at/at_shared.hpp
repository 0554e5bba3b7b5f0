// Helpers shared by the engine's translation units; not part of the interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "at_bytes.h"
#include "at_engine.h"

namespace at_detail {

// rx_count and the event word are plain fields shared with the receiving thread.
inline std::atomic_ref<uint32_t> rx_count(at_context *ctx) {
    return std::atomic_ref<uint32_t>(ctx->rx_count);
}
inline std::atomic_ref<int32_t> event(at_context *ctx) {
    return std::atomic_ref<int32_t>(ctx->event);
}
// Bumped by the transaction's reset, read by the receiving side and the wait.
inline std::atomic_ref<uint32_t> rx_epoch(at_context *ctx) {
    return std::atomic_ref<uint32_t>(ctx->rx_epoch);
}
inline std::atomic_ref<uint32_t> rx_frame_epoch(at_context *ctx) {
    return std::atomic_ref<uint32_t>(ctx->rx_frame_epoch);
}
inline std::atomic_ref<uint32_t> rx_request(at_context *ctx) {
    return std::atomic_ref<uint32_t>(ctx->rx_request);
}
inline std::atomic_ref<uint32_t> rx_resync(at_context *ctx) {
    return std::atomic_ref<uint32_t>(ctx->rx_resync);
}
inline std::atomic_ref<uint32_t> refused(at_context *ctx) {
    return std::atomic_ref<uint32_t>(ctx->refused);
}

// Written by both threads (a reject on the receiving one, outcomes on the caller's).
inline std::atomic_ref<uint32_t> last_error(at_context *ctx) {
    return std::atomic_ref<uint32_t>(ctx->last_error);
}

// A parameterless acknowledged command; false for a missing context.
inline bool simple_command(at_context *ctx, uint32_t command, uint32_t timeout) {
    return ctx != nullptr && at_command(ctx, command, timeout);
}

// A reading operation whose record is copied out: one transaction, then size bytes of the
// expected reply's payload into record. False, record untouched, on any failure or a missing
// context or record.
bool read_record(at_context *ctx, uint32_t command, uint32_t reply, void *record, size_t size);

// A reading operation whose record is shown in place: on the expected reply *place points to
// rx_frame.payload, on any failure it is null. The caller has checked its arguments.
bool read_in_place(at_context *ctx, uint32_t command, uint32_t reply, const void **place);

} // namespace at_detail
