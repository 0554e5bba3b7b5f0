/*
 * Reads and changes the writer's own settings through the shared exchange. Reads copy the reply
 * into the caller's record, which stays untouched on failure.
 */
#include "at_shared.hpp"

extern "C" bool at_get_writer_info(at_context *ctx, at_writer_info *info) {
    return at_detail::read_record(ctx, AT_CMD_GET_WRITER_INFO, AT_RSP_WRITER_INFO, info,
                                  sizeof *info);
}

extern "C" bool at_get_writer_config(at_context *ctx, at_writer_config *config) {
    return at_detail::read_record(ctx, AT_CMD_GET_WRITER_CONFIG, AT_RSP_WRITER_CONFIG, config,
                                  sizeof *config);
}

extern "C" bool at_set_writer_config(at_context *ctx, const at_writer_config *config) {
    if (ctx == nullptr || config == nullptr) {
        return false;
    }
    // The struct's bytes are sent as they lie in memory, so its layout is the wire format.
    std::memcpy(ctx->tx_frame.payload, config, sizeof *config);
    return at_command(ctx, AT_CMD_SET_WRITER_CONFIG, AT_DEFAULT_TIMEOUT_MS);
}

// True means the writer acknowledged; the host port's speed isn't changed here.
extern "C" bool at_set_baudrate(at_context *ctx, uint32_t baudrate) {
    if (ctx == nullptr) {
        return false;
    }
    at_put_u32(ctx->tx_frame.payload, baudrate);
    return at_command(ctx, AT_CMD_SET_BAUDRATE, AT_DEFAULT_TIMEOUT_MS);
}
