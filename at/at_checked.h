/*
 * Checked operations: the engine's reading operations with every reply measured against what its
 * record needs, and the record copied into the caller's buffer, never shown inside rx_frame
 * (which the receiving thread fills). Use these rather than checking sizes after each operation.
 *
 * Each returns AT_CHECK_OK with the record copied; AT_CHECK_FAILED when the operation failed (the
 * reason in at_last_error(), the buffer untouched); AT_CHECK_SHORT when the reply carried less
 * than its record needs (at_reply_payload() of at_reply_needs() bytes): nothing is copied and the
 * last error is left as the exchange set it. Compiles as C11 and as C++.
 */
#ifndef AT_CHECKED_H
#define AT_CHECKED_H

#include "at_protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum at_check { AT_CHECK_OK = 0, AT_CHECK_FAILED = 1, AT_CHECK_SHORT = 2 } at_check;

/* Payload bytes the last received frame really carried; 0 for a null context. */
uint32_t at_reply_payload(const at_context *ctx);
/*
 * Payload bytes the last frame's record needs, by its code: the whole fixed record, or a block's
 * header and then the data its own count claims. 0 for an acknowledgement or an unknown code.
 */
uint32_t at_reply_needs(const at_context *ctx);

AT_NODISCARD at_check at_checked_writer_info(at_context *ctx, at_writer_info *info);
AT_NODISCARD at_check at_checked_writer_config(at_context *ctx, at_writer_config *config);
AT_NODISCARD at_check at_checked_target_id(at_context *ctx, at_target_id *id);
/*
 * The block's header and its size bytes of data are copied; its address is the reply's. A short
 * reply still gives the header when that arrived, so that its claim can be judged.
 */
AT_NODISCARD at_check at_checked_read_memory(at_context *ctx, uint32_t address, uint32_t size,
                                             at_memory_block *block);
AT_NODISCARD at_check at_checked_read_option_byte(at_context *ctx, at_option_byte *option_byte);
AT_NODISCARD at_check at_checked_project_info(at_context *ctx, at_project_info *info);
/* As at_query_offline(); a busy reply must carry both counters. */
AT_NODISCARD at_check at_checked_query_offline(at_context *ctx, at_offline_status *status);
/* As at_broadcast_ex(); with wait and an answer, the answer must carry its data. */
AT_NODISCARD at_check at_checked_broadcast(at_context *ctx, const void *data, uint32_t length,
                                           uint32_t word_param, uint8_t byte_param, bool wait,
                                           at_broadcast_msg *answer, int32_t timeout);

#ifdef __cplusplus
}
#endif

#endif /* AT_CHECKED_H */
