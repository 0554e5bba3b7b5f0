/*
 * Engine internals: the parser's and the transaction's building blocks. The operations are built
 * on them; tests and tools may use them too. Compiles as C11 and as C++.
 */
#ifndef AT_ENGINE_H
#define AT_ENGINE_H

#include "at_protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * One decision about the bytes at the start of rx_buffer; true when a frame was accepted. A length
 * field below 20 (no room for header and CRC) or of AT_FRAME_MAX or more is a bad frame. With
 * AT_OPT_RESYNC a bad frame drops only the bytes before the next magic, and the parse goes on.
 */
bool at_parse(at_context *ctx);
/* Drops every held byte as a bad frame: last error 39 and AT_EVENT_ERROR. */
void at_reject_frame(at_context *ctx);
/* Stores event (release) and calls the event callback. */
void at_raise_event(at_context *ctx, int32_t event);
int32_t at_get_event(const at_context *ctx);
void at_set_event(at_context *ctx, int32_t event);
void at_clear_event(at_context *ctx);
/*
 * The reset before a request: forgets the held bytes (they stay in the buffer) and bumps the epoch,
 * so that a receive already under way drops its bytes instead of storing them behind the reset.
 */
void at_clear_rx(at_context *ctx);
void at_set_error(at_context *ctx, uint32_t code);

/*
 * Waits until event is raised (then classifies the reply) or timeout passes: through ctx->wait_fn
 * when set, else polling after every 1 ms sleep. A hook that reports the link gone ends the wait
 * with AT_ERR_LINK_LOST.
 */
AT_NODISCARD bool at_wait_event(at_context *ctx, int32_t event, uint32_t timeout);
/* Classifies rx_frame: ACK sets last error 0, NACK sets the writer's code and gives false. */
AT_NODISCARD bool at_check_reply(at_context *ctx);

/* How a transaction ended; at_transact() is this folded into a boolean. */
typedef enum at_outcome {
    AT_OUTCOME_REPLY = 0,   /* a frame other than a refusal arrived */
    AT_OUTCOME_REFUSED = 1, /* the writer refused; last error holds its code */
    AT_OUTCOME_FAILED =
        2 /* nothing usable arrived: too large, no writer, write failure, time-out */
} at_outcome;

at_outcome at_exchange(at_context *ctx, uint32_t code, uint32_t timeout);
/*
 * True when the last error is the code of a refusal (whatever its value, 0, 13 and 39 included):
 * the last exchange ended AT_OUTCOME_REFUSED and nothing set the error since.
 */
bool at_refused(const at_context *ctx);

#ifdef __cplusplus
}
#endif

#endif /* AT_ENGINE_H */
