/*
 * Sizes and completes request frames in the context's tx_frame, and decides which reply codes can
 * answer a request. The caller fills the payload before at_build_request(), because two commands
 * take their size from a length word already stored there. The build then writes the header, takes
 * the CRC, runs the cipher hook if encryption is on and puts the trailer behind the body. The
 * reply check works on codes alone and needs no context.
 */
#include "at_shared.hpp"

namespace {

// Payload size before any bound, wide enough that a huge data length cannot wrap around.
uint64_t payload_size_wide(const at_frame *frame, uint32_t code) {
    switch (code) {
    case AT_CMD_GET_WRITER_INFO:
    case AT_CMD_GET_WRITER_CONFIG:
    case AT_CMD_SET_BAUDRATE:
    case AT_CMD_TARGET_INIT:
    case AT_CMD_TARGET_STATUS:
    case AT_CMD_GET_TARGET_ID:
    case AT_CMD_TARGET_106:
    case AT_CMD_TARGET_108:
    case AT_CMD_READ_OPTION_BYTE:
    case AT_CMD_WRITE_VENDOR_OPTION_BYTE:
    case AT_CMD_WRITE_USER_OPTION_BYTE:
    case AT_CMD_GET_PROJECT_INFO:
    case AT_CMD_PROJECT_204:
    case AT_CMD_START_OFFLINE:
    case AT_CMD_QUERY_OFFLINE:
    case AT_CMD_WRITER_300:
    case AT_CMD_RUN_FACTORY_FIRMWARE:
        return 4;
    case AT_CMD_SET_WRITER_CONFIG:
        return sizeof(at_writer_config);
    case AT_CMD_READ_TARGET_MEMORY:
    case AT_CMD_ERASE_TARGET_SECTOR:
        return 8;
    case AT_CMD_LOAD_PROJECT:
        return 24;
    // The size is fixed at 264 however short the chunk is; the chunk's real length travels in the
    // second payload word.
    case AT_CMD_LOAD_PROJECT_DATA:
        return 8 + AT_DATA_MAX;
    case AT_CMD_WRITE_TARGET_MEMORY:
        return uint64_t{at_get_u32(frame->payload + 4)} + 8;
    // The 9 covers one parameter byte, one parameter word and the length word at offset 5, so 5
    // data bytes make a payload of 14.
    case AT_CMD_BROADCAST:
        return uint64_t{at_get_u32(frame->payload + 5)} + 9;
    default:
        return 0;
    }
}

// The record a reading command is answered with; 0 for a command answered by an acknowledgement.
uint32_t record_reply(uint32_t request) {
    switch (request) {
    case AT_CMD_GET_WRITER_INFO:
        return AT_RSP_WRITER_INFO;
    case AT_CMD_GET_WRITER_CONFIG:
        return AT_RSP_WRITER_CONFIG;
    case AT_CMD_GET_TARGET_ID:
        return AT_RSP_TARGET_ID;
    case AT_CMD_READ_TARGET_MEMORY:
        return AT_RSP_TARGET_MEMORY;
    case AT_CMD_READ_OPTION_BYTE:
        return AT_RSP_OPTION_BYTE;
    case AT_CMD_GET_PROJECT_INFO:
        return AT_RSP_PROJECT_INFO;
    default:
        return 0;
    }
}

bool acknowledged_command(uint32_t request) {
    switch (request) {
    case AT_CMD_SET_WRITER_CONFIG:
    case AT_CMD_SET_BAUDRATE:
    case AT_CMD_TARGET_INIT:
    case AT_CMD_TARGET_STATUS:
    case AT_CMD_TARGET_106:
    case AT_CMD_ERASE_TARGET_SECTOR:
    case AT_CMD_TARGET_108:
    case AT_CMD_WRITE_TARGET_MEMORY:
    case AT_CMD_WRITE_VENDOR_OPTION_BYTE:
    case AT_CMD_WRITE_USER_OPTION_BYTE:
    case AT_CMD_LOAD_PROJECT:
    case AT_CMD_LOAD_PROJECT_DATA:
    case AT_CMD_PROJECT_204:
    case AT_CMD_START_OFFLINE:
    case AT_CMD_WRITER_300:
    case AT_CMD_RUN_FACTORY_FIRMWARE:
        return true;
    default:
        return false;
    }
}

} // namespace

extern "C" bool at_reply_fits(uint32_t request, uint32_t reply) {
    if (reply == AT_RSP_NACK) {
        return true;
    }
    // 0 can mean "no record" because none of the record reply codes is 0.
    if (const uint32_t record = record_reply(request); record != 0) {
        return reply == record;
    }
    if (acknowledged_command(request)) {
        return reply == AT_RSP_ACK;
    }
    switch (request) {
    case AT_CMD_QUERY_OFFLINE:
        return reply == AT_RSP_ACK || reply == AT_RSP_BUSY;
    case AT_CMD_BROADCAST:
        // An acknowledgement is no answer to wait for, but it has always ended the wait.
        return reply == AT_RSP_BROADCAST || reply == AT_RSP_ACK;
    default:
        return true;
    }
}

extern "C" uint32_t at_payload_size(const at_frame *frame, uint32_t code) {
    return static_cast<uint32_t>(payload_size_wide(frame, code));
}

extern "C" uint32_t at_body_size(const at_frame *frame, uint32_t code) {
    return at_payload_size(frame, code) + 8;
}

extern "C" bool at_cipher(uint8_t *buffer, int32_t length, int32_t direction) {
    (void)buffer;
    (void)length;
    (void)direction;
    return true;
}

extern "C" bool at_build_request(at_context *ctx, uint32_t code) {
    at_frame *frame = &ctx->tx_frame;
    // The wide size lets the bound below see the true length: 0xFFFFFFFF + 8 would be 7 in 32 bits
    // and pass.
    const uint64_t payload = payload_size_wide(frame, code);
    uint64_t body = payload + 8;
    if (ctx->encrypt) {
        // A 4-byte payload gives a body of 12, rounded up to 16. payload_length stays 4, so only
        // the total length shows the padding.
        body = (body + AT_CIPHER_BLOCK - 1) / AT_CIPHER_BLOCK * AT_CIPHER_BLOCK;
    }
    // A frame longer than at_frame would put its trailer past the record.
    if (body + 12 > AT_FRAME_MAX) {
        return false;
    }
    const auto body32 = static_cast<uint32_t>(body);
    frame->code = code;
    frame->payload_length = static_cast<uint32_t>(payload);
    // The 12 is magic, length and trailer. The magic itself is not written here; at_init() stores
    // it once and it has to stay intact.
    frame->length = body32 + 12;
    auto *start = reinterpret_cast<uint8_t *>(frame);
    // The CRC covers magic, length and the unciphered body, so it must come before the cipher; the
    // parser likewise deciphers first and checks afterwards.
    frame->crc = at_port_crc32(start, static_cast<int32_t>(body32 + 8));
    // Magic and length stay outside the cipher, since the receiver needs them to find the frame's
    // end before it can decipher.
    if (ctx->encrypt) {
        at_cipher(start + 8, static_cast<int32_t>(body32), AT_DIR_TX);
    }
    // The trailer follows the body (from offset 8) directly.
    at_put_u32(start + 8 + body32, frame->crc);
    return true;
}
