#include "at_shared.hpp"

using at_detail::get_u32;

namespace {

// Header (magic, length, code, payload length) and CRC trailer: a shorter frame would leave
// rx_frame.code holding an earlier reply's code, which the transaction would then classify.
constexpr uint32_t shortest_frame = 20;

bool magic_matches(const uint8_t *bytes) {
    return std::memcmp(bytes, AT_MAGIC, 4) == 0;
}

} // namespace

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

extern "C" bool at_input(at_context *ctx, const void *data, uint32_t count) {
    if (ctx == nullptr || data == nullptr) {
        return false;
    }
    const auto *bytes = static_cast<const uint8_t *>(data);
    auto held = at_detail::rx_count(ctx);
    uint32_t n = held.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < count; ++i) {
        // Overflow: the 1065th byte starts a fresh buffer.
        if (n >= AT_FRAME_MAX) {
            n = 0;
        }
        ctx->rx_buffer[n++] = bytes[i];
    }
    held.store(n, std::memory_order_relaxed);
    return at_parse(ctx);
}

extern "C" bool at_parse(at_context *ctx) {
    const uint32_t held = at_detail::rx_count(ctx).load(std::memory_order_relaxed);
    const uint8_t *buf = ctx->rx_buffer;
    // Below 4 bytes nothing is decided, whatever they are.
    if (held < 4) {
        return false;
    }
    if (!magic_matches(buf)) {
        at_reject_frame(ctx);
        return false;
    }
    if (held < 8) {
        return false;
    }
    const uint32_t length = get_u32(buf + 4);
    if (length >= AT_FRAME_MAX || length < shortest_frame) {
        at_reject_frame(ctx);
        return false;
    }
    if (held < length) {
        return false;
    }
    if (ctx->encrypt) {
        at_cipher(ctx->rx_buffer + 8, static_cast<int32_t>(length) - 12, AT_DIR_RX);
    }
    const uint32_t received = get_u32(buf + length - 4);
    if (at_port_crc32(buf, static_cast<int32_t>(length - 4)) != received) {
        at_reject_frame(ctx);
        return false;
    }
    std::memcpy(&ctx->rx_frame, buf, length - 4);
    ctx->rx_frame.crc = received;
    at_raise_event(ctx, AT_EVENT_FRAME);
    return true;
}

extern "C" void at_reject_frame(at_context *ctx) {
    at_clear_rx(ctx);
    at_set_error(ctx, AT_ERR_BAD_FRAME);
    at_raise_event(ctx, AT_EVENT_ERROR);
}

extern "C" void at_raise_event(at_context *ctx, int32_t event) {
    at_set_event(ctx, event);
    if (ctx->event_fn != nullptr) {
        ctx->event_fn(ctx, event);
    }
}

extern "C" int32_t at_get_event(const at_context *ctx) {
    return std::atomic_ref<int32_t>(const_cast<at_context *>(ctx)->event)
        .load(std::memory_order_acquire);
}

extern "C" void at_set_event(at_context *ctx, int32_t event) {
    at_detail::event(ctx).store(event, std::memory_order_release);
}

extern "C" void at_clear_event(at_context *ctx) {
    at_set_event(ctx, AT_EVENT_NONE);
}

extern "C" void at_clear_rx(at_context *ctx) {
    at_detail::rx_count(ctx).store(0, std::memory_order_relaxed);
}

extern "C" void at_set_error(at_context *ctx, uint32_t code) {
    at_detail::last_error(ctx).store(code, std::memory_order_relaxed);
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
