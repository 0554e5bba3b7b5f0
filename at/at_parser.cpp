#include <algorithm>
#include <cstddef>

#include "at_shared.hpp"

namespace {

// Header (magic, length, code, payload length) and CRC trailer: a shorter frame would leave
// rx_frame.code holding an earlier reply's code, which the transaction would then classify.
constexpr uint32_t shortest_frame = 20;
constexpr uint32_t magic_size = 4;

bool magic_matches(const uint8_t *bytes) {
    return std::memcmp(bytes, AT_MAGIC, magic_size) == 0;
}

enum class Decision { Wait, Accept, Reject };

// One decision about the bytes at the start of the buffer; accepting needs the CRC.
Decision decide(at_context *ctx, uint32_t held) {
    uint8_t *buf = ctx->rx_buffer;
    // Below 4 bytes nothing is decided, whatever they are.
    if (held < magic_size) {
        return Decision::Wait;
    }
    if (!magic_matches(buf)) {
        return Decision::Reject;
    }
    if (held < 8) {
        return Decision::Wait;
    }
    const uint32_t length = at_get_u32(buf + 4);
    if (length >= AT_FRAME_MAX || length < shortest_frame) {
        return Decision::Reject;
    }
    if (held < length) {
        return Decision::Wait;
    }
    if (ctx->encrypt) {
        at_cipher(buf + 8, static_cast<int32_t>(length) - 12, AT_DIR_RX);
    }
    const uint32_t received = at_get_u32(buf + length - 4);
    return at_port_crc32(buf, static_cast<int32_t>(length - 4)) == received ? Decision::Accept
                                                                            : Decision::Reject;
}

// Where the next frame may start behind the first byte: a whole magic, or a piece of one that
// the buffer ends in. held when there is neither.
uint32_t next_magic(const uint8_t *buf, uint32_t held) {
    for (uint32_t at = 1; at < held; ++at) {
        const uint32_t n = std::min(held - at, magic_size);
        if (std::memcmp(buf + at, AT_MAGIC, n) == 0) {
            return at;
        }
    }
    return held;
}

// Drops the held bytes before keep_from as a bad frame and moves the rest to the front.
void reject_before(at_context *ctx, uint32_t held, uint32_t keep_from) {
    const uint32_t kept = held - keep_from;
    std::memmove(ctx->rx_buffer, ctx->rx_buffer + keep_from, kept);
    ctx->rx_accepted = 0;
    at_detail::rx_count(ctx).store(kept);
    at_set_error(ctx, AT_ERR_BAD_FRAME);
    at_raise_event(ctx, AT_EVENT_ERROR);
}

bool answers_request(at_context *ctx, uint32_t code) {
    if (at_detail::rx_resync(ctx).load(std::memory_order_relaxed) != 0) {
        return code == AT_RSP_WRITER_INFO;
    }
    return (ctx->options & AT_OPT_MATCH_REPLIES) == 0 ||
           at_reply_fits(at_detail::rx_request(ctx).load(std::memory_order_relaxed), code);
}

// A valid frame that cannot be the reply (a late answer to an earlier request): it goes, silently,
// and the bytes behind it are parsed on.
void drop_frame(at_context *ctx, uint32_t held, uint32_t length) {
    std::memmove(ctx->rx_buffer, ctx->rx_buffer + length, held - length);
    at_detail::rx_count(ctx).store(held - length);
}

// False when the frame was dropped as no reply.
bool accept(at_context *ctx, uint32_t held) {
    // Bytes behind an accepted frame change nothing: the copy the main thread may be reading
    // stays as it is, and only the event is raised again.
    if (ctx->rx_accepted == 0) {
        const uint32_t length = at_get_u32(ctx->rx_buffer + 4);
        if (!answers_request(ctx, at_get_u32(ctx->rx_buffer + 8))) {
            drop_frame(ctx, held, length);
            return false;
        }
        std::memcpy(&ctx->rx_frame, ctx->rx_buffer, length - 4);
        ctx->rx_frame.crc = at_get_u32(ctx->rx_buffer + length - 4);
        ctx->rx_accepted = length;
    }
    at_detail::rx_frame_epoch(ctx).store(ctx->rx_held_epoch, std::memory_order_relaxed);
    at_raise_event(ctx, AT_EVENT_FRAME);
    return true;
}

bool reset_since(at_context *ctx, uint32_t epoch) {
    return at_detail::rx_epoch(ctx).load() != epoch;
}

// A reset overtook this receive after it had published: the reset's own stores may have been
// overwritten, so the receive empties what it left, as the reset would have.
void undo_overtaken(at_context *ctx) {
    at_detail::rx_count(ctx).store(0);
    at_detail::event(ctx).store(AT_EVENT_NONE);
}

extern "C" bool at_init(at_context *ctx, uint8_t encrypt, at_write_fn write_fn,
                        at_event_fn event_fn) {
    if (ctx == nullptr || write_fn == nullptr) {
        return false;
    }
    std::memset(static_cast<void *>(ctx), 0, sizeof *ctx);
    ctx->encrypt = encrypt;
    ctx->write_fn = write_fn;
    ctx->event_fn = event_fn;
    std::memcpy(ctx->tx_frame.magic, AT_MAGIC, 4);
    return true;
}

// Stores the held count and parses. False, with nothing stored, when a reset overtook the call:
// these bytes arrived before its request went out.
bool parse_held(at_context *ctx, uint32_t epoch, uint32_t n, bool &accepted) {
    if (reset_since(ctx, epoch)) {
        return false;
    }
    at_detail::rx_count(ctx).store(n);
    accepted = at_parse(ctx) || accepted;
    if (reset_since(ctx, epoch)) {
        undo_overtaken(ctx);
        return false;
    }
    return true;
}

} // namespace

extern "C" bool at_input(at_context *ctx, const void *data, uint32_t count) {
    if (ctx == nullptr || data == nullptr) {
        return false;
    }
    const uint32_t epoch = at_detail::rx_epoch(ctx).load();
    // Acquire: a count the reset emptied brings its epoch with it, so the check below sees it.
    uint32_t n = at_detail::rx_count(ctx).load(std::memory_order_acquire);
    if (epoch != ctx->rx_held_epoch) {
        // The held bytes came before the reset of a later request.
        ctx->rx_held_epoch = epoch;
        ctx->rx_accepted = 0;
        n = 0;
    }
    const auto *bytes = static_cast<const uint8_t *>(data);
    const bool parse_when_full = (ctx->options & AT_OPT_MATCH_REPLIES) != 0;
    bool accepted = false;
    for (uint32_t i = 0; i < count; ++i) {
        if (n >= AT_FRAME_MAX) {
            // The accepted frame stays until the next request: later bytes cannot replace it.
            if (ctx->rx_accepted != 0) {
                break;
            }
            if (parse_when_full) {
                // A full buffer always decides, so the parse makes room.
                if (!parse_held(ctx, epoch, n, accepted)) {
                    return false;
                }
                n = at_detail::rx_count(ctx).load(std::memory_order_relaxed);
                if (ctx->rx_accepted != 0) {
                    break;
                }
            } else {
                // Overflow: the 1065th byte starts a fresh buffer.
                n = 0;
            }
        }
        ctx->rx_buffer[n++] = bytes[i];
    }
    return parse_held(ctx, epoch, n, accepted) && accepted;
}

extern "C" bool at_parse(at_context *ctx) {
    for (;;) {
        const uint32_t held = at_detail::rx_count(ctx).load(std::memory_order_relaxed);
        if (ctx->rx_accepted != 0 && held >= ctx->rx_accepted) {
            return accept(ctx, held);
        }
        switch (decide(ctx, held)) {
        case Decision::Wait:
            return false;
        case Decision::Accept:
            if (accept(ctx, held)) {
                return true;
            }
            break;
        case Decision::Reject:
            if ((ctx->options & AT_OPT_RESYNC) == 0) {
                reject_before(ctx, held, held);
                return false;
            }
            // Each reject drops at least the first byte, so this ends.
            reject_before(ctx, held, next_magic(ctx->rx_buffer, held));
            break;
        }
    }
}

extern "C" void at_reject_frame(at_context *ctx) {
    const uint32_t held = at_detail::rx_count(ctx).load(std::memory_order_relaxed);
    reject_before(ctx, held, held);
}

extern "C" void at_raise_event(at_context *ctx, int32_t event) {
    at_detail::event(ctx).store(event);
    if (ctx->event_fn != nullptr) {
        ctx->event_fn(ctx, event);
    }
}

extern "C" int32_t at_get_event(const at_context *ctx) {
    return std::atomic_ref<int32_t>(const_cast<at_context *>(ctx)->event)
        .load(std::memory_order_acquire);
}

extern "C" void at_set_event(at_context *ctx, int32_t event) {
    at_detail::event(ctx).store(event);
}

extern "C" void at_clear_event(at_context *ctx) {
    at_set_event(ctx, AT_EVENT_NONE);
}

extern "C" void at_clear_rx(at_context *ctx) {
    // The epoch first: a receive that still stores after this sees it and empties again.
    at_detail::rx_epoch(ctx).fetch_add(1);
    at_detail::rx_count(ctx).store(0);
}

extern "C" void at_set_error(at_context *ctx, uint32_t code) {
    at_detail::refused(ctx).store(0, std::memory_order_relaxed);
    at_detail::last_error(ctx).store(code, std::memory_order_relaxed);
}

extern "C" bool at_refused(const at_context *ctx) {
    return ctx != nullptr && std::atomic_ref<uint32_t>(const_cast<at_context *>(ctx)->refused)
                                     .load(std::memory_order_relaxed) != 0;
}

extern "C" uint32_t at_last_error(const at_context *ctx) {
    if (ctx == nullptr) {
        return 0;
    }
    return std::atomic_ref<uint32_t>(const_cast<at_context *>(ctx)->last_error)
        .load(std::memory_order_relaxed);
}

extern "C" const at_frame *at_last_frame(const at_context *ctx) {
    return ctx == nullptr ? nullptr : &ctx->rx_frame;
}

extern "C" at_context *at_tx_owner(const at_frame *tx_frame) {
    if (tx_frame == nullptr) {
        return nullptr;
    }
    const auto *frame_bytes = reinterpret_cast<const char *>(tx_frame);
    return reinterpret_cast<at_context *>(
        const_cast<char *>(frame_bytes - offsetof(at_context, tx_frame)));
}
