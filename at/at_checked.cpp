/*
 * Runs an engine operation, then compares the frame it left in ctx->rx_frame with the size that
 * frame's own code calls for, and hands the record to the caller only when the frame is long
 * enough. Operations that fill a caller's record go through a local copy first; those that return
 * a pointer are copied out afterwards, by the number of bytes needed. Offline status and broadcast
 * apply their own conditions instead of the common path. The measuring reads whatever frame the
 * context holds last, so it has to follow its operation before another exchange on that context.
 */
#include "at_checked.h"

#include <algorithm>

#include "at_shared.hpp"

namespace {

// Header (16 bytes) and CRC trailer around the payload.
constexpr uint32_t frame_overhead = 20;

// A block's header, then the data its count claims; the count is read only once it arrived.
uint32_t header_and_claim(const at_context *ctx, uint32_t header, uint32_t count_at,
                          uint32_t bound) {
    // Returning the bare header size is enough to make the reply count as short, without reading a
    // count from bytes that did not arrive.
    if (at_reply_payload(ctx) < header) {
        return header;
    }
    // Capping the claim before adding keeps the sum from wrapping: a count of 0xFFFFFFFF would
    // otherwise turn 8 + count into 7 and pass as a tiny record.
    const uint64_t claim = at_get_u32(ctx->rx_frame.payload + count_at);
    return static_cast<uint32_t>(header + std::min<uint64_t>(claim, bound));
}

// Failure is decided before any length is looked at, so a failed operation is never reported as
// short.
at_check measured(const at_context *ctx, bool ok) {
    if (!ok) {
        return AT_CHECK_FAILED;
    }
    return at_reply_payload(ctx) < at_reply_needs(ctx) ? AT_CHECK_SHORT : AT_CHECK_OK;
}

// A record copied out by the engine: kept only when the reply carried all of it.
template <typename Record>
at_check copied(at_context *ctx, Record *out, bool (*operation)(at_context *, Record *)) {
    if (ctx == nullptr || out == nullptr) {
        return AT_CHECK_FAILED;
    }
    Record record{};
    const at_check check = measured(ctx, operation(ctx, &record));
    if (check == AT_CHECK_OK) {
        *out = record;
    }
    return check;
}

// A record shown in place: copied out of rx_frame when the reply carried all it needs.
at_check copied_out(at_context *ctx, bool ok, const void *place, void *out) {
    // A null place counts as failure, so AT_CHECK_SHORT from here guarantees a usable pointer;
    // at_checked_read_memory() relies on that.
    const at_check check = measured(ctx, ok && place != nullptr);
    if (check == AT_CHECK_OK) {
        // The size comes from the reply, not from the type of out: bytes of the caller's record
        // past it keep their old values.
        std::memcpy(out, place, at_reply_needs(ctx));
    }
    return check;
}

// A record shown in place by the engine, copied out of it.
template <typename Record>
at_check shown(at_context *ctx, Record *out, bool (*operation)(at_context *, const Record **)) {
    if (ctx == nullptr || out == nullptr) {
        return AT_CHECK_FAILED;
    }
    const Record *place = nullptr;
    const bool ok = operation(ctx, &place);
    return copied_out(ctx, ok, place, out);
}

} // namespace

extern "C" uint32_t at_reply_payload(const at_context *ctx) {
    if (ctx == nullptr) {
        return 0;
    }
    const uint32_t length = ctx->rx_frame.length;
    // The comparison comes first because the subtraction is unsigned: a length of 28 gives 8,
    // while 20 or less gives 0 instead of wrapping.
    return length > frame_overhead ? std::min(length - frame_overhead, AT_PAYLOAD_MAX) : 0;
}

extern "C" uint32_t at_reply_needs(const at_context *ctx) {
    if (ctx == nullptr) {
        return 0;
    }
    switch (ctx->rx_frame.code) {
    case AT_RSP_WRITER_INFO:
        return sizeof(at_writer_info);
    case AT_RSP_WRITER_CONFIG:
        return sizeof(at_writer_config);
    case AT_RSP_TARGET_ID:
        return sizeof(at_target_id);
    case AT_RSP_PROJECT_INFO:
        return sizeof(at_project_info);
    case AT_RSP_NACK:
        return 4;
    case AT_RSP_BUSY:
        return sizeof(at_progress);
    case AT_RSP_TARGET_MEMORY:
        // A claim past the payload area cannot be carried, so it stays unmet.
        return header_and_claim(ctx, 8, 4, AT_PAYLOAD_MAX);
    case AT_RSP_OPTION_BYTE:
        return header_and_claim(ctx, 4, 0, AT_PAYLOAD_MAX);
    // A count of 3 needs 9 + 3 = 12 bytes. The cap here is AT_DATA_MAX, so a larger claim asks for
    // no more than a full data area.
    case AT_RSP_BROADCAST:
        return header_and_claim(ctx, 9, 5, AT_DATA_MAX);
    // With 0 needed, measured() accepts any payload and copied_out() copies nothing.
    default:
        return 0;
    }
}

extern "C" at_check at_checked_writer_info(at_context *ctx, at_writer_info *info) {
    return copied(ctx, info, at_get_writer_info);
}

extern "C" at_check at_checked_writer_config(at_context *ctx, at_writer_config *config) {
    return copied(ctx, config, at_get_writer_config);
}

extern "C" at_check at_checked_target_id(at_context *ctx, at_target_id *id) {
    return copied(ctx, id, at_get_target_id);
}

extern "C" at_check at_checked_read_memory(at_context *ctx, uint32_t address, uint32_t size,
                                           at_memory_block *block) {
    if (ctx == nullptr || block == nullptr) {
        return AT_CHECK_FAILED;
    }
    const at_memory_block *place = nullptr;
    const bool ok = at_read_target_memory(ctx, address, size, &place);
    const at_check check = copied_out(ctx, ok, place, block);
    // The 8 bytes are the same header that at_reply_needs() counts for this reply; the result
    // stays AT_CHECK_SHORT although block has been partly written.
    if (check == AT_CHECK_SHORT && at_reply_payload(ctx) >= 8) {
        std::memcpy(block, place, 8);
    }
    return check;
}

extern "C" at_check at_checked_read_option_byte(at_context *ctx, at_option_byte *option_byte) {
    return shown(ctx, option_byte, at_read_option_byte);
}

extern "C" at_check at_checked_project_info(at_context *ctx, at_project_info *info) {
    return shown(ctx, info, at_get_project_info);
}

extern "C" at_check at_checked_query_offline(at_context *ctx, at_offline_status *status) {
    if (ctx == nullptr || status == nullptr) {
        return AT_CHECK_FAILED;
    }
    at_offline_status read{};
    if (!at_query_offline(ctx, &read)) {
        return AT_CHECK_FAILED;
    }
    // Only the running state is measured, against the progress counters alone; other states are
    // passed on whatever the payload length.
    if (read.state == AT_OFFLINE_RUNNING && at_reply_payload(ctx) < sizeof read.progress) {
        return AT_CHECK_SHORT;
    }
    *status = read;
    return AT_CHECK_OK;
}

extern "C" at_check at_checked_broadcast(at_context *ctx, const void *data, uint32_t length,
                                         uint32_t word_param, uint8_t byte_param, bool wait,
                                         at_broadcast_msg *answer, int32_t timeout) {
    // The engine fills a local, so a short answer leaves the caller's buffer as it was.
    at_broadcast_msg read{};
    const bool ok = at_broadcast_ex(ctx, data, length, word_param, byte_param, wait,
                                    answer != nullptr ? &read : nullptr, timeout);
    if (!ok) {
        return AT_CHECK_FAILED;
    }
    // Without a wait the broadcast may count as delivered with no answer at all.
    if (!wait || answer == nullptr) {
        return AT_CHECK_OK;
    }
    if (at_reply_payload(ctx) < at_reply_needs(ctx)) {
        return AT_CHECK_SHORT;
    }
    *answer = read;
    return AT_CHECK_OK;
}
