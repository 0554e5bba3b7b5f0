/*
 * Carries out operations on the target chip, one request and one awaited reply per call. Arguments
 * go into tx_frame.payload first, because the exchange then builds the request from that frame.
 * Plain commands succeed only on an acknowledgement, while reads need their own reply code. All
 * calls share the context's two frames, so one exchange must end before the next begins.
 */
#include <algorithm>

#include "at_shared.hpp"

using at_detail::simple_command;

namespace {

// The null check comes first because the words are stored through ctx before at_command runs.
bool two_words_command(at_context *ctx, uint32_t command, uint32_t first, uint32_t second,
                       uint32_t timeout) {
    if (ctx == nullptr) {
        return false;
    }
    at_put_u32(ctx->tx_frame.payload, first);
    at_put_u32(ctx->tx_frame.payload + 4, second);
    return at_command(ctx, command, timeout);
}

} // namespace

extern "C" bool at_target_init(at_context *ctx) {
    return simple_command(ctx, AT_CMD_TARGET_INIT, AT_DEFAULT_TIMEOUT_MS);
}

extern "C" bool at_target_status(at_context *ctx) {
    return simple_command(ctx, AT_CMD_TARGET_STATUS, AT_DEFAULT_TIMEOUT_MS);
}

extern "C" bool at_get_target_id(at_context *ctx, at_target_id *id) {
    return at_detail::read_record(ctx, AT_CMD_GET_TARGET_ID, AT_RSP_TARGET_ID, id, sizeof *id);
}

// The block lies inside rx_frame, so copy what must outlive the next received frame. A null
// argument returns early and leaves *block as it was; a failed exchange sets it to null.
extern "C" bool at_read_target_memory(at_context *ctx, uint32_t address, uint32_t size,
                                      const at_memory_block **block) {
    if (ctx == nullptr || block == nullptr) {
        return false;
    }
    at_put_u32(ctx->tx_frame.payload, address);
    // A larger size is cut without an error: asking for AT_DATA_MAX + 1 bytes requests
    // AT_DATA_MAX, and the caller must fetch the last byte separately.
    at_put_u32(ctx->tx_frame.payload + 4, std::min(size, AT_DATA_MAX));
    const void *place = nullptr;
    const bool ok =
        at_detail::read_in_place(ctx, AT_CMD_READ_TARGET_MEMORY, AT_RSP_TARGET_MEMORY, &place);
    *block = static_cast<const at_memory_block *>(place);
    return ok;
}

extern "C" bool at_target_106(at_context *ctx, uint32_t timeout) {
    return simple_command(ctx, AT_CMD_TARGET_106, timeout);
}

extern "C" bool at_erase_target_sector(at_context *ctx, uint32_t address, uint32_t size,
                                       uint32_t timeout) {
    return two_words_command(ctx, AT_CMD_ERASE_TARGET_SECTOR, address, size, timeout);
}

extern "C" bool at_target_108(at_context *ctx, uint32_t value) {
    if (ctx == nullptr) {
        return false;
    }
    at_put_u32(ctx->tx_frame.payload, value);
    return at_command(ctx, AT_CMD_TARGET_108, AT_DEFAULT_TIMEOUT_MS);
}

// Payload layout: address at offset 0, byte count at 4, data from 8. A true result doesn't reveal
// that length was cut to AT_DATA_MAX.
extern "C" bool at_write_target_memory(at_context *ctx, uint32_t address, const void *data,
                                       uint32_t length) {
    const uint32_t used = std::min(length, AT_DATA_MAX);
    if (ctx == nullptr || (data == nullptr && used > 0)) {
        return false;
    }
    at_put_u32(ctx->tx_frame.payload, address);
    at_put_u32(ctx->tx_frame.payload + 4, used);
    // Null data is accepted when the count is 0, and memcpy must not be given a null pointer even
    // for zero bytes.
    if (used > 0) {
        std::memcpy(ctx->tx_frame.payload + 8, data, used);
    }
    return at_command(ctx, AT_CMD_WRITE_TARGET_MEMORY, AT_DEFAULT_TIMEOUT_MS);
}

extern "C" bool at_read_option_byte(at_context *ctx, const at_option_byte **option_byte) {
    if (ctx == nullptr || option_byte == nullptr) {
        return false;
    }
    const void *place = nullptr;
    const bool ok =
        at_detail::read_in_place(ctx, AT_CMD_READ_OPTION_BYTE, AT_RSP_OPTION_BYTE, &place);
    *option_byte = static_cast<const at_option_byte *>(place);
    return ok;
}

extern "C" bool at_write_vendor_option_byte(at_context *ctx, uint32_t timeout) {
    return simple_command(ctx, AT_CMD_WRITE_VENDOR_OPTION_BYTE, timeout);
}

extern "C" bool at_write_user_option_byte(at_context *ctx, uint32_t timeout) {
    return simple_command(ctx, AT_CMD_WRITE_USER_OPTION_BYTE, timeout);
}

extern "C" bool at_writer_300(at_context *ctx, uint32_t timeout) {
    return simple_command(ctx, AT_CMD_WRITER_300, timeout);
}

extern "C" bool at_run_factory_firmware(at_context *ctx, uint32_t timeout) {
    return simple_command(ctx, AT_CMD_RUN_FACTORY_FIRMWARE, timeout);
}
