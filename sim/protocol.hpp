// The writer's own view of the AT interface: command and reply codes, the CRC-32 and the records
// as bytes on the wire. Kept apart from the engine's tables on purpose, so that a fault in one
// shows against the other instead of hiding in both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

enum Command : uint32_t {
    kCmdGetWriterInfo = 1,
    kCmdGetWriterConfig = 3,
    kCmdSetWriterConfig = 5,
    kCmdSetBaudrate = 6,
    kCmdTargetInit = 100,
    kCmdTargetStatus = 101,
    kCmdGetTargetId = 102,
    kCmdReadMemory = 104,
    kCmdTarget106 = 106,
    kCmdEraseSector = 107,
    kCmdTarget108 = 108,
    kCmdWriteMemory = 109,
    kCmdReadOptionByte = 110,
    kCmdWriteVendorOptionByte = 112,
    kCmdWriteUserOptionByte = 113,
    kCmdGetProjectInfo = 200,
    kCmdLoadProject = 202,
    kCmdLoadProjectData = 203,
    kCmdProject204 = 204,
    kCmdStartOffline = 205,
    kCmdQueryOffline = 206,
    kCmdWriter300 = 300,
    kCmdRunFactoryFirmware = 301,
    kCmdBroadcast = 400,
};

enum Reply : uint32_t {
    kRspWriterInfo = 2,
    kRspWriterConfig = 4,
    kRspTargetId = 103,
    kRspMemory = 105,
    kRspOptionByte = 111,
    kRspProjectInfo = 201,
    kRspBroadcast = 400,
    kRspAck = 0x7FFFFF9Bu,  // carried out
    kRspNack = 0x7FFFFF9Cu, // refused: the first payload word is the writer's error code
    kRspBusy = 0x7FFFFF9Du, // in progress: total and done counters
};

constexpr uint32_t kDataMax = 256;   // data bytes in one memory, chunk or broadcast request
constexpr uint32_t kCipherUnit = 16; // an encrypting host pads frames to this unit

// The reflected CRC-32 (polynomial 0xEDB88320, initial and final inversion), bit by bit.
uint32_t crc32(const uint8_t *data, size_t size);

// Texts are zero-filled; a text as wide as its field has no terminator.
struct WriterInfo {
    char type[8];
    char sn[32];
    char hardware_version[8];
    char bootloader_version[8];
    char interface_version[8];
};

struct WriterConfig {
    char vendor[16];
    char series[16];
    char model[16];
    uint8_t erase;
    uint8_t vext;
    uint8_t clock;
    uint8_t buzzer;
    uint8_t option_byte_type;
    uint8_t limit_enable;
    int32_t limit_number;
    uint8_t auto_flag;
    uint16_t in_debounce;
    uint16_t out_debounce;
    uint8_t disable_power_after_programming;
    uint8_t run_target_after_programming;
    uint16_t power_on_debounce;
    uint16_t power_off_debounce;
    uint8_t reset_pin_ctrl;
};

// Sizes of the records as carried in a payload.
constexpr uint32_t kWriterInfoSize = 64;
constexpr uint32_t kWriterConfigSize = 70;
constexpr uint32_t kTargetIdSize = 17;         // length byte and 16 id bytes
constexpr uint32_t kProjectInfoSize = 9;       // enabled, size, CRC-32
constexpr uint32_t kBroadcastRecordSize = 265; // byte, word, length and 256 data bytes

// Records in their wire layout: little-endian, fields back to back.
Bytes encode(const WriterInfo &info);
Bytes encode(const WriterConfig &config);
// From kWriterConfigSize bytes.
WriterConfig decode_config(const uint8_t *bytes);

} // namespace sim
