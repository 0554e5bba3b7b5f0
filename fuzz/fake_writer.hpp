// A writer whose every answer is drawn from the fuzz input, on a virtual clock.
//
// The writer answers inside the write callback: bytes due at once go through at_input before the
// callback returns, later ones are queued on the virtual clock and delivered by at_port_sleep
// when their time comes. Bytes still queued when the next request goes out arrive first in that
// request's exchange, as a late reply would.
//
// Reply encoding, one selector byte and its operands per request (the input running out reads as
// zeros, that is silence):
//   low nibble: the kind; 9 to 15 are an acknowledgement
//   bits 4-5:   how the bytes are split into batches
//   bits 6-7:   when the first batch arrives; the later batches of a delayed reply follow 1 ms
//               apart
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "fuzz_support.hpp"

namespace kvat_fuzz {

// Reply kinds, the low nibble.
inline constexpr uint8_t kSilence = 0;
inline constexpr uint8_t kAck = 1;
inline constexpr uint8_t kNack = 2;       // u32 error code
inline constexpr uint8_t kBusy = 3;       // u32 total, u32 done
inline constexpr uint8_t kFrame = 4;      // u8 shape (below), [u32 code], [damage], payload
inline constexpr uint8_t kWriteFails = 5; // the transport reports failure
inline constexpr uint8_t kGarbage = 6;    // length-coded raw bytes
inline constexpr uint8_t kAnswer = 7;     // u8: a well-formed answer to the request (answer_for)
inline constexpr uint8_t kSeveral = 8;    // u8 count (2 or 3), then that many kinds (not 5 or 8)

// Splits, bits 4-5. Their operands follow the kind's, and only when the reply has bytes.
inline constexpr uint8_t kWhole = 0x00;
inline constexpr uint8_t kSplitTwo = 0x10;   // u16 cut position
inline constexpr uint8_t kSplitBytes = 0x20; // one byte per batch for the first 64 bytes
inline constexpr uint8_t kSplitThree = 0x30; // two u16 cut positions

// Delays of the first batch, bits 6-7; their operand comes last.
inline constexpr uint8_t kAtOnce = 0x00;    // inside the write callback
inline constexpr uint8_t kSoon = 0x40;      // u8: after 1 to 8 ms
inline constexpr uint8_t kAtTimeout = 0x80; // u8: one before, at or one after the time-out
inline constexpr uint8_t kLater = 0xC0;     // u16: after that many ms

// Frame shape of kFrame: bits 0-3 pick the code from a table (15: a u32 follows; 14: the
// request's own data reply code); then the damage, each with its operands in this order: a
// broken CRC byte (u8 position, u8 xor), a false length field (u32), an arbitrary payload_length
// field (u32). The payload comes last.
inline constexpr uint8_t kCodeExpected = 14;
inline constexpr uint8_t kCodeArbitrary = 15;
inline constexpr uint8_t kBadCrc = 0x10;
inline constexpr uint8_t kFalseLength = 0x20;
inline constexpr uint8_t kFalsePayloadLength = 0x40;

// A request as it went out on the link.
struct Request {
    uint32_t code = 0;
    uint32_t timeout = 0;
    Bytes wire;

    uint32_t length() const { return at_get_u32(wire.data() + 4); }
    uint32_t payload_length() const { return at_get_u32(wire.data() + 12); }
    const uint8_t *payload() const { return wire.data() + 16; }
    // A u32 of the payload; zero past the bytes that went out.
    uint32_t word(size_t offset) const {
        return 16 + offset + 4 <= wire.size() ? at_get_u32(wire.data() + 16 + offset) : 0;
    }
};

struct Batch {
    uint64_t delay = 0; // ms after the request was written
    Bytes bytes;
};

struct Reply {
    bool write_fails = false;
    std::vector<Batch> batches;
};

// The data reply code that answers a command (the command's own code for unknown ones).
uint32_t data_reply_code(uint32_t command);
Reply draw_reply(FuzzInput &in, const Request &request);

// The virtual clock behind at_port_clock and at_port_sleep: sleeping advances it at once.
namespace virtual_clock {
void reset(uint32_t start);
uint64_t elapsed();
// Called after every sleep with the elapsed time.
void on_sleep(std::function<void(uint64_t)> hook);
} // namespace virtual_clock

class FakeWriter {
public:
    using Sink = std::function<void(const Bytes &)>;
    // Sees each request with the late bytes that go first and the drawn reply, before delivery.
    using Observer =
        std::function<void(const Request &, const std::vector<Bytes> &late, const Reply &)>;

    FakeWriter(FuzzInput &in, Sink sink, Observer observer = {});
    ~FakeWriter();
    FakeWriter(const FakeWriter &) = delete;
    FakeWriter &operator=(const FakeWriter &) = delete;

    // The at_write_fn to hand to the engine.
    static bool write(const at_frame *frame, uint32_t timeout);

    const std::vector<Request> &requests() const { return requests_; }
    // Delivers everything still queued, as if it arrived now.
    void flush();

private:
    bool on_write(const at_frame *frame, uint32_t timeout);
    void deliver_due(uint64_t now);

    FuzzInput &in_;
    Sink sink_;
    Observer observer_;
    std::vector<Request> requests_;
    std::multimap<uint64_t, Bytes> pending_; // by due time; equal times keep their order
};

} // namespace kvat_fuzz
