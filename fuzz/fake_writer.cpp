/*
 * Turns fuzz input into the replies that the engine receives for its requests. The engine's write
 * callback reaches the one live FakeWriter, which records the request, empties its queue of late
 * pieces and draws a reply: a byte stream, its cuts, then a delay. The observer sees all of this
 * first; then the late pieces go to the sink, followed by those due at once, while delayed ones
 * wait in pending_ for the virtual clock's sleep hook. Operands are read in a fixed order, so
 * moving a read changes what an existing input means.
 */
#include "fake_writer.hpp"

#include <algorithm>

namespace kvat_fuzz {

namespace {

// The write callback takes no instance argument, so the static entry finds its object here. The
// constructor sets it and the destructor clears it.
FakeWriter *current = nullptr;

// Text fields of varying fill: sometimes full to the width, with no terminator.
void put_text(Bytes &to, size_t width, uint8_t p, size_t index) {
    // Gives 0 to width inclusive. With width 8 and index 0, p = 8 fills the field and p = 9 leaves
    // it empty; the index makes neighbouring fields differ.
    const size_t fill = (p + index * 3) % (width + 1);
    for (size_t i = 0; i < width; ++i) {
        to.push_back(i < fill ? static_cast<uint8_t>('A' + (p + i) % 26) : 0);
    }
}

// The cast keeps the low byte, so seeds 256 apart give the same pattern. The step of 13 is odd, so
// bytes repeat only after 256 positions.
void put_pattern(Bytes &to, size_t n, uint32_t seed) {
    for (size_t i = 0; i < n; ++i) {
        to.push_back(static_cast<uint8_t>(seed + i * 13));
    }
}

// A reply that a sound writer could send to the request, varied by one parameter byte.
Bytes answer_for(const Request &request, uint8_t p) {
    Bytes payload;
    switch (request.code) {
    case AT_CMD_GET_WRITER_INFO: {
        // Widths in wire order: type, serial number, then the three versions, 64 bytes in all.
        const size_t widths[] = {8, 32, 8, 8, 8};
        for (size_t i = 0; i < 5; ++i) {
            put_text(payload, widths[i], p, i);
        }
        return make_frame(AT_RSP_WRITER_INFO, payload);
    }
    case AT_CMD_GET_WRITER_CONFIG:
        for (size_t i = 0; i < 3; ++i) {
            put_text(payload, 16, p, i);
        }
        // The 22 bytes after the three names hold the numeric settings, which brings the record to
        // 70 bytes.
        put_pattern(payload, 22, p);
        return make_frame(AT_RSP_WRITER_CONFIG, payload);
    case AT_CMD_GET_TARGET_ID:
        // The claimed length runs from 0 to 19 while 16 id bytes follow, so 17 to 19 claim more
        // than the reply carries.
        payload.push_back(static_cast<uint8_t>(p % 20));
        put_pattern(payload, 16, p);
        return make_frame(AT_RSP_TARGET_ID, payload);
    case AT_CMD_READ_TARGET_MEMORY: {
        // Zero returns the size asked for, up to 1036 bytes; another p returns p bytes whatever
        // was asked, so a reader must go by the reported size.
        const uint32_t size = p != 0 ? p : std::min<uint32_t>(request.word(4), 1036);
        append_u32(payload, request.word(0));
        append_u32(payload, size);
        put_pattern(payload, size, request.word(0));
        return make_frame(AT_RSP_TARGET_MEMORY, payload);
    }
    case AT_CMD_READ_OPTION_BYTE:
        append_u32(payload, p % 64u);
        put_pattern(payload, p % 64u, p);
        return make_frame(AT_RSP_OPTION_BYTE, payload);
    case AT_CMD_GET_PROJECT_INFO:
        payload.push_back(p & 1);
        append_u32(payload, p * 1000u);
        // Repeats p in all four bytes: 0x12 gives 0x12121212.
        append_u32(payload, p * 0x01010101u);
        return make_frame(AT_RSP_PROJECT_INFO, payload);
    case AT_CMD_QUERY_OFFLINE:
        if (p == 0) {
            return make_frame(AT_RSP_ACK, u32_payload(0));
        }
        if (p >= 0xF0) {
            return make_frame(AT_RSP_NACK, u32_payload(p));
        }
        // Here p is 1 to 0xEF, and the done count stays within the total of 100: p = 150 reports
        // 49.
        append_u32(payload, 100);
        append_u32(payload, p % 101u);
        return make_frame(AT_RSP_BUSY, payload);
    case AT_CMD_BROADCAST:
        put_pattern(payload, sizeof(at_broadcast_msg), p);
        return make_frame(AT_RSP_BROADCAST, payload);
    default:
        return make_frame(AT_RSP_ACK, u32_payload(0));
    }
}

// Builds a well-formed frame first and damages it afterwards. The damage is applied in another
// order than its operands are read, because the CRC is recomputed on the way.
Bytes drawn_frame(FuzzInput &in, const Request &request) {
    static const uint32_t codes[14] = {AT_RSP_ACK,
                                       AT_RSP_NACK,
                                       AT_RSP_BUSY,
                                       AT_RSP_WRITER_INFO,
                                       AT_RSP_WRITER_CONFIG,
                                       AT_RSP_TARGET_ID,
                                       AT_RSP_TARGET_MEMORY,
                                       AT_RSP_OPTION_BYTE,
                                       AT_RSP_PROJECT_INFO,
                                       AT_RSP_BROADCAST,
                                       0,
                                       1,
                                       3,
                                       0xFFFFFFFFu};
    const uint8_t shape = in.u8();
    const uint8_t pick = shape & 0x0F;
    // Picks 14 and 15 are handled before the lookup, which keeps the index inside the 14 entries.
    const uint32_t code = pick == kCodeArbitrary  ? in.u32()
                          : pick == kCodeExpected ? data_reply_code(request.code)
                                                  : codes[pick];
    uint8_t damage_at = 0;
    uint8_t damage = 0;
    uint32_t false_length = 0;
    uint32_t false_payload_length = 0;
    if (shape & kBadCrc) {
        damage_at = in.u8();
        // The set low bit keeps the XOR value from being zero, so the CRC byte really changes.
        damage = static_cast<uint8_t>(in.u8() | 1);
    }
    if (shape & kFalseLength) {
        false_length = in.u32();
    }
    if (shape & kFalsePayloadLength) {
        false_payload_length = in.u32();
    }
    Bytes frame = make_frame(code, in.bytes(in.length()));
    // payload_length is not covered by any rule: it changes nothing but the CRC.
    if (shape & kFalsePayloadLength) {
        at_put_u32(frame.data() + 12, false_payload_length);
        at_put_u32(frame.data() + frame.size() - 4,
                   reference_crc32(frame.data(), frame.size() - 4));
    }
    // The CRC is not recomputed after this, so it still belongs to the true length.
    if (shape & kFalseLength) {
        at_put_u32(frame.data() + 4, false_length);
    }
    // Must come last: the recomputation above would wipe out the damage. Position 0 hits the final
    // byte, 3 the first of the four CRC bytes.
    if (shape & kBadCrc) {
        frame[frame.size() - 1 - damage_at % 4] ^= damage;
    }
    return frame;
}

// The byte stream of one reply kind; false when the transport is to fail instead.
bool stream_for(FuzzInput &in, const Request &request, uint8_t kind, bool nested, Bytes &out) {
    Bytes bytes;
    switch (kind) {
    case kSilence:
        break;
    case kNack:
        bytes = make_frame(AT_RSP_NACK, u32_payload(in.u32()));
        break;
    case kBusy: {
        Bytes payload = u32_payload(in.u32());
        append_u32(payload, in.u32());
        bytes = make_frame(AT_RSP_BUSY, payload);
        break;
    }
    case kFrame:
        bytes = drawn_frame(in, request);
        break;
    case kWriteFails:
        // A nested call's result is ignored, so a write failure inside a series just adds no
        // bytes.
        if (!nested) {
            return false;
        }
        break;
    case kGarbage:
        bytes = in.bytes(in.length());
        break;
    case kAnswer:
        bytes = answer_for(request, in.u8());
        break;
    case kSeveral:
        // Nested series add nothing, which limits the recursion to one level.
        if (!nested) {
            const int count = 2 + in.u8() % 2;
            for (int i = 0; i < count; ++i) {
                stream_for(in, request, in.u8() & 0x0F, true, bytes);
            }
        }
        break;
    default:
        bytes = make_frame(AT_RSP_ACK, u32_payload(0));
        break;
    }
    // Appends instead of assigning, so the members of a series run together in one stream.
    out.insert(out.end(), bytes.begin(), bytes.end());
    return true;
}

// Joining the pieces in order gives back the input. The rest is pushed last even when it is empty,
// so there is at least one piece.
std::vector<Bytes> split(FuzzInput &in, uint8_t how, Bytes bytes) {
    std::vector<Bytes> pieces;
    auto cut = [&](size_t at) {
        at = std::min(at, bytes.size());
        pieces.emplace_back(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(at));
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(at));
    };
    switch (how) {
    case kSplitTwo:
        // The + 1 allows a cut at the very end and avoids a modulo by zero; a cut at either end
        // makes an empty piece.
        cut(in.u16() % (bytes.size() + 1));
        break;
    case kSplitBytes:
        // Stops with one byte left, which becomes the last piece: 10 bytes give 10 pieces, 100
        // give 64 single bytes and one piece of 36.
        for (int i = 0; i < 64 && bytes.size() > 1; ++i) {
            cut(1);
        }
        break;
    case kSplitThree: {
        const size_t first = in.u16() % (bytes.size() + 1);
        cut(first);
        // Counts from the first cut, not from the start: after 30 of 100 bytes the draw is 0 to
        // 70.
        cut(in.u16() % (bytes.size() + 1));
        break;
    }
    default:
        break;
    }
    pieces.push_back(std::move(bytes));
    return pieces;
}

uint64_t first_delay(FuzzInput &in, uint8_t when, uint32_t timeout) {
    switch (when) {
    case kSoon:
        return 1 + in.u8() % 8;
    case kAtTimeout: {
        // The 64-bit sum cannot wrap for a large time-out. A time-out of 50 gives 49, 50 or 51; a
        // time-out of 0 stays at 0 instead of wrapping below it.
        const uint64_t at = uint64_t{timeout} + in.u8() % 3;
        return at > 0 ? at - 1 : 0;
    }
    case kLater:
        return in.u16();
    default:
        return 0;
    }
}

} // namespace

uint32_t data_reply_code(uint32_t command) {
    switch (command) {
    case AT_CMD_GET_WRITER_INFO:
        return AT_RSP_WRITER_INFO;
    case AT_CMD_GET_WRITER_CONFIG:
        return AT_RSP_WRITER_CONFIG;
    case AT_CMD_GET_TARGET_ID:
        return AT_RSP_TARGET_ID;
    case AT_CMD_READ_TARGET_MEMORY:
        return AT_RSP_TARGET_MEMORY;
    case AT_CMD_READ_OPTION_BYTE:
        return AT_RSP_OPTION_BYTE;
    case AT_CMD_GET_PROJECT_INFO:
        return AT_RSP_PROJECT_INFO;
    default:
        return command;
    }
}

Reply draw_reply(FuzzInput &in, const Request &request) {
    Reply reply;
    // For example, 0x57 is an answer (7) cut in two (0x10) whose first piece comes after 1 to 8 ms
    // (0x40).
    const uint8_t selector = in.u8();
    Bytes bytes;
    if (!stream_for(in, request, selector & 0x0F, false, bytes)) {
        reply.write_fails = true;
        return reply;
    }
    if (bytes.empty()) {
        return reply;
    }
    std::vector<Bytes> pieces = split(in, selector & 0x30, std::move(bytes));
    uint64_t delay = first_delay(in, selector & 0xC0, request.timeout);
    for (Bytes &piece : pieces) {
        reply.batches.push_back({delay, std::move(piece)});
        // Pieces that arrive at once stay at once; delayed ones follow each other by 1 ms.
        delay += delay > 0 ? 1 : 0;
    }
    return reply;
}

FakeWriter::FakeWriter(FuzzInput &in, Sink sink, Observer observer)
    : in_(in), sink_(std::move(sink)), observer_(std::move(observer)) {
    // Two live writers would share the static entry and the sleep hook, so a second one is
    // refused.
    FUZZ_CHECK(current == nullptr);
    current = this;
    virtual_clock::on_sleep([this](uint64_t now) { deliver_due(now); });
}

// The hook holds this object's address and must go with it. Pieces still queued are dropped; call
// flush first if they should arrive.
FakeWriter::~FakeWriter() {
    virtual_clock::on_sleep({});
    current = nullptr;
}

bool FakeWriter::write(const at_frame *frame, uint32_t timeout) {
    FUZZ_CHECK(current != nullptr);
    return current->on_write(frame, timeout);
}

bool FakeWriter::on_write(const at_frame *frame, uint32_t timeout) {
    FUZZ_CHECK(frame != nullptr);
    // The engine hands out its request frame, so what it asks to send must lie within it.
    FUZZ_CHECK(frame->length >= 20 && frame->length <= AT_FRAME_MAX);
    Request request;
    request.timeout = timeout;
    const auto *bytes = reinterpret_cast<const uint8_t *>(frame);
    request.wire.assign(bytes, bytes + frame->length);
    request.code = frame->code;
    requests_.push_back(request);

    // Takes the old pieces out in due order, whatever their due time, so the queue afterwards
    // holds this reply's pieces alone.
    std::vector<Bytes> late;
    for (auto &entry : pending_) {
        late.push_back(std::move(entry.second));
    }
    pending_.clear();
    const Reply reply = draw_reply(in_, request);
    // Runs before the sink, so an observer can open its record of the exchange before bytes arrive
    // for it.
    if (observer_) {
        observer_(request, late, reply);
    }
    // Late pieces belong to an earlier request, so they arrive even when this write is about to
    // fail.
    for (const Bytes &b : late) {
        sink_(b);
    }
    if (reply.write_fails) {
        return false;
    }
    const uint64_t now = virtual_clock::elapsed();
    for (const Batch &batch : reply.batches) {
        if (batch.delay == 0) {
            sink_(batch.bytes);
        } else {
            // Stored under the absolute due time, which the sleep hook compares with the elapsed
            // time.
            pending_.emplace(now + batch.delay, batch.bytes);
        }
    }
    return true;
}

void FakeWriter::deliver_due(uint64_t now) {
    while (!pending_.empty() && pending_.begin()->first <= now) {
        // The piece leaves the queue before the sink runs, and the loop looks up the front anew,
        // so no iterator is held across the call.
        const Bytes bytes = std::move(pending_.begin()->second);
        pending_.erase(pending_.begin());
        sink_(bytes);
    }
}

// Delivers in due order without moving the clock.
void FakeWriter::flush() {
    while (!pending_.empty()) {
        const Bytes bytes = std::move(pending_.begin()->second);
        pending_.erase(pending_.begin());
        sink_(bytes);
    }
}

} // namespace kvat_fuzz
