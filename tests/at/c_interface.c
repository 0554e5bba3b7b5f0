/* The chief header and the engine used from plain C, so the C interface cannot rot. */
#include <string.h>

#include "at_engine.h"
#include "at_protocol.h"

static bool c_write(const at_frame *frame, uint32_t timeout) {
    (void)timeout;
    return frame != NULL && frame->length >= 20;
}

int kvat_c_interface_smoke(void) {
    static at_context ctx;
    if (!at_init(&ctx, 0, c_write, NULL)) {
        return 1;
    }
    if (memcmp(ctx.tx_frame.magic, AT_MAGIC, 4) != 0) {
        return 2;
    }
    if (at_crc32("123456789", 9) != 0xCBF43926u) {
        return 3;
    }
    /* A time-out of 0 ends at once with AT_ERR_TIMEOUT after the frame was written. */
    if (at_transact(&ctx, AT_CMD_GET_WRITER_INFO, 0) || at_last_error(&ctx) != AT_ERR_TIMEOUT) {
        return 4;
    }
    return ctx.tx_frame.length == 24 ? 0 : 5;
}
