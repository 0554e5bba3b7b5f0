// Shared pieces of the fuzz harnesses: reading the fuzz input, failing loudly, and a CRC that
// does not come from the engine, so that a harness never checks the engine against itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "at_bytes.h"
#include "at_protocol.h"

namespace kvat_fuzz {

using Bytes = std::vector<uint8_t>;

// A broken invariant must stop the run the same way under libFuzzer and in the replay program.
[[noreturn]] inline void fail(const char *what, const char *file, int line) {
    std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
    std::fflush(stderr);
    std::abort();
}

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::kvat_fuzz::fail(#cond, __FILE__, __LINE__))

// Reads the fuzz input from the front. Once it is used up every read gives zeros, which the
// harnesses take to mean "nothing more happens": a silent writer, no further step.
class FuzzInput {
public:
    FuzzInput(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    size_t remaining() const { return size_ - pos_; }

    uint8_t u8() { return empty() ? 0 : data_[pos_++]; }
    uint16_t u16() {
        const uint16_t low = u8();
        return static_cast<uint16_t>(low | (u8() << 8));
    }
    uint32_t u32() {
        const uint32_t low = u16();
        return low | (uint32_t{u16()} << 16);
    }
    // At most n bytes: fewer when the input runs out.
    Bytes bytes(size_t n) {
        n = n < remaining() ? n : remaining();
        Bytes out(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return out;
    }
    // A length that is usually short but can reach past any frame: one byte below 0xF0, or a
    // 12-bit value from the low nibble and the next byte.
    size_t length() {
        const uint8_t b = u8();
        if (b < 0xF0) {
            return b;
        }
        return (size_t{b & 0x0Fu} << 8) | u8();
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// An empty vector may hold no storage at all, and at_input takes a null pointer as "no data":
// a batch of no bytes still needs a real address to be parsed as one.
inline const uint8_t *batch_data(const Bytes &bytes) {
    static const uint8_t none = 0;
    return bytes.empty() ? &none : bytes.data();
}

inline void append_u32(Bytes &to, uint32_t value) {
    uint8_t word[4];
    at_put_u32(word, value);
    to.insert(to.end(), word, word + 4);
}

// The CRC-32 exactly as the link defines it (most significant bit first over bit-reversed bytes),
// so that it shares nothing with the engine's table-driven one.
inline uint32_t reverse_bits(uint32_t value, int bits) {
    uint32_t out = 0;
    for (int i = 0; i < bits; ++i) {
        out = (out << 1) | ((value >> i) & 1u);
    }
    return out;
}
inline uint32_t reference_crc32(const uint8_t *data, size_t len) {
    if (len == 0) {
        return 0;
    }
    uint32_t r = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) {
        r ^= reverse_bits(data[i], 8) << 24;
        for (int bit = 0; bit < 8; ++bit) {
            r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
        }
    }
    return ~reverse_bits(r, 32);
}

// A frame as a writer sends it: header, payload, CRC over all before it.
inline Bytes make_frame(uint32_t code, const Bytes &payload) {
    Bytes frame{'K', 'V', 'A', 'T'};
    append_u32(frame, static_cast<uint32_t>(20 + payload.size()));
    append_u32(frame, code);
    append_u32(frame, static_cast<uint32_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    append_u32(frame, reference_crc32(frame.data(), frame.size()));
    return frame;
}

inline Bytes u32_payload(uint32_t value) {
    Bytes payload;
    append_u32(payload, value);
    return payload;
}

} // namespace kvat_fuzz
