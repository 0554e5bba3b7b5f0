/*
 * Downloads projects to the writer and runs the offline and broadcast commands. Operations that
 * carry data lay their fields into tx_frame.payload first and then start the transaction, which
 * sizes and sends what it finds there. A download is one announcement followed by chunks in
 * ascending order, each waiting for its acknowledgement. Replies are read from the same context's
 * rx_frame, so they must be used or copied before the next request.
 */
#include <algorithm>
#include <cstring>

#include "at_shared.hpp"

namespace {

// A name of exactly 16 characters fills the field and travels without a terminating zero.
constexpr size_t name_field = 16;

} // namespace

extern "C" bool at_load_project_data(at_context *ctx, const void *data, uint32_t length,
                                     uint32_t offset) {
    if (ctx == nullptr || data == nullptr) {
        return false;
    }
    // The data field holds 256 bytes; a longer chunk would overrun the request frame.
    if (length > AT_DATA_MAX) {
        at_set_error(ctx, AT_ERR_REQUEST_TOO_LARGE);
        return false;
    }
    at_put_u32(ctx->tx_frame.payload, offset);
    at_put_u32(ctx->tx_frame.payload + 4, length);
    std::memcpy(ctx->tx_frame.payload + 8, data, length);
    return at_command(ctx, AT_CMD_LOAD_PROJECT_DATA, AT_DEFAULT_TIMEOUT_MS);
}

extern "C" bool at_announce_project(at_context *ctx, const char *name, uint32_t size,
                                    uint32_t crc32) {
    if (ctx == nullptr || name == nullptr) {
        return false;
    }
    // Looking one byte past the field is enough to tell a name that fits from one that is too
    // long, without reading further: a 40-character name yields 17.
    const size_t name_length = strnlen(name, name_field + 1);
    if (name_length > name_field) {
        at_set_error(ctx, AT_ERR_NAME_TOO_LONG);
        return false;
    }
    uint8_t *payload = ctx->tx_frame.payload;
    // Clears what an earlier request left in the field, so a shorter name ends in zeros.
    std::memset(payload, 0, name_field);
    std::memcpy(payload, name, name_length);
    at_put_u32(payload + 16, size);
    at_put_u32(payload + 20, crc32);
    return at_command(ctx, AT_CMD_LOAD_PROJECT, AT_DEFAULT_TIMEOUT_MS);
}

extern "C" bool at_load_project(at_context *ctx, const char *name, const void *image, uint32_t size,
                                at_progress_fn progress) {
    if (ctx == nullptr || name == nullptr || image == nullptr) {
        return false;
    }
    // The announcement makes the same check, but here it comes before the CRC pass over the whole
    // image.
    if (strnlen(name, name_field + 1) > name_field) {
        at_set_error(ctx, AT_ERR_NAME_TOO_LONG);
        return false;
    }
    // The CRC entry takes a signed count; no writer holds an image of 2 GiB or more.
    if (size > INT32_MAX) {
        at_set_error(ctx, AT_ERR_REQUEST_TOO_LARGE);
        return false;
    }
    // An empty image is announced with CRC 0; the loop below then sends no chunk and the result is
    // true.
    if (!at_announce_project(ctx, name, size, at_port_crc32(image, static_cast<int32_t>(size)))) {
        return false;
    }
    const auto *bytes = static_cast<const uint8_t *>(image);
    at_progress state{size, 0};
    while (state.done < state.total) {
        // An image of 600 bytes goes out as 256, 256 and 88 bytes at offsets 0, 256 and 512.
        const uint32_t chunk = std::min(state.total - state.done, AT_DATA_MAX);
        if (!at_load_project_data(ctx, bytes + state.done, chunk, state.done)) {
            return false;
        }
        // done moves only after the chunk was acknowledged, so progress reports bytes the writer
        // has confirmed, and the last call has done equal to total.
        state.done += chunk;
        if (progress != nullptr) {
            progress(&state);
        }
    }
    return true;
}

extern "C" bool at_get_project_info(at_context *ctx, const at_project_info **info) {
    if (ctx == nullptr || info == nullptr) {
        return false;
    }
    const void *place = nullptr;
    const bool ok =
        at_detail::read_in_place(ctx, AT_CMD_GET_PROJECT_INFO, AT_RSP_PROJECT_INFO, &place);
    *info = static_cast<const at_project_info *>(place);
    return ok;
}

extern "C" bool at_project_204(at_context *ctx) {
    return at_detail::simple_command(ctx, AT_CMD_PROJECT_204, AT_DEFAULT_TIMEOUT_MS);
}

extern "C" bool at_start_offline(at_context *ctx) {
    return at_detail::simple_command(ctx, AT_CMD_START_OFFLINE, AT_DEFAULT_TIMEOUT_MS);
}

extern "C" bool at_query_offline(at_context *ctx, at_offline_status *status) {
    if (ctx == nullptr || status == nullptr) {
        return false;
    }
    // The three-way outcome is needed here: at_transact() would fold a refusal, which is a valid
    // answer to this query, into the same false as a time-out.
    switch (at_exchange(ctx, AT_CMD_QUERY_OFFLINE, AT_DEFAULT_TIMEOUT_MS)) {
    case AT_OUTCOME_REFUSED:
        status->state = AT_OFFLINE_FAILED;
        return true;
    case AT_OUTCOME_FAILED:
        return false;
    case AT_OUTCOME_REPLY:
        break;
    }
    if (ctx->rx_frame.code == AT_RSP_BUSY) {
        status->state = AT_OFFLINE_RUNNING;
        status->progress.total = at_get_u32(ctx->rx_frame.payload);
        status->progress.done = at_get_u32(ctx->rx_frame.payload + 4);
    } else {
        status->state = AT_OFFLINE_DONE;
    }
    return true;
}

extern "C" bool at_broadcast_ex(at_context *ctx, const void *data, uint32_t length,
                                uint32_t word_param, uint8_t byte_param, bool wait,
                                at_broadcast_msg *answer, int32_t timeout) {
    if (ctx == nullptr || data == nullptr) {
        return false;
    }
    // Longer data is cut rather than refused, unlike a project chunk: of 300 bytes the first 256
    // are sent.
    const uint32_t used = std::min(length, AT_DATA_MAX);
    if (used == 0) {
        at_set_error(ctx, AT_ERR_EMPTY_DATA);
        return false;
    }
    uint8_t *payload = ctx->tx_frame.payload;
    payload[0] = byte_param;
    at_put_u32(payload + 1, word_param);
    // The length must sit at offset 5, where the frame builder reads it to size the payload.
    at_put_u32(payload + 5, used);
    std::memcpy(payload + 9, data, used);
    // The lower bound also catches a negative timeout, which the unsigned cast below would turn
    // into a wait of weeks: -1 becomes 100.
    const int32_t wait_ms = wait ? std::max<int32_t>(timeout, AT_BROADCAST_MIN_TIMEOUT_MS)
                                 : AT_BROADCAST_MIN_TIMEOUT_MS;
    // Without the wait flag, silence or a refusal still counts as delivered.
    if (!at_transact(ctx, AT_CMD_BROADCAST, static_cast<uint32_t>(wait_ms))) {
        return !wait;
    }
    // An acknowledgement ends the wait as well but carries no broadcast answer, so it gives false
    // even without the wait flag.
    if (ctx->rx_frame.code != AT_RSP_BROADCAST) {
        return false;
    }
    if (answer != nullptr) {
        // The copy stays valid after the next reply has overwritten rx_frame.
        std::memcpy(answer, ctx->rx_frame.payload, sizeof *answer);
    }
    return true;
}

extern "C" bool at_broadcast(at_context *ctx, const void *data, uint32_t length,
                             uint32_t word_param) {
    // The timeout of 0 has no effect without the wait flag; the call can still block for up to 100
    // ms while it listens for a reply.
    return at_broadcast_ex(ctx, data, length, word_param, 0, false, nullptr, 0);
}
