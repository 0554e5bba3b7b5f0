// A reference model of the receive path: the buffer with its overflow rule (which spares an
// accepted frame), the parser's state table, and what each decision does to the event word, the
// last error and the last frame; with resync, a bad frame gives way to the next magic among the
// held bytes. The harnesses feed it the same bytes as a real context and compare the two after
// every call.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.hpp"

namespace kvat_fuzz {

// Shorter frames lack a full header and would leave an earlier reply's code in rx_frame.
inline constexpr uint32_t kShortestFrame = 20;

enum class RxState { Empty, WaitMagic, WaitLength, Bad, WaitRest, Accepted };

struct RxModel {
    uint32_t count = 0;
    std::array<uint8_t, AT_FRAME_MAX> buffer{};
    std::array<uint8_t, AT_FRAME_MAX> frame{}; // image of rx_frame, crc in its last four bytes
    int32_t event = AT_EVENT_NONE;
    uint32_t last_error = 0;
    bool has_event_fn = false;
    bool resync = false;            // AT_OPT_RESYNC
    bool taken = false;             // a frame was accepted since the last reset
    bool match = false;             // AT_OPT_MATCH_REPLIES
    uint32_t request = 0;           // the request in flight, for match
    std::vector<int32_t> callbacks; // events the callback should have seen, in order

    uint32_t held_length() const { return at_get_u32(buffer.data() + 4); }

    RxState classify() const {
        if (count == 0) {
            return RxState::Empty;
        }
        if (count < 4) {
            return RxState::WaitMagic;
        }
        if (std::memcmp(buffer.data(), AT_MAGIC, 4) != 0) {
            return RxState::Bad;
        }
        if (count < 8) {
            return RxState::WaitLength;
        }
        const uint32_t length = held_length();
        if (length >= AT_FRAME_MAX || length < kShortestFrame) {
            return RxState::Bad;
        }
        if (count < length) {
            return RxState::WaitRest;
        }
        const uint32_t trailer = at_get_u32(buffer.data() + length - 4);
        return reference_crc32(buffer.data(), length - 4) == trailer ? RxState::Accepted
                                                                     : RxState::Bad;
    }

    // One at_input call: store the batch, then decide once; with resync, once more after every
    // bad frame; with match, once more after every frame that cannot answer the request, and
    // also whenever the buffer is full. True when a frame was accepted.
    bool input(const uint8_t *data, size_t n) {
        bool accepted = false;
        for (size_t i = 0; i < n; ++i) {
            if (count >= AT_FRAME_MAX) {
                // Until the next reset nothing replaces the accepted frame.
                if (taken) {
                    break;
                }
                if (!match) {
                    count = 0;
                } else {
                    // A full buffer always decides, which makes room.
                    accepted = decide() || accepted;
                    if (taken) {
                        break;
                    }
                }
            }
            buffer[count++] = data[i];
        }
        return decide() || accepted;
    }

    // The reply codes that may answer the requests the harness draws.
    static bool fits(uint32_t request, uint32_t reply) {
        if (reply == AT_RSP_NACK) {
            return true;
        }
        switch (request) {
        case AT_CMD_TARGET_INIT:
            return reply == AT_RSP_ACK;
        case AT_CMD_QUERY_OFFLINE:
            return reply == AT_RSP_ACK || reply == AT_RSP_BUSY;
        case AT_CMD_READ_TARGET_MEMORY:
            return reply == AT_RSP_TARGET_MEMORY;
        case AT_CMD_GET_WRITER_INFO:
            return reply == AT_RSP_WRITER_INFO;
        default:
            return true;
        }
    }

    // What a transaction does before it sends its request.
    void reset() {
        event = AT_EVENT_NONE;
        count = 0;
        taken = false;
    }

    uint32_t frame_code() const { return at_get_u32(frame.data() + 8); }
    const uint8_t *frame_payload() const { return frame.data() + 16; }
    uint32_t frame_payload_length() const { return at_get_u32(frame.data() + 12); }

private:
    bool decide() {
        for (;;) {
            switch (classify()) {
            case RxState::Bad:
                drop(resync ? magic_after_first() : count);
                last_error = AT_ERR_BAD_FRAME;
                raise(AT_EVENT_ERROR);
                if (!resync) {
                    return false;
                }
                break;
            case RxState::Accepted: {
                const uint32_t length = held_length();
                if (!taken && match && !fits(request, at_get_u32(buffer.data() + 8))) {
                    drop(length);
                    break;
                }
                std::memcpy(frame.data(), buffer.data(), length - 4);
                std::memcpy(frame.data() + AT_FRAME_MAX - 4, buffer.data() + length - 4, 4);
                taken = true;
                raise(AT_EVENT_FRAME);
                return true;
            }
            default:
                return false;
            }
        }
    }

    // The first offset behind byte 0 whose bytes up to the end (at most four) spell the start of
    // the magic; count when none does.
    uint32_t magic_after_first() const {
        for (uint32_t at = 1; at < count; ++at) {
            uint32_t same = 0;
            while (same < 4 && at + same < count && buffer[at + same] == AT_MAGIC[same]) {
                ++same;
            }
            if (same == 4 || at + same == count) {
                return at;
            }
        }
        return count;
    }

    void drop(uint32_t n) {
        std::memmove(buffer.data(), buffer.data() + n, count - n);
        count -= n;
    }

    void raise(int32_t value) {
        event = value;
        if (has_event_fn) {
            callbacks.push_back(value);
        }
    }
};

// The real context against the model: held bytes, last frame, event word and last error.
inline void check_matches(const at_context &ctx, const RxModel &model) {
    FUZZ_CHECK(ctx.rx_count <= AT_FRAME_MAX);
    FUZZ_CHECK(ctx.rx_count == model.count);
    FUZZ_CHECK(std::memcmp(ctx.rx_buffer, model.buffer.data(), model.count) == 0);
    FUZZ_CHECK(std::memcmp(&ctx.rx_frame, model.frame.data(), AT_FRAME_MAX) == 0);
    FUZZ_CHECK(ctx.event == model.event);
    FUZZ_CHECK(at_last_error(&ctx) == model.last_error);
}

} // namespace kvat_fuzz
