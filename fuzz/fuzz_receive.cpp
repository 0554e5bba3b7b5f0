// Fuzzes the receive path: arbitrary bytes in arbitrary batches into at_input, each call compared
// with the reference model of the parser's state table.
//
// Input: one flag byte (bit 0 encryption, bit 1 an event callback, bit 2 AT_OPT_RESYNC, bit 3
// AT_OPT_MATCH_REPLIES, whose request each reset draws), then steps until the input ends, each a
// selector byte and its operands:
//   0-2  raw batch: a length, then that many bytes
//   3-4  a well-formed frame (code, payload, correct CRC) with optional damage and trailing bytes,
//        delivered in up to four batches
//   5    the reset a transaction makes before its request
//   6    at_input with no data
//   7    a long batch repeating a short pattern, to cross the buffer's overflow point
#include <memory>

#include "at_engine.h"
#include "fuzz_support.hpp"
#include "rx_model.hpp"

using namespace kvat_fuzz;

namespace {

struct Harness {
    std::unique_ptr<at_context> ctx = std::make_unique<at_context>();
    RxModel model;
    std::vector<int32_t> seen; // events the callback saw
};

Harness *current = nullptr;

bool never_write(const at_frame *, uint32_t) {
    return false;
}

void record_event(at_context *ctx, int32_t event) {
    FUZZ_CHECK(current != nullptr && ctx == current->ctx.get());
    // The word is set before the callback runs.
    FUZZ_CHECK(at_get_event(ctx) == event);
    current->seen.push_back(event);
}

// A frame from the input: code, payload, and on request a damaged CRC, a false length field or
// bytes behind it.
Bytes drawn_frame(FuzzInput &in) {
    const uint8_t shape = in.u8();
    const uint32_t code = (shape & 1) ? in.u32() : AT_RSP_ACK + (in.u8() % 3);
    Bytes frame = make_frame(code, in.bytes(in.length()));
    if (shape & 2) {
        frame[frame.size() - 1 - (in.u8() % 4)] ^= static_cast<uint8_t>(in.u8() | 1);
    }
    if (shape & 4) {
        at_put_u32(frame.data() + 4, in.u32());
    }
    if (shape & 8) {
        const Bytes tail = in.bytes(in.length());
        frame.insert(frame.end(), tail.begin(), tail.end());
    }
    return frame;
}

void deliver(Harness &h, const uint8_t *data, size_t n) {
    const bool accepted = at_input(h.ctx.get(), data, static_cast<uint32_t>(n));
    const bool expected = h.model.input(data, n);
    FUZZ_CHECK(accepted == expected);
    check_matches(*h.ctx, h.model);
    FUZZ_CHECK(h.seen == h.model.callbacks);
    if (accepted) {
        // What was accepted is a whole frame whose trailer matches its bytes.
        const at_frame &f = h.ctx->rx_frame;
        FUZZ_CHECK(std::memcmp(f.magic, AT_MAGIC, 4) == 0);
        FUZZ_CHECK(f.length >= kShortestFrame && f.length < AT_FRAME_MAX);
        FUZZ_CHECK(reference_crc32(reinterpret_cast<const uint8_t *>(&f), f.length - 4) == f.crc);
        FUZZ_CHECK(at_get_event(h.ctx.get()) == AT_EVENT_FRAME);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    Harness h;
    current = &h;
    const uint8_t flags = in.u8();
    const bool with_callback = (flags & 2) != 0;
    FUZZ_CHECK(
        at_init(h.ctx.get(), flags & 1, never_write, with_callback ? record_event : nullptr));
    h.model.has_event_fn = with_callback;
    if ((flags & 4) != 0) {
        h.ctx->options = AT_OPT_RESYNC;
        h.model.resync = true;
    }
    if ((flags & 8) != 0) {
        h.ctx->options |= AT_OPT_MATCH_REPLIES;
        h.model.match = true;
    }
    check_matches(*h.ctx, h.model);

    while (!in.empty()) {
        switch (in.u8() % 8) {
        case 0:
        case 1:
        case 2: {
            const Bytes batch = in.bytes(in.length());
            deliver(h, batch_data(batch), batch.size());
            break;
        }
        case 3:
        case 4: {
            const Bytes frame = drawn_frame(in);
            size_t at = 0;
            const int pieces = 1 + in.u8() % 4;
            for (int i = 0; i < pieces && at < frame.size(); ++i) {
                size_t n = frame.size() - at;
                if (i + 1 < pieces) {
                    n = in.u16() % (n + 1);
                }
                deliver(h, batch_data(frame) + at, n);
                at += n;
            }
            break;
        }
        case 5:
            if (h.model.match) {
                static const uint32_t requests[] = {AT_CMD_TARGET_INIT, AT_CMD_QUERY_OFFLINE,
                                                    AT_CMD_READ_TARGET_MEMORY,
                                                    AT_CMD_GET_WRITER_INFO, 7777};
                h.model.request = requests[in.u8() % 5];
                h.ctx->rx_request = h.model.request;
            }
            at_clear_event(h.ctx.get());
            at_clear_rx(h.ctx.get());
            h.model.reset();
            check_matches(*h.ctx, h.model);
            break;
        case 6:
            FUZZ_CHECK(!at_input(h.ctx.get(), nullptr, in.u16()));
            check_matches(*h.ctx, h.model);
            break;
        default: {
            const Bytes pattern = in.bytes(1 + in.length());
            const size_t n = 1000 + in.u16() % 3300;
            Bytes batch(n);
            for (size_t i = 0; i < n && !pattern.empty(); ++i) {
                batch[i] = pattern[i % pattern.size()];
            }
            deliver(h, batch_data(batch), batch.size());
            break;
        }
        }
    }

    // The receive path never touches the request frame.
    at_frame untouched{};
    std::memcpy(untouched.magic, AT_MAGIC, 4);
    FUZZ_CHECK(std::memcmp(&h.ctx->tx_frame, &untouched, sizeof untouched) == 0);
    current = nullptr;
    return 0;
}
