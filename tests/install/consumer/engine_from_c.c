/* One acknowledged transaction through the installed engine, from C. */
#include <string.h>

#include "at_protocol.h"
#include "engine_from_c.h"

static at_context ctx;

static void put_u32(uint8_t *at, uint32_t value) {
    memcpy(at, &value, sizeof value);
}

/* The writer answers at once, from inside the write. */
static bool answer_with_ack(const at_frame *frame, uint32_t timeout) {
    uint8_t ack[24];
    (void)timeout;
    if (frame->code != AT_CMD_TARGET_INIT) {
        return false;
    }
    memcpy(ack, AT_MAGIC, 4);
    put_u32(ack + 4, sizeof ack);
    put_u32(ack + 8, AT_RSP_ACK);
    put_u32(ack + 12, 4);
    put_u32(ack + 16, 0);
    put_u32(ack + 20, at_crc32(ack, 20));
    return at_input(&ctx, ack, sizeof ack);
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
