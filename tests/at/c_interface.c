/* The chief header and the engine used from plain C, so the C interface cannot rot. */
#include <stddef.h>
#include <string.h>

#include "c_layout.h"

#include "at_aes.h"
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
    if (ctx.tx_frame.length != 24) {
        return 5;
    }
    /* The transport's fields, all clear after at_init, and the way back from a written frame. */
    if (ctx.wait_fn != NULL || ctx.user != NULL || ctx.options != 0) {
        return 6;
    }
    /* Both names of the alignment helper link from C. */
    if (at_align_up(17, 16) != 32 || align_up(17, 16) != 32) {
        return 8;
    }
    ctx.options = AT_OPT_RESYNC;
    return at_tx_owner(&ctx.tx_frame) == &ctx && at_tx_owner(NULL) == NULL ? 0 : 7;
}

/* Offsets as a C compiler lays the shared structures out; C++ callers must agree byte for byte. */
void kvat_c_layout(size_t out[KVAT_LAYOUT_FIELDS]) {
    out[0] = sizeof(at_context);
    out[1] = offsetof(at_context, rx_buffer);
    out[2] = offsetof(at_context, encrypt);
    out[3] = offsetof(at_context, write_fn);
    out[4] = offsetof(at_context, event_fn);
    out[5] = offsetof(at_context, event);
    out[6] = offsetof(at_context, last_error);
    out[7] = offsetof(at_context, rx_frame);
    out[8] = offsetof(at_context, tx_frame);
    out[9] = offsetof(at_writer_config, limit_number);
    out[10] = offsetof(at_writer_config, reset_pin_ctrl);
    out[11] = offsetof(at_broadcast_msg, length);
    out[12] = offsetof(at_project_info, crc32);
    out[13] = sizeof(at_offline_status);
    out[14] = offsetof(at_context, wait_fn);
    out[15] = offsetof(at_context, user);
    out[16] = offsetof(at_context, options);
}
