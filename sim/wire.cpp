/*
 * Builds reply frames, cuts received bytes into request frames and holds the table of payload
 * sizes a request is checked against. Bytes go through feed() into one buffer, next() takes at
 * most one frame per call off its front, and payload_size_ok() then compares that frame with the
 * table. Framing looks only at magic, length and CRC, so a frame from next() may still carry an
 * unknown code or a wrong payload size. The caller supplies all times in milliseconds, and they
 * must not run backwards, because waits are computed as unsigned differences.
 */
#include "wire.hpp"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

constexpr uint8_t kMagic[4] = {'K', 'V', 'A', 'T'};

// Where a frame could start: the first full magic, or a magic prefix at the tail.
size_t next_magic(const Bytes &buffer, size_t from) {
    for (size_t i = from; i < buffer.size(); ++i) {
        // Near the end fewer than four bytes are left, so only those are compared: a buffer ending
        // in "KV" yields the index of that K, and the rest of the magic can still arrive.
        size_t n = std::min<size_t>(4, buffer.size() - i);
        if (std::memcmp(buffer.data() + i, kMagic, n) == 0) {
            return i;
        }
    }
    return buffer.size();
}

} // namespace

void append_u32(Bytes &to, uint32_t value) {
    uint8_t b[4];
    at_put_u32(b, value);
    to.insert(to.end(), b, b + 4);
}

Bytes make_frame(uint32_t code, const Bytes &payload) {
    Bytes frame(kMagic, kMagic + 4);
    // The length field counts the whole frame including the CRC: a 4-byte payload gives 24. It has
    // to be written before the CRC is taken, since the CRC covers it.
    append_u32(frame, static_cast<uint32_t>(kMinFrame + payload.size()));
    append_u32(frame, code);
    append_u32(frame, static_cast<uint32_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    append_u32(frame, crc32(frame.data(), frame.size()));
    return frame;
}

Bytes ack_frame() {
    Bytes payload;
    append_u32(payload, 0);
    return make_frame(kRspAck, payload);
}

Bytes nack_frame(uint32_t error) {
    Bytes payload;
    append_u32(payload, error);
    return make_frame(kRspNack, payload);
}

namespace {

// Size of a request that carries a data length field at offset `at` behind `fixed` bytes.
std::optional<uint32_t> with_data(const Bytes &payload, size_t at, uint32_t fixed) {
    if (payload.size() < at + 4) {
        return std::nullopt;
    }
    uint32_t data = at_get_u32(payload.data() + at);
    // Refusing large values before the addition keeps fixed + data from wrapping round to a small
    // size that would pass the check.
    if (data >= kFrameLimit) {
        return std::nullopt;
    }
    return fixed + data;
}

} // namespace

std::optional<uint32_t> expected_payload_size(uint32_t code, const Bytes &payload) {
    switch (code) {
    case kCmdGetWriterInfo:
    case kCmdGetWriterConfig:
    case kCmdSetBaudrate:
    case kCmdTargetInit:
    case kCmdTargetStatus:
    case kCmdGetTargetId:
    case kCmdTarget106:
    case kCmdTarget108:
    case kCmdReadOptionByte:
    case kCmdWriteVendorOptionByte:
    case kCmdWriteUserOptionByte:
    case kCmdGetProjectInfo:
    case kCmdProject204:
    case kCmdStartOffline:
    case kCmdQueryOffline:
    case kCmdWriter300:
    case kCmdRunFactoryFirmware:
        return 4;
    case kCmdSetWriterConfig:
        return kWriterConfigSize;
    case kCmdReadMemory:
    case kCmdEraseSector:
        return 8;
    case kCmdLoadProject:
        return 24;
    case kCmdLoadProjectData:
        return 264;
    // The data length sits behind a 4-byte address, and the data starts at offset 8. In a
    // broadcast, five bytes come before the length, so the data starts at offset 9.
    case kCmdWriteMemory:
        return with_data(payload, 4, 8);
    case kCmdBroadcast:
        return with_data(payload, 5, 9);
    default:
        return std::nullopt;
    }
}

bool is_command(uint32_t code) {
    // These two codes have no fixed size, so the lookup with an empty payload comes back empty for
    // them and they must be named here. A further command with a data length needs the same.
    return code == kCmdWriteMemory || code == kCmdBroadcast ||
           expected_payload_size(code, {}).has_value();
}

bool payload_size_ok(const Frame &frame) {
    std::optional<uint32_t> n = expected_payload_size(frame.code, frame.payload);
    if (!n || frame.payload_length != *n) {
        return false;
    }
    uint32_t plain = kMinFrame + *n;
    // The cipher units cover code, payload length and payload (n + 8 bytes); magic, length and CRC
    // add the other 12. For n = 4 this gives 16 + 12 = 28 against a plain 24; for n = 8 both are
    // 28. As neither form is shorter than 20 + n, a frame that passes holds at least n payload
    // bytes, which the command handlers rely on.
    uint32_t rounded = (*n + 8 + kCipherUnit - 1) / kCipherUnit * kCipherUnit + 12;
    return frame.length == plain || frame.length == rounded;
}

const char *code_name(uint32_t code) {
    switch (code) {
    case kCmdGetWriterInfo:
        return "get-writer-info";
    case kRspWriterInfo:
        return "writer-info";
    case kCmdGetWriterConfig:
        return "get-writer-config";
    case kRspWriterConfig:
        return "writer-config";
    case kCmdSetWriterConfig:
        return "set-writer-config";
    case kCmdSetBaudrate:
        return "set-baudrate";
    case kCmdTargetInit:
        return "target-init";
    case kCmdTargetStatus:
        return "target-status";
    case kCmdGetTargetId:
        return "get-target-id";
    case kRspTargetId:
        return "target-id";
    case kCmdReadMemory:
        return "read-memory";
    case kRspMemory:
        return "memory";
    case kCmdTarget106:
        return "target-106";
    case kCmdEraseSector:
        return "erase-sector";
    case kCmdTarget108:
        return "target-108";
    case kCmdWriteMemory:
        return "write-memory";
    case kCmdReadOptionByte:
        return "read-option-byte";
    case kRspOptionByte:
        return "option-byte";
    case kCmdWriteVendorOptionByte:
        return "write-vendor-option-byte";
    case kCmdWriteUserOptionByte:
        return "write-user-option-byte";
    case kCmdGetProjectInfo:
        return "get-project-info";
    case kRspProjectInfo:
        return "project-info";
    case kCmdLoadProject:
        return "load-project";
    case kCmdLoadProjectData:
        return "load-project-data";
    case kCmdProject204:
        return "project-204";
    case kCmdStartOffline:
        return "start-offline";
    case kCmdQueryOffline:
        return "query-offline";
    case kCmdWriter300:
        return "writer-300";
    case kCmdRunFactoryFirmware:
        return "run-factory-firmware";
    case kCmdBroadcast:
        return "broadcast";
    case kRspAck:
        return "ack";
    case kRspNack:
        return "nack";
    case kRspBusy:
        return "busy";
    default:
        return "?";
    }
}

void FrameReader::feed(const uint8_t *data, size_t count, uint64_t now_ms) {
    // An empty read must not refresh last_ms_, or it would prolong the wait of a started frame.
    if (count == 0) {
        return;
    }
    last_ms_ = now_ms;
    buffer_.insert(buffer_.end(), data, data + count);
}

void FrameReader::drop(size_t count) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(count));
    if (buffer_.empty()) {
        behind_since_.reset();
    }
}

namespace {

// A whole request with a matching CRC at `at`.
bool complete_frame_at(const Bytes &buffer, size_t at) {
    // Callers pass an index inside the buffer, so the subtraction cannot wrap. Eight bytes are
    // needed before the length can be read.
    if (buffer.size() - at < 8 || std::memcmp(buffer.data() + at, kMagic, 4) != 0) {
        return false;
    }
    uint32_t length = at_get_u32(buffer.data() + at + 4);
    if (length < kMinFrame || length >= kFrameLimit || buffer.size() - at < length) {
        return false;
    }
    const uint8_t *frame = buffer.data() + at;
    return crc32(frame, length - 4) == at_get_u32(frame + length - 4);
}

} // namespace

bool FrameReader::request_waits_behind(uint64_t now_ms, uint32_t incomplete_ms) {
    // The scan stops at the first hit and its time is kept while frames in front are given up.
    // Later partial heads are therefore measured against the same time and do not start a new
    // wait.
    if (!behind_since_) {
        for (size_t at = 1; at < buffer_.size() && !behind_since_; ++at) {
            if (complete_frame_at(buffer_, at)) {
                behind_since_ = now_ms;
            }
        }
    }
    return behind_since_ && now_ms - *behind_since_ >= incomplete_ms;
}

FrameReader::Result FrameReader::next(uint64_t now_ms, uint32_t incomplete_ms) {
    Result result;
    auto give_up = [&](size_t count, const char *reason) {
        result.dropped += count;
        result.reason = reason;
        drop(count);
    };
    while (!buffer_.empty()) {
        // After this step the buffer starts with the magic or a prefix of it; the checks below
        // depend on that.
        size_t start = next_magic(buffer_, 0);
        if (start > 0) {
            give_up(start, "no magic");
            continue;
        }
        uint32_t length = buffer_.size() < 8 ? 0 : at_get_u32(buffer_.data() + 4);
        if (buffer_.size() >= 8 && (length < kMinFrame || length >= kFrameLimit)) {
            // One byte is enough: the next pass no longer finds the magic at 0 and skips to the
            // next candidate. Dropping the claimed length instead could swallow a real request
            // inside it.
            give_up(1, "bad length");
            continue;
        }
        // With fewer than eight bytes the length is unknown and was set to 0, so the first test
        // has to catch that case.
        if (buffer_.size() < 8 || buffer_.size() < length) {
            if (now_ms - last_ms_ >= incomplete_ms || request_waits_behind(now_ms, incomplete_ms)) {
                give_up(1, "incomplete frame");
                continue;
            }
            break;
        }
        if (!complete_frame_at(buffer_, 0)) {
            give_up(1, "bad crc");
            continue;
        }
        Frame frame;
        frame.length = length;
        frame.code = at_get_u32(buffer_.data() + 8);
        frame.payload_length = at_get_u32(buffer_.data() + 12);
        frame.payload.assign(buffer_.begin() + kHeaderSize, buffer_.begin() + (length - 4));
        drop(length);
        // The recorded time may belong to the frame just taken, so whatever is still held must be
        // timed afresh.
        behind_since_.reset();
        result.frame = std::move(frame);
        break;
    }
    return result;
}

std::optional<uint64_t> FrameReader::deadline(uint32_t incomplete_ms) const {
    if (buffer_.empty()) {
        return std::nullopt;
    }
    // With a time-out of 100, a last byte at 250 and a request seen behind at 200, the result is
    // 300, not 350. Only next() records the request behind, so call it before asking for the
    // deadline.
    uint64_t last = last_ms_ + incomplete_ms;
    return behind_since_ ? std::min(last, *behind_since_ + incomplete_ms) : last;
}

} // namespace sim
