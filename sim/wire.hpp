// The writer's side of the link layer: request framing with resynchronisation, the command
// table as the writer checks it, and reply frames. Independent of the engine's parser on purpose:
// the simulator must catch requests that the engine gets wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "at_bytes.h"
#include "protocol.hpp"

namespace sim {

constexpr uint32_t kHeaderSize = 16;
constexpr uint32_t kMinFrame = 20;     // header and CRC, no payload
constexpr uint32_t kFrameLimit = 1064; // a length field must stay below this

void append_u32(Bytes &to, uint32_t value);

// A reply as the writer sends it: header, payload and CRC-32 over everything before it.
Bytes make_frame(uint32_t code, const Bytes &payload);
Bytes ack_frame();
Bytes nack_frame(uint32_t error);

// A request that passed framing: magic, a length from 20 to 1063 and a matching CRC.
struct Frame {
    uint32_t length = 0;
    uint32_t code = 0;
    uint32_t payload_length = 0; // the header field, not yet checked against the table
    Bytes payload;               // every byte between header and CRC (payload and any fill)
};

// True for the command codes of the table (reply codes and other numbers are not commands).
bool is_command(uint32_t code);

// Payload size that a request of this code must carry, from the command table; for 109 and 400
// it depends on the data length inside the payload. Empty when the code is not a command or the
// frame is too short to hold the data length.
std::optional<uint32_t> expected_payload_size(uint32_t code, const Bytes &payload);

// True when the frame's payload_length and length agree with the table: length is 20 + n, or
// the same rounded up to the 16-byte cipher unit that an encrypting host sends.
bool payload_size_ok(const Frame &frame);

// Short name of a command or reply code for traces; "?" for numbers the writer does not know.
const char *code_name(uint32_t code);

// Turns received bytes into request frames. A frame is sought at the first byte held; bytes that
// cannot start one (no magic, an impossible length, a CRC mismatch) are dropped one at a time and
// the search starts again behind them, so a valid request after line noise is still found.
// A started frame is given up the same way when its next byte does not come within the
// inter-byte time-out, or when a complete request held behind it has waited that long, so that
// neither a truncated request nor a stray header fed a byte now and then can hold up the next
// request for more than one time-out. What is held behind a given-up frame keeps the time its
// bytes came in: it gets no fresh wait of its own.
class FrameReader {
public:
    struct Result {
        std::optional<Frame> frame; // a complete request
        size_t dropped = 0;         // bytes given up before it (or instead of it)
        std::string reason;         // why the last bytes were dropped
    };

    void feed(const uint8_t *data, size_t count, uint64_t now_ms);
    // Extracts the next complete frame, or reports dropped bytes, or returns an empty result when
    // more bytes are needed. incomplete_ms is how long a started frame may wait for its next byte.
    Result next(uint64_t now_ms, uint32_t incomplete_ms);
    // When the held partial frame will be given up; empty when nothing is waiting.
    std::optional<uint64_t> deadline(uint32_t incomplete_ms) const;
    size_t held() const { return buffer_.size(); }
    void clear() {
        buffer_.clear();
        behind_since_.reset();
    }

private:
    void drop(size_t count);
    bool request_waits_behind(uint64_t now_ms, uint32_t incomplete_ms);

    Bytes buffer_;
    uint64_t last_ms_ = 0;                 // when the last byte arrived
    std::optional<uint64_t> behind_since_; // when a complete request was seen behind the head
};

} // namespace sim
