// Request frames byte for byte, the CRC-32 and the small arithmetic helpers.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <random>

#include "at_bytes.h"
#include "at_engine.h"
#include "operation_table.hpp"

namespace {

using kvat_test::Bytes;

// At namespace scope because the write callback is a plain function that is handed only the frame
// and the time-out. SetUp clears it for each fixture test.
int write_calls = 0;

// Reports success without sending anything, so a request that got this far shows only in the
// count.
bool counting_write(const at_frame *, uint32_t) {
    ++write_calls;
    return true;
}

// Offsets into this view are offsets on the link: magic at 0, length at 4, code at 8, payload
// length at 12, payload from 16.
const uint8_t *raw(const at_frame &frame) {
    return reinterpret_cast<const uint8_t *>(&frame);
}

// The register-shifting CRC, written out as the link's definition gives it: MSB-first over
// bit-reversed bytes, reversed and complemented at the end.
uint32_t reverse_bits(uint32_t value, int bits) {
    uint32_t result = 0;
    for (int i = 0; i < bits; ++i) {
        // Bit i goes to place bits - 1 - i, so 0x01 over 8 bits becomes 0x80.
        result |= ((value >> i) & 1u) << (bits - 1 - i);
    }
    return result;
}

uint32_t reference_crc(const uint8_t *data, size_t len) {
    // Agrees with the register: all ones, reversed and complemented, is 0 too.
    if (len == 0) {
        return 0;
    }
    uint32_t r = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) {
        // The reversed byte enters at the top of the register, where the loop below shifts it out
        // one bit at a time.
        r ^= reverse_bits(data[i], 8) << 24;
        for (int bit = 0; bit < 8; ++bit) {
            r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
        }
    }
    return ~reverse_bits(r, 32);
}

class FrameTest : public ::testing::Test {
protected:
    // Starts unencrypted. Tests that need encryption set ctx.encrypt or call at_init again.
    void SetUp() override {
        write_calls = 0;
        ASSERT_TRUE(at_init(&ctx, 0, counting_write, nullptr));
    }

    // Payload and fill start out as a known pattern, so stray writes show.
    void fill_payload() {
        const Bytes bytes = kvat_test::pattern(AT_PAYLOAD_MAX, 1);
        std::memcpy(ctx.tx_frame.payload, bytes.data(), bytes.size());
    }

    at_context ctx{};
};

// length is the whole frame, payload_length the payload before rounding. Plain, 70 payload bytes
// make 70 + 20 = 90. Encrypted, the body of 78 is rounded up to 80 and the frame is 80 + 12 = 92,
// while payload_length stays 70.
struct FrameCase {
    const char *name;
    uint32_t code;
    int64_t data_length; // written at the command's length offset; negative: none
    bool encrypt;
    uint32_t length;
    uint32_t payload_length;
};

// Lets the test framework print a case by its name instead of dumping its bytes.
std::ostream &operator<<(std::ostream &out, const FrameCase &c) {
    return out << c.name;
}

class FrameLayout : public FrameTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FrameLayout, HeaderTrailerAndUntouchedBytes) {
    const FrameCase &c = GetParam();
    ctx.encrypt = c.encrypt ? 1 : 0;
    fill_payload();
    // Comes after fill_payload, which would overwrite the length. A broadcast has it one byte
    // further on, at 5, where it is unaligned, hence the memcpy.
    if (c.data_length >= 0) {
        const auto d = static_cast<uint32_t>(c.data_length);
        const size_t at = c.code == AT_CMD_BROADCAST ? 5 : 4;
        std::memcpy(ctx.tx_frame.payload + at, &d, sizeof d);
    }
    // Taken once the payload is complete, so each difference found later was made by
    // at_build_request.
    const at_frame before = ctx.tx_frame;

    ASSERT_TRUE(at_build_request(&ctx, c.code));

    const at_frame &f = ctx.tx_frame;
    EXPECT_EQ(std::memcmp(f.magic, "KVAT", 4), 0);
    EXPECT_EQ(f.length, c.length);
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.payload_length, c.payload_length);
    EXPECT_EQ(at_payload_size(&f, c.code), c.payload_length);
    // The body is the code and payload length fields, 8 bytes, and the payload; the fill isn't
    // counted.
    EXPECT_EQ(at_body_size(&f, c.code), c.payload_length + 8);
    if (c.encrypt) {
        // The 12 bytes outside the body are the magic, the length and the trailing CRC, 4 each.
        EXPECT_EQ((f.length - 12) % AT_CIPHER_BLOCK, 0u);
    }
    // Covers everything ahead of the trailer, including the fill. A 51-byte broadcast has its
    // trailer at 47, so it is read bytewise through at_get_u32; the same value is also kept in the
    // crc field.
    const uint32_t crc = at_crc32(&f, static_cast<int32_t>(c.length - 4));
    EXPECT_EQ(at_get_u32(raw(f) + c.length - 4), crc);
    EXPECT_EQ(f.crc, crc);
    // Payload and fill go out as they were; past the trailer only the crc field changes.
    EXPECT_EQ(std::memcmp(raw(f) + 16, raw(before) + 16, c.length - 20), 0);
    // The last 4 bytes of the frame are the crc field, which does change. For a frame of full size
    // the subtraction would wrap, so nothing is compared.
    const size_t behind = c.length < AT_FRAME_MAX ? AT_FRAME_MAX - 4 - c.length : 0;
    EXPECT_EQ(std::memcmp(raw(f) + c.length, raw(before) + c.length, behind), 0);
}

// Sizes from the command table, with and without the 16-byte rounding of the body.
const FrameCase frame_cases[] = {
    {"info_plain", AT_CMD_GET_WRITER_INFO, -1, false, 24, 4},
    {"info_encrypted", AT_CMD_GET_WRITER_INFO, -1, true, 28, 4},
    {"set_config_plain", AT_CMD_SET_WRITER_CONFIG, -1, false, 90, 70},
    {"set_config_encrypted", AT_CMD_SET_WRITER_CONFIG, -1, true, 92, 70},
    {"memory_read_plain", AT_CMD_READ_TARGET_MEMORY, -1, false, 28, 8},
    {"load_project_plain", AT_CMD_LOAD_PROJECT, -1, false, 44, 24},
    {"load_project_encrypted", AT_CMD_LOAD_PROJECT, -1, true, 44, 24},
    {"project_data_plain", AT_CMD_LOAD_PROJECT_DATA, -1, false, 284, 264},
    {"project_data_encrypted", AT_CMD_LOAD_PROJECT_DATA, -1, true, 284, 264},
    {"unknown_2_plain", 2, -1, false, 20, 0},
    {"unknown_7_plain", 7, -1, false, 20, 0},
    {"unknown_7_encrypted", 7, -1, true, 28, 0},
    {"ack_code_plain", AT_RSP_ACK, -1, false, 20, 0},
    {"write_0_plain", AT_CMD_WRITE_TARGET_MEMORY, 0, false, 28, 8},
    {"write_0_encrypted", AT_CMD_WRITE_TARGET_MEMORY, 0, true, 28, 8},
    {"write_256_plain", AT_CMD_WRITE_TARGET_MEMORY, 256, false, 284, 264},
    {"write_256_encrypted", AT_CMD_WRITE_TARGET_MEMORY, 256, true, 284, 264},
    {"broadcast_22_plain", AT_CMD_BROADCAST, 22, false, 51, 31},
    {"broadcast_22_encrypted", AT_CMD_BROADCAST, 22, true, 60, 31},
    {"broadcast_256_plain", AT_CMD_BROADCAST, 256, false, 285, 265},
    // The largest requests that still fit in at_frame.
    {"largest_plain", AT_CMD_WRITE_TARGET_MEMORY, 1036, false, 1064, 1044},
    {"largest_encrypted", AT_CMD_WRITE_TARGET_MEMORY, 1024, true, 1052, 1032},
};

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Requests, FrameLayout, ::testing::ValuesIn(frame_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Codes with no request of their own, the reply codes among them, have size 0. The two commands of
// variable length are left out of the table and checked at the end.
TEST(PayloadSize, EveryCommandCode) {
    const struct {
        uint32_t code;
        uint32_t size;
    } table[] = {{1, 4},   {3, 4},    {5, 70},    {6, 4},          {100, 4}, {101, 4}, {102, 4},
                 {104, 8}, {106, 4},  {107, 8},   {108, 4},        {110, 4}, {112, 4}, {113, 4},
                 {200, 4}, {202, 24}, {203, 264}, {204, 4},        {205, 4}, {206, 4}, {300, 4},
                 {301, 4}, {0, 0},    {2, 0},     {4, 0},          {103, 0}, {105, 0}, {111, 0},
                 {201, 0}, {302, 0},  {401, 0},   {AT_RSP_NACK, 0}};
    at_frame frame{};
    for (const auto &row : table) {
        EXPECT_EQ(at_payload_size(&frame, row.code), row.size) << "code " << row.code;
    }
    // 400 reads its data length at the unaligned offset 5, 109 at offset 4.
    frame.payload[5] = 0x22;
    EXPECT_EQ(at_payload_size(&frame, AT_CMD_BROADCAST), 0x22u + 9);
    // Seen from offset 4 the bytes are 00 22 00 00, little-endian 0x2200. The result, 8712, is far
    // beyond a frame: this function only computes, and at_build_request does the refusing.
    EXPECT_EQ(at_payload_size(&frame, AT_CMD_WRITE_TARGET_MEMORY), 0x2200u + 8);
}

TEST_F(FrameTest, SecondShorterRequestKeepsTheFirstOnesBytes) {
    for (const uint8_t encrypt : {0, 1}) {
        SCOPED_TRACE(encrypt ? "encrypted" : "plain");
        ASSERT_TRUE(at_init(&ctx, encrypt, counting_write, nullptr));
        const Bytes config = kvat_test::pattern(70, 9);
        std::memcpy(ctx.tx_frame.payload, config.data(), config.size());
        ASSERT_TRUE(at_build_request(&ctx, AT_CMD_SET_WRITER_CONFIG));
        // A copy, since the next request is built in the same frame.
        const at_frame first = ctx.tx_frame;

        ASSERT_TRUE(at_build_request(&ctx, AT_CMD_GET_WRITER_INFO));
        const at_frame &second = ctx.tx_frame;
        // Four payload bytes give 24 plain; encrypted, the body of 12 is rounded up to 16, which
        // makes 28.
        const uint32_t length = encrypt ? 28 : 24;
        ASSERT_EQ(second.length, length);
        // The fill (encrypted) and everything behind the trailer are the first request's bytes.
        EXPECT_EQ(std::memcmp(second.payload, config.data(), length - 20), 0);
        // Runs to the end of the first frame, 24 to 90 plain or 28 to 92 encrypted, so the first
        // request's trailer has to survive as well.
        EXPECT_EQ(std::memcmp(raw(second) + length, raw(first) + length, first.length - length), 0);
        EXPECT_EQ(at_get_u32(raw(second) + length - 4),
                  reference_crc(raw(second), static_cast<size_t>(length) - 4));
    }
}

TEST_F(FrameTest, OversizedRequestIsRefusedBeforeAnythingIsWritten) {
    // The limit is 1064 bytes. 1037 + 8 + 20 and 1036 + 9 + 20 are both 1065; encrypted, the body
    // of 1041 is rounded up to 1056 and gives 1068. In 32 bits 0xFFFFFFF8 + 8 wraps to 0 and
    // 0xFFFFFFFF + 9 to 8, which would pass as tiny frames if the sum were trusted.
    const struct {
        const char *name;
        uint32_t code;
        uint32_t data_length;
        uint8_t encrypt;
    } cases[] = {
        {"write_1037_plain", AT_CMD_WRITE_TARGET_MEMORY, 1037, 0},
        {"write_1025_encrypted", AT_CMD_WRITE_TARGET_MEMORY, 1025, 1},
        {"broadcast_1036_plain", AT_CMD_BROADCAST, 1036, 0},
        {"write_length_wraps", AT_CMD_WRITE_TARGET_MEMORY, 0xFFFFFFF8u, 0},
        {"broadcast_length_wraps", AT_CMD_BROADCAST, 0xFFFFFFFFu, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(at_init(&ctx, c.encrypt, counting_write, nullptr));
        write_calls = 0;
        std::memcpy(ctx.tx_frame.payload + (c.code == AT_CMD_BROADCAST ? 5 : 4), &c.data_length, 4);
        // The start of a magic, too short to be a frame, so it stays waiting in the receive
        // buffer.
        const uint8_t junk[3] = {'K', 'V', 'A'};
        at_input(&ctx, junk, sizeof junk);
        // A marker: building must leave the last error alone, while at_transact replaces it.
        at_set_error(&ctx, 0xDEADBEEF);
        Bytes before(sizeof ctx);
        std::memcpy(before.data(), &ctx, sizeof ctx);

        EXPECT_FALSE(at_build_request(&ctx, c.code));
        EXPECT_EQ(std::memcmp(&ctx, before.data(), sizeof ctx), 0);

        EXPECT_FALSE(at_transact(&ctx, c.code, 0));
        EXPECT_EQ(at_last_error(&ctx), AT_ERR_REQUEST_TOO_LARGE);
        EXPECT_EQ(write_calls, 0);
        // Only the request frame is compared this time, because the last error has changed by now.
        EXPECT_EQ(std::memcmp(&ctx.tx_frame, before.data() + offsetof(at_context, tx_frame),
                              sizeof ctx.tx_frame),
                  0);
        // The refusal comes before any received bytes are dropped.
        EXPECT_EQ(ctx.rx_count, 3u);
    }
}

TEST(Crc32, CheckValuesAndEmptyInput) {
    EXPECT_EQ(at_crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(at_crc32("123456789", 0), 0u);
    // The length is signed, and a negative one is treated as empty.
    EXPECT_EQ(at_crc32("123456789", -1), 0u);
    EXPECT_EQ(at_crc32("a", 1), 0xE8B7BE43u);
    EXPECT_EQ(at_port_crc32("123456789", 9), 0xCBF43926u);
}

TEST(Crc32, TableEqualsBitwiseDefinitionOnRandomData) {
    // A fixed seed gives the same data each run, so a reported offset and length can be tried
    // again.
    std::mt19937 random(20240521);
    Bytes data(4096);
    for (auto &byte : data) {
        byte = static_cast<uint8_t>(random());
    }
    for (int round = 0; round < 300; ++round) {
        // Offsets 0 to 63 vary the alignment of the start. The length is kept below what remains
        // behind the offset, so no read passes the end.
        const size_t offset = random() % 64;
        const size_t len = random() % (data.size() - offset);
        ASSERT_EQ(at_crc32(data.data() + offset, static_cast<int32_t>(len)),
                  reference_crc(data.data() + offset, len))
            << "offset " << offset << " length " << len;
    }
}

TEST(Helpers, BitReverseAndAlignUp) {
    // Bits above the count are ignored, as 0xFFFF0001 over 16 bits gives 0x8000, and a count of 0
    // gives 0.
    const struct {
        uint32_t value, bits, reversed;
    } reverse[] = {{0x01, 8, 0x80},
                   {0x80, 8, 0x01},
                   {0x0F, 8, 0xF0},
                   {0x1, 1, 0x1},
                   {0x3, 2, 0x3},
                   {0x1, 32, 0x80000000u},
                   {0x04C11DB7, 32, 0xEDB88320u},
                   {0xFFFF0001u, 16, 0x8000},
                   {0x5, 0, 0}};
    for (const auto &r : reverse) {
        EXPECT_EQ(at_bit_reverse(r.value, r.bits), r.reversed) << r.value << "/" << r.bits;
    }
    // A value already on a multiple stays put, and a unit of 0 returns the value unchanged, as 7
    // does here.
    const struct {
        uint32_t value, unit, aligned;
    } align[] = {{0, 16, 0},   {1, 16, 16}, {16, 16, 16}, {17, 16, 32},
                 {78, 16, 80}, {5, 1, 5},   {7, 0, 7}};
    for (const auto &a : align) {
        EXPECT_EQ(at_align_up(a.value, a.unit), a.aligned) << a.value << "/" << a.unit;
        EXPECT_EQ(align_up(a.value, a.unit), a.aligned) << "the earlier name";
    }
}

} // namespace
