#include "errors.hpp"

#include <algorithm>
#include <cstdio>

namespace kvat {

namespace {

std::string with_code(const std::string &what, uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", code);
    return what + " [" + text + "]";
}

} // namespace

CommandError engine_error(const std::string &what, uint32_t last_error) {
    switch (last_error) {
    case AT_ERR_TIMEOUT:
        return CommandError(kExitNoAnswer, "timeout", what + ": the writer did not answer",
                            last_error);
    case AT_ERR_WRITE_FAILED:
        return CommandError(kExitPort, "write_failed", what + ": writing to the port failed",
                            last_error);
    case AT_ERR_LINK_LOST:
        return CommandError(kExitPort, "link_lost", what + ": the port went away", last_error);
    case AT_ERR_BAD_FRAME:
        return CommandError(kExitRefused, "bad_frame", what + ": the reply was not a valid frame",
                            last_error);
    case AT_ERR_NONE:
        return CommandError(kExitRefused, "unexpected_reply",
                            what + ": the writer answered something else", last_error);
    default:
        return CommandError(kExitRefused, "writer_refused",
                            with_code(what + ": the writer refused", last_error), last_error);
    }
}

uint32_t reply_payload_size(const at_context *ctx) {
    const uint32_t length = at_last_frame(ctx)->length;
    return length > 20 ? std::min(length - 20, AT_PAYLOAD_MAX) : 0;
}

} // namespace kvat
