// The writer's own codes, CRC-32 and record layouts against known answers, and against the
// engine's: a fault in either table shows here instead of hiding in both.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "sim_link.hpp"

namespace kvat_test {
namespace {

// The bytes carry no terminator, so a CRC over text("a") covers one byte.
Bytes text(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

// Both implementations are held to the same fixed values, so an error they share cannot pass as
// agreement.
TEST(WriterProtocol, Crc32KnownAnswers) {
    struct Case {
        Bytes input;
        uint32_t crc;
    };
    // The frame without its CRC: magic, total length 24, code 1, payload length 4 and four zero
    // payload bytes. These are 20 bytes, and the 4 of the CRC make up the 24.
    const Bytes header = {'K', 'V', 'A', 'T', 24, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
    const Case cases[] = {
        {{}, 0x00000000u},
        {text("a"), 0xE8B7BE43u},
        {text("123456789"), 0xCBF43926u},
        {Bytes(32, 0xFF), 0xFF6CAB0Bu},
        {header, 0x2DD28251u}, // the get-writer-info request
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input.size());
        EXPECT_EQ(sim::crc32(c.input.data(), c.input.size()), c.crc);
        EXPECT_EQ(at_crc32(c.input.data(), static_cast<int32_t>(c.input.size())), c.crc);
    }
    Bytes pattern(1063);
    for (size_t i = 0; i < pattern.size(); ++i) {
        // The shifted term keeps the pattern from repeating every 256 bytes: byte 256 is 32 where
        // byte 0 is 0. A CRC that read the wrong block would therefore show.
        pattern[i] = static_cast<uint8_t>(i * 31 + (i >> 3));
    }
    // No fixed answers here, the two implementations only have to agree. The odd lengths and those
    // around 256 test the bytes left over after whole words or blocks.
    for (size_t n : {1u, 255u, 256u, 257u, 1059u, 1063u}) {
        EXPECT_EQ(sim::crc32(pattern.data(), n), at_crc32(pattern.data(), static_cast<int32_t>(n)))
            << n;
    }
}

TEST(WriterProtocol, CodesAndSizesAsDocumentedAndAsTheEngineHasThem) {
    // The third column is the reference. The writer and the engine are each compared with it, not
    // with each other, so a failure tells which side is wrong.
    struct Case {
        uint32_t writer, engine, documented;
    };
    const Case cases[] = {
        {sim::kCmdGetWriterInfo, AT_CMD_GET_WRITER_INFO, 1},
        {sim::kCmdGetWriterConfig, AT_CMD_GET_WRITER_CONFIG, 3},
        {sim::kCmdSetWriterConfig, AT_CMD_SET_WRITER_CONFIG, 5},
        {sim::kCmdSetBaudrate, AT_CMD_SET_BAUDRATE, 6},
        {sim::kCmdTargetInit, AT_CMD_TARGET_INIT, 100},
        {sim::kCmdTargetStatus, AT_CMD_TARGET_STATUS, 101},
        {sim::kCmdGetTargetId, AT_CMD_GET_TARGET_ID, 102},
        {sim::kCmdReadMemory, AT_CMD_READ_TARGET_MEMORY, 104},
        {sim::kCmdTarget106, AT_CMD_TARGET_106, 106},
        {sim::kCmdEraseSector, AT_CMD_ERASE_TARGET_SECTOR, 107},
        {sim::kCmdTarget108, AT_CMD_TARGET_108, 108},
        {sim::kCmdWriteMemory, AT_CMD_WRITE_TARGET_MEMORY, 109},
        {sim::kCmdReadOptionByte, AT_CMD_READ_OPTION_BYTE, 110},
        {sim::kCmdWriteVendorOptionByte, AT_CMD_WRITE_VENDOR_OPTION_BYTE, 112},
        {sim::kCmdWriteUserOptionByte, AT_CMD_WRITE_USER_OPTION_BYTE, 113},
        {sim::kCmdGetProjectInfo, AT_CMD_GET_PROJECT_INFO, 200},
        {sim::kCmdLoadProject, AT_CMD_LOAD_PROJECT, 202},
        {sim::kCmdLoadProjectData, AT_CMD_LOAD_PROJECT_DATA, 203},
        {sim::kCmdProject204, AT_CMD_PROJECT_204, 204},
        {sim::kCmdStartOffline, AT_CMD_START_OFFLINE, 205},
        {sim::kCmdQueryOffline, AT_CMD_QUERY_OFFLINE, 206},
        {sim::kCmdWriter300, AT_CMD_WRITER_300, 300},
        {sim::kCmdRunFactoryFirmware, AT_CMD_RUN_FACTORY_FIRMWARE, 301},
        {sim::kCmdBroadcast, AT_CMD_BROADCAST, 400},
        {sim::kRspWriterInfo, AT_RSP_WRITER_INFO, 2},
        {sim::kRspWriterConfig, AT_RSP_WRITER_CONFIG, 4},
        {sim::kRspTargetId, AT_RSP_TARGET_ID, 103},
        {sim::kRspMemory, AT_RSP_TARGET_MEMORY, 105},
        {sim::kRspOptionByte, AT_RSP_OPTION_BYTE, 111},
        {sim::kRspProjectInfo, AT_RSP_PROJECT_INFO, 201},
        {sim::kRspBroadcast, AT_RSP_BROADCAST, 400},
        {sim::kRspAck, AT_RSP_ACK, 0x7FFFFF9B},
        {sim::kRspNack, AT_RSP_NACK, 0x7FFFFF9C},
        {sim::kRspBusy, AT_RSP_BUSY, 0x7FFFFF9D},
        {sim::kWriterInfoSize, sizeof(at_writer_info), 64},
        {sim::kWriterConfigSize, sizeof(at_writer_config), 70},
        {sim::kTargetIdSize, sizeof(at_target_id), 17},
        {sim::kProjectInfoSize, sizeof(at_project_info), 9},
        {sim::kBroadcastRecordSize, sizeof(at_broadcast_msg), 265},
        {sim::kDataMax, AT_DATA_MAX, 256},
        {sim::kCipherUnit, AT_CIPHER_BLOCK, 16},
    };
    // The checks do not stop at a mismatch, so one run lists every wrong entry. The sizeof rows
    // also catch padding in the engine's records: the 70 of the configuration are 48 bytes of
    // names and 22 of settings.
    for (const Case &c : cases) {
        EXPECT_EQ(c.writer, c.documented);
        EXPECT_EQ(c.engine, c.documented);
    }
}

TEST(WriterProtocol, WriterInfoLayout) {
    // The expected text below is that of the default options, so a change to those defaults has to
    // be made here too.
    const sim::WriterInfo info = sim::Options().writer_info;
    Bytes want(64, 0);
    // Copies the characters without a terminator; the zeros already in want end each string and
    // fill the rest of its field.
    auto put = [&](size_t at, const char *s) { std::memcpy(want.data() + at, s, std::strlen(s)); };
    put(0, "KVW-200");
    put(8, "KV200-2406-000117");
    put(40, "HW1.2");
    put(48, "BL1.0.3");
    put(56, "AT2.1");
    EXPECT_EQ(sim::encode(info), want);

    at_writer_info engine{};
    // The engine's struct is filled from the raw record, so a field at another offset would show
    // other text. The serial number starts at byte 8 and the interface version at 56.
    std::memcpy(&engine, want.data(), sizeof engine);
    EXPECT_STREQ(engine.sn, "KV200-2406-000117");
    EXPECT_STREQ(engine.interface_version, "AT2.1");
}

TEST(WriterProtocol, WriterConfigLayoutRoundTrips) {
    // Starts from zeros, so the one-letter series and model below are zero-filled to their 16
    // bytes.
    sim::WriterConfig c{};
    std::memset(c.vendor, 'V', 16); // full width: no terminator
    std::memcpy(c.series, "S", 1);
    std::memcpy(c.model, "M", 1);
    c.erase = 1;
    c.vext = 2;
    c.clock = 3;
    c.buzzer = 4;
    c.option_byte_type = 5;
    c.limit_enable = 6;
    // A negative value shows that the sign survives: -2 goes out as FE FF FF FF, lowest byte
    // first.
    c.limit_number = -2;
    c.auto_flag = 7;
    c.in_debounce = 0x1234;
    c.out_debounce = 0x5678;
    c.disable_power_after_programming = 8;
    c.run_target_after_programming = 9;
    c.power_on_debounce = 0x9ABC;
    c.power_off_debounce = 0xDEF0;
    c.reset_pin_ctrl = 10;

    Bytes want(16, 'V');
    want.resize(70, 0);
    want[16] = 'S';
    want[32] = 'M';
    // The 22 bytes after the three 16-byte names. The values differ from field to field, so
    // swapped fields or a wrong byte order change the result: 0x1234 must appear as 34 12.
    const uint8_t tail[] = {1,    2,    3,    4,    5, 6, 0xFE, 0xFF, 0xFF, 0xFF, 7,
                            0x34, 0x12, 0x78, 0x56, 8, 9, 0xBC, 0x9A, 0xF0, 0xDE, 10};
    std::copy(std::begin(tail), std::end(tail), want.begin() + 48);
    const Bytes wire = sim::encode(c);
    EXPECT_EQ(wire, want);
    // The decoder is checked through the encoder: a field it lost or misplaced would change the
    // bytes on the way back.
    EXPECT_EQ(sim::encode(sim::decode_config(wire.data())), wire);

    const at_writer_config engine = engine_config(c);
    // Packed fields: copied out, never bound by reference.
    EXPECT_EQ(int32_t{engine.limit_number}, -2);
    // This field starts at byte 59 and limit_number at 54, so neither is aligned for its type, and
    // a reference to one would not be valid.
    EXPECT_EQ(uint16_t{engine.in_debounce}, 0x1234);
    EXPECT_EQ(uint16_t{engine.power_off_debounce}, 0xDEF0);
    // A single byte has no alignment to break, so it can be passed without a copy.
    EXPECT_EQ(engine.reset_pin_ctrl, 10);
}

} // namespace
} // namespace kvat_test
