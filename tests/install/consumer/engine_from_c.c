/* One acknowledged transaction through the installed engine, from C. */
#include <string.h>

#include "at_bytes.h"
#include "at_protocol.h"
#include "engine_from_c.h"

static at_context ctx;

/* With n = 4 the length field holds 24, the payload sits at 16..19 and the CRC at 20..23. */
size_t consumer_reply(uint8_t *out, uint32_t code, const void *payload, uint32_t n) {
    memcpy(out, AT_MAGIC, 4);
    at_put_u32(out + 4, 20 + n);
    at_put_u32(out + 8, code);
    at_put_u32(out + 12, n);
    memcpy(out + 16, payload, n);
    /* The CRC comes last because it covers the header and payload already in out, but not its own
       four bytes. */
    at_put_u32(out + 16 + n, at_crc32(out, (int32_t)(16 + n)));
    return 20 + n;
}

/* The writer answers at once, from inside the write. */
static bool answer_with_ack(const at_frame *frame, uint32_t timeout) {
    static const uint8_t code[4] = {0, 0, 0, 0};
    uint8_t ack[24];
    (void)timeout;
    if (frame->code != AT_CMD_TARGET_INIT) {
        return false;
    }
    /* Feeds the same context that is still inside its write, which is why ctx has file scope. */
    return at_input(&ctx, ack, (uint32_t)consumer_reply(ack, AT_RSP_ACK, code, sizeof code));
}

int consumer_transaction_from_c(void) {
    if (!at_init(&ctx, 0, answer_with_ack, NULL)) {
        return 1;
    }
    if (!at_target_init(&ctx) || at_last_error(&ctx) != 0) {
        return 2;
    }
    return 0;
}
