#include "at_shared.hpp"

extern "C" bool at_check_reply(at_context *ctx) {
    switch (ctx->rx_frame.code) {
    case AT_RSP_ACK:
        at_set_error(ctx, AT_ERR_NONE);
        return true;
    case AT_RSP_NACK:
        // A refusal too short for its code would show bytes of an earlier frame as the code.
        at_set_error(ctx, ctx->rx_frame.payload_length >= 4 ? at_get_u32(ctx->rx_frame.payload)
                                                            : AT_ERR_BAD_FRAME);
        return false;
    default:
        return true;
    }
}

namespace {

// A frame counts only if it was received after the last reset: a receive that the reset overtook
// may show its frame for a moment before it empties the event word again.
bool event_seen(at_context *ctx, int32_t event) {
    if (at_get_event(ctx) != event) {
        return false;
    }
    return event != AT_EVENT_FRAME ||
           at_detail::rx_frame_epoch(ctx).load(std::memory_order_relaxed) ==
               at_detail::rx_epoch(ctx).load(std::memory_order_relaxed);
}

enum class Wait { seen, timed_out, link_lost };

// Polls after each 1 ms sleep, so even a reply already there is seen no sooner than 1 ms.
Wait polled_within(at_context *ctx, int32_t event, uint32_t timeout) {
    const uint32_t start = at_port_clock();
    while (at_port_clock() - start < timeout) {
        at_port_sleep(1);
        if (event_seen(ctx, event)) {
            return Wait::seen;
        }
    }
    return Wait::timed_out;
}

// The transport's hook does the waiting; a reply already there is taken at once, and one that
// ends the hook's last wait, or came just before the link went, is still seen.
Wait hooked_within(at_context *ctx, int32_t event, uint32_t timeout) {
    if (timeout == 0) {
        return Wait::timed_out;
    }
    const uint32_t start = at_port_clock();
    for (;;) {
        if (event_seen(ctx, event)) {
            return Wait::seen;
        }
        const uint32_t elapsed = at_port_clock() - start;
        if (elapsed >= timeout) {
            return Wait::timed_out;
        }
        if (!ctx->wait_fn(ctx, event, timeout - elapsed)) {
            return event_seen(ctx, event) ? Wait::seen : Wait::link_lost;
        }
    }
}

bool event_within(at_context *ctx, int32_t event, uint32_t timeout) {
    if (ctx->timeout_cap != 0 && ctx->timeout_cap < timeout) {
        timeout = ctx->timeout_cap;
    }
    const Wait wait = ctx->wait_fn != nullptr ? hooked_within(ctx, event, timeout)
                                              : polled_within(ctx, event, timeout);
    if (wait == Wait::timed_out) {
        at_set_error(ctx, AT_ERR_TIMEOUT);
    } else if (wait == Wait::link_lost) {
        at_set_error(ctx, AT_ERR_LINK_LOST);
    }
    return wait == Wait::seen;
}

at_outcome exchange(at_context *ctx, uint32_t code, uint32_t timeout, bool resync) {
    if (!at_build_request(ctx, code)) {
        at_set_error(ctx, AT_ERR_REQUEST_TOO_LARGE);
        return AT_OUTCOME_FAILED;
    }
    // Before the reset: a receive that sees the new epoch judges its frames by this request.
    at_detail::rx_request(ctx).store(code, std::memory_order_relaxed);
    at_detail::rx_resync(ctx).store(resync ? 1 : 0, std::memory_order_relaxed);
    // Emptied before the write, so no byte of the reply can arrive ahead of the reset. The
    // receive count goes first: its epoch tells a receive still under way that it was overtaken.
    at_clear_rx(ctx);
    at_clear_event(ctx);
    if (ctx->write_fn == nullptr) {
        at_set_error(ctx, AT_ERR_NO_WRITER);
        return AT_OUTCOME_FAILED;
    }
    if (!ctx->write_fn(&ctx->tx_frame, timeout)) {
        at_set_error(ctx, AT_ERR_WRITE_FAILED);
        return AT_OUTCOME_FAILED;
    }
    if (!event_within(ctx, AT_EVENT_FRAME, timeout)) {
        return AT_OUTCOME_FAILED;
    }
    if (!at_check_reply(ctx)) {
        at_detail::refused(ctx).store(1, std::memory_order_relaxed);
        return AT_OUTCOME_REFUSED;
    }
    return AT_OUTCOME_REPLY;
}

} // namespace

extern "C" bool at_wait_event(at_context *ctx, int32_t event, uint32_t timeout) {
    return event_within(ctx, event, timeout) && at_check_reply(ctx);
}

extern "C" at_outcome at_exchange(at_context *ctx, uint32_t code, uint32_t timeout) {
    return exchange(ctx, code, timeout, false);
}

extern "C" bool at_resync(at_context *ctx, uint32_t timeout) {
    if (ctx == nullptr) {
        return false;
    }
    return exchange(ctx, AT_CMD_GET_WRITER_INFO, timeout, true) == AT_OUTCOME_REPLY;
}

extern "C" bool at_transact(at_context *ctx, uint32_t code, uint32_t timeout) {
    return at_exchange(ctx, code, timeout) == AT_OUTCOME_REPLY;
}

extern "C" bool at_command(at_context *ctx, uint32_t code, uint32_t timeout) {
    return at_transact(ctx, code, timeout) && ctx->rx_frame.code == AT_RSP_ACK;
}

bool at_detail::read_record(at_context *ctx, uint32_t command, uint32_t reply, void *record,
                            size_t size) {
    if (ctx == nullptr || record == nullptr) {
        return false;
    }
    if (!at_transact(ctx, command, AT_DEFAULT_TIMEOUT_MS) || ctx->rx_frame.code != reply) {
        return false;
    }
    std::memcpy(record, ctx->rx_frame.payload, size);
    return true;
}

bool at_detail::read_in_place(at_context *ctx, uint32_t command, uint32_t reply,
                              const void **place) {
    const bool ok = at_transact(ctx, command, AT_DEFAULT_TIMEOUT_MS) && ctx->rx_frame.code == reply;
    *place = ok ? ctx->rx_frame.payload : nullptr;
    return ok;
}
