/*
 * Turns the raw bytes of both directions into one trace line per frame. Bytes arrive in pieces of
 * any size, so each direction has its own buffer, and drain takes complete frames from its front
 * while a partial one waits for the next call. Bytes that fit no frame are reported and dropped,
 * so the trace finds its way back to the next magic. One mutex guards both buffers and is held
 * while lines are reported.
 */
#include "trace.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "at_bytes.h"
#include "at_protocol.h"
#include "user_text.hpp"

namespace kvat {

namespace {

// The CRC behind the payload is not counted here, so the smallest frame is k_header + 4 = 20
// bytes.
constexpr size_t k_header = 16; // magic, length, code, payload length
constexpr size_t k_summary_bytes = 16;

// Null for a code without a name makes code_name fall back to the bare number.
const char *command_name(uint32_t code) {
    switch (code) {
    case AT_CMD_GET_WRITER_INFO:
        return "get-writer-info";
    case AT_CMD_GET_WRITER_CONFIG:
        return "get-writer-config";
    case AT_CMD_SET_WRITER_CONFIG:
        return "set-writer-config";
    case AT_CMD_SET_BAUDRATE:
        return "set-baudrate";
    case AT_CMD_TARGET_INIT:
        return "target-init";
    case AT_CMD_TARGET_STATUS:
        return "target-status";
    case AT_CMD_GET_TARGET_ID:
        return "get-target-id";
    case AT_CMD_READ_TARGET_MEMORY:
        return "read-memory";
    case AT_CMD_ERASE_TARGET_SECTOR:
        return "erase-sector";
    case AT_CMD_WRITE_TARGET_MEMORY:
        return "write-memory";
    case AT_CMD_READ_OPTION_BYTE:
        return "read-option-bytes";
    case AT_CMD_WRITE_VENDOR_OPTION_BYTE:
        return "write-vendor-option-bytes";
    case AT_CMD_WRITE_USER_OPTION_BYTE:
        return "write-user-option-bytes";
    case AT_CMD_GET_PROJECT_INFO:
        return "get-project-info";
    case AT_CMD_LOAD_PROJECT:
        return "load-project";
    case AT_CMD_LOAD_PROJECT_DATA:
        return "project-data";
    case AT_CMD_START_OFFLINE:
        return "start-offline";
    case AT_CMD_QUERY_OFFLINE:
        return "query-offline";
    case AT_CMD_RUN_FACTORY_FIRMWARE:
        return "run-factory-firmware";
    case AT_CMD_BROADCAST:
        return "broadcast";
    default:
        return nullptr;
    }
}

// Replies have a table of their own; the direction of a frame decides which of the two is asked.
const char *reply_name(uint32_t code) {
    switch (code) {
    case AT_RSP_ACK:
        return "ack";
    case AT_RSP_NACK:
        return "refused";
    case AT_RSP_BUSY:
        return "busy";
    case AT_RSP_WRITER_INFO:
        return "writer-info";
    case AT_RSP_WRITER_CONFIG:
        return "writer-config";
    case AT_RSP_TARGET_ID:
        return "target-id";
    case AT_RSP_TARGET_MEMORY:
        return "memory";
    case AT_RSP_OPTION_BYTE:
        return "option-bytes";
    case AT_RSP_PROJECT_INFO:
        return "project-info";
    case AT_RSP_BROADCAST:
        return "broadcast";
    default:
        return nullptr;
    }
}

} // namespace

std::string code_name(uint32_t code, bool outgoing) {
    const char *name = outgoing ? command_name(code) : reply_name(code);
    return name != nullptr ? std::string(name) + "(" + std::to_string(code) + ")"
                           : "code " + std::to_string(code);
}

// Needs at least 12 readable bytes, because length and code are read before size is looked at.
// drain passes no fewer than 20.
std::string describe_frame(bool outgoing, const uint8_t *frame, size_t size) {
    const uint32_t length = at_get_u32(frame + 4);
    const uint32_t code = at_get_u32(frame + 8);
    // Counted from size, not from the frame's length field: 36 bytes leave 36 - 16 - 4 = 16 of
    // payload. The comparison keeps the unsigned subtraction from wrapping on a short frame.
    const size_t payload = size > k_header + 4 ? size - k_header - 4 : 0;
    // The CRC covers everything before its own four bytes, magic included. The size test comes
    // first so that size - 4 is not computed for a short frame.
    const bool crc_ok = size >= k_header + 4 && at_crc32(frame, static_cast<int32_t>(size - 4)) ==
                                                    at_get_u32(frame + size - 4);
    std::string line = outgoing ? "-> " : "<- ";
    line += code_name(code, outgoing) + " length " + std::to_string(length) + " payload " +
            std::to_string(payload);
    if (payload > 0) {
        // A payload of 20 bytes shows its first 16 as 32 hex digits, then "...".
        const size_t shown = std::min(payload, k_summary_bytes);
        line += " [" + hex_string(frame + k_header, shown) + (shown < payload ? "...]" : "]");
    }
    line += crc_ok ? " crc ok" : " crc BAD";
    return line;
}

// The two directions may come from different threads. The lock spans drain as well, so a buffer
// cannot grow while frames are being cut from it.
void FrameTracer::bytes(bool outgoing, const uint8_t *data, size_t count) {
    const std::lock_guard lock(mutex_);
    std::vector<uint8_t> &held = held_[outgoing ? 1 : 0];
    held.insert(held.end(), data, data + count);
    drain(outgoing, held);
}

// The caller holds mutex_. Each pass either removes bytes from the front or returns to wait for
// more, so the loop ends.
void FrameTracer::drain(bool outgoing, std::vector<uint8_t> &held) {
    for (;;) {
        static constexpr std::string_view k_magic = AT_MAGIC;
        const auto magic = std::search(held.begin(), held.end(), k_magic.begin(), k_magic.end());
        if (magic != held.begin()) {
            const size_t skipped = static_cast<size_t>(magic - held.begin());
            if (magic == held.end() && held.size() < 4) {
                return; // may be the start of a magic
            }
            // Without a magic the last three bytes stay, since they may begin one that the next
            // call completes: of 10 bytes 7 are dropped. With a magic, everything before it goes.
            const size_t dropped = magic == held.end() ? held.size() - 3 : skipped;
            reporter_.trace(std::string(outgoing ? "-> " : "<- ") + std::to_string(dropped) +
                            " bytes outside any frame");
            held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(dropped));
            continue;
        }
        // The length field fills bytes 4 to 7, so it cannot be read sooner.
        if (held.size() < 8) {
            return;
        }
        const uint32_t length = at_get_u32(held.data() + 4);
        // Checked before waiting for the rest; a damaged length could otherwise hold back the
        // trace for bytes that do not come.
        if (length < k_header + 4 || length >= AT_FRAME_MAX) {
            reporter_.trace(std::string(outgoing ? "-> " : "<- ") +
                            "frame with impossible length " + std::to_string(length));
            // Just the magic is dropped, so the next search can still find a real frame that
            // starts inside the supposed one.
            held.erase(held.begin(), held.begin() + 4);
            continue;
        }
        if (held.size() < length) {
            return;
        }
        reporter_.trace(describe_frame(outgoing, held.data(), length));
        // Erased after the description, which reads from this buffer. A frame with a bad CRC is
        // removed whole too.
        held.erase(held.begin(), held.begin() + length);
    }
}

} // namespace kvat
