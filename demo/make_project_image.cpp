// Writes the benchmark's project image to standard output. It was run once to make
// project_image.bin; the tests run it again to show that the checked-in file is this output.
//
// Layout, little-endian: a 64-byte header of our own, then filler from a fixed-seed xorshift32.
//   0  "KVPJ"            4  u16 format 1       6  u16 header size 64
//   8  u32 image size   12  u32 data size     16  u32 CRC-32 of the data
//  20  u32 load address 24  u32 seed          28  16-byte name, zero-padded
//  44  16 bytes zero    60  u32 CRC-32 of header bytes 0..59
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "at_bytes.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

constexpr uint32_t k_image_size = 16516;
constexpr uint32_t k_header_size = 64;
constexpr uint32_t k_seed = 0x4B565041u;
constexpr uint32_t k_load_address = 0x08000000u;

uint32_t crc32(const uint8_t *data, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ ((crc & 1u) != 0 ? 0xEDB88320u : 0u);
        }
    }
    return ~crc;
}

} // namespace

int main() {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY); // the image goes out byte for byte
#endif
    std::vector<uint8_t> image(k_image_size, 0);
    uint32_t state = k_seed;
    for (uint32_t i = k_header_size; i < k_image_size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        image[i] = static_cast<uint8_t>(state >> 24);
    }

    uint8_t *header = image.data();
    std::memcpy(header, "KVPJ", 4);
    at_put_u16(header + 4, 1);
    at_put_u16(header + 6, k_header_size);
    at_put_u32(header + 8, k_image_size);
    at_put_u32(header + 12, k_image_size - k_header_size);
    at_put_u32(header + 16, crc32(header + k_header_size, k_image_size - k_header_size));
    at_put_u32(header + 20, k_load_address);
    at_put_u32(header + 24, k_seed);
    std::memcpy(header + 28, "kvat demo", sizeof "kvat demo");
    at_put_u32(header + 60, crc32(header, 60));

    return std::fwrite(image.data(), 1, image.size(), stdout) == image.size() ? 0 : 1;
}
