// SHA-256 of byte strings, for pinning a recipe's input files and the recipe itself. Our own, so
// that the tool needs no cryptographic library at run time on any platform.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kvat::recipe {

using Digest = std::array<uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    void update(std::span<const uint8_t> bytes);
    // Ends the message; the object is spent afterwards.
    Digest finish();

private:
    void compress(const uint8_t *block);

    std::array<uint32_t, 8> state_;
    std::array<uint8_t, 64> block_{};
    size_t used_ = 0;
    uint64_t length_ = 0; // bytes
};

Digest sha256(std::span<const uint8_t> bytes);
// 64 lower-case hex digits.
std::string sha256_hex(std::span<const uint8_t> bytes);
std::string digest_hex(const Digest &digest);

} // namespace kvat::recipe
