/*
 * Describes each engine operation as a table row with fixed arguments, and supplies the marker
 * scheme that shows what a call wrote in the caller's memory. A test calls mark() on an Outputs,
 * passes it to a row's call, and then asks unchanged() whether anything outside the permitted
 * places differs. The rows keep no results of their own: whatever a call produces goes into the
 * Outputs it was given, or is dropped when the call returns. What a row declares must agree with
 * its call, since the tests derive their expectations from the row.
 */
#include "operation_table.hpp"

#include <cstring>

namespace kvat_test {

// Seven and 251 share no factor, so the bytes repeat only after 251 positions and data taken from
// a wrong offset shows. With seed 3, byte 0 is 3 while byte 256 is (1792 + 3) % 251 = 38.
Bytes pattern(size_t size, uint8_t seed) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        // The sum is computed in size_t, so it does not wrap at 256 before the remainder is taken,
        // and the result of 0 to 250 fits the byte.
        bytes[i] = static_cast<uint8_t>((i * 7 + seed) % 251);
    }
    return bytes;
}

namespace {

// Not zero, so a record cleared by an operation differs from an untouched one.
constexpr uint8_t marker = 0x5A;

// Stand-ins for pointers that an operation must either leave alone or set.
const auto *const marker_block = reinterpret_cast<const at_memory_block *>(&marker);
// The address is that of a single byte: these pointers serve for comparison only, and reading a
// record through them would run past the marker.
const auto *const marker_option = reinterpret_cast<const at_option_byte *>(&marker);
const auto *const marker_project = reinterpret_cast<const at_project_info *>(&marker);

// Compares raw bytes, padding included, which works because mark() fills with memset. A write that
// happens to store 0x5A goes unnoticed, and a size of 0 counts as marked.
bool all_marked(const void *record, size_t size) {
    const auto *bytes = static_cast<const uint8_t *>(record);
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != marker) {
            return false;
        }
    }
    return true;
}

// Built on first use and kept until the program ends, so the pointers that the rows take from it
// stay valid throughout a call.
const Bytes &data300() {
    static const Bytes data = pattern(300, 3);
    return data;
}

// Filling the whole object leaves no byte uninitialised, whatever the layout of the record.
at_writer_config sample_config() {
    at_writer_config config;
    std::memset(&config, 0x11, sizeof config);
    return config;
}

} // namespace

void Outputs::mark() {
    std::memset(&info, marker, sizeof info);
    std::memset(&config, marker, sizeof config);
    std::memset(&id, marker, sizeof id);
    std::memset(&offline, marker, sizeof offline);
    std::memset(&answer, marker, sizeof answer);
    block = marker_block;
    option_byte = marker_option;
    project = marker_project;
}

// The offline record is compared in two parts so that its state can be exempted while its progress
// is still checked. The exemption does not prove that the state was written: the caller has to
// compare its value. A nulled slot is strict, so with Slot::Block a block that still holds the
// marker fails.
bool Outputs::unchanged(Slot nulled, bool state_written) const {
    const bool records = all_marked(&info, sizeof info) && all_marked(&config, sizeof config) &&
                         all_marked(&id, sizeof id) && all_marked(&answer, sizeof answer) &&
                         all_marked(&offline.progress, sizeof offline.progress) &&
                         (state_written || all_marked(&offline.state, sizeof offline.state));
    return records && block == (nulled == Slot::Block ? nullptr : marker_block) &&
           option_byte == (nulled == Slot::OptionByte ? nullptr : marker_option) &&
           project == (nulled == Slot::Project ? nullptr : marker_project);
}

// The name also becomes the test name, so it must be unique and made of letters, digits and
// underscores. Where a call passes a time-out itself, the row's timeout has to repeat it, as 1500
// does for target_106.
const std::vector<Operation> &operations() {
    static const std::vector<Operation> table = {
        {"get_writer_info", AT_CMD_GET_WRITER_INFO, Kind::Record, 5000, Slot::None,
         [](at_context *c, Outputs &o) { return at_get_writer_info(c, &o.info); }},
        {"get_writer_config", AT_CMD_GET_WRITER_CONFIG, Kind::Record, 5000, Slot::None,
         [](at_context *c, Outputs &o) { return at_get_writer_config(c, &o.config); }},
        {"set_writer_config", AT_CMD_SET_WRITER_CONFIG, Kind::Ack, 5000, Slot::None,
         [](at_context *c, Outputs &) {
             const at_writer_config config = sample_config();
             return at_set_writer_config(c, &config);
         }},
        {"set_baudrate", AT_CMD_SET_BAUDRATE, Kind::Ack, 5000, Slot::None,
         [](at_context *c, Outputs &) { return at_set_baudrate(c, 115200); }},
        {"target_init", AT_CMD_TARGET_INIT, Kind::Ack, 5000, Slot::None,
         [](at_context *c, Outputs &) { return at_target_init(c); }},
        {"target_status", AT_CMD_TARGET_STATUS, Kind::Ack, 5000, Slot::None,
         [](at_context *c, Outputs &) { return at_target_status(c); }},
        {"get_target_id", AT_CMD_GET_TARGET_ID, Kind::Record, 5000, Slot::None,
         [](at_context *c, Outputs &o) { return at_get_target_id(c, &o.id); }},
        {"read_target_memory", AT_CMD_READ_TARGET_MEMORY, Kind::Pointer, 5000, Slot::Block,
         [](at_context *c, Outputs &o) {
             return at_read_target_memory(c, 0x08000000, 256, &o.block);
         }},
        {"target_106", AT_CMD_TARGET_106, Kind::Ack, 1500, Slot::None,
         [](at_context *c, Outputs &) { return at_target_106(c, 1500); }},
        {"erase_target_sector", AT_CMD_ERASE_TARGET_SECTOR, Kind::Ack, 10000, Slot::None,
         [](at_context *c, Outputs &) { return at_erase_target_sector(c, 0x08000100, 10, 10000); }},
        {"target_108", AT_CMD_TARGET_108, Kind::Ack, 5000, Slot::None,
         [](at_context *c, Outputs &) { return at_target_108(c, 7); }},
        {"write_target_memory", AT_CMD_WRITE_TARGET_MEMORY, Kind::Ack, 5000, Slot::None,
         [](at_context *c, Outputs &) {
             return at_write_target_memory(c, 0x20000000, data300().data(), 64);
         }},
        {"read_option_byte", AT_CMD_READ_OPTION_BYTE, Kind::Pointer, 5000, Slot::OptionByte,
         [](at_context *c, Outputs &o) { return at_read_option_byte(c, &o.option_byte); }},
        {"write_vendor_option_byte", AT_CMD_WRITE_VENDOR_OPTION_BYTE, Kind::Ack, 5000, Slot::None,
         [](at_context *c, Outputs &) { return at_write_vendor_option_byte(c, 5000); }},
        {"write_user_option_byte", AT_CMD_WRITE_USER_OPTION_BYTE, Kind::Ack, 2500, Slot::None,
         [](at_context *c, Outputs &) { return at_write_user_option_byte(c, 2500); }},
        {"writer_300", AT_CMD_WRITER_300, Kind::Ack, 3000, Slot::None,
         [](at_context *c, Outputs &) { return at_writer_300(c, 3000); }},
        {"run_factory_firmware", AT_CMD_RUN_FACTORY_FIRMWARE, Kind::Ack, 10000, Slot::None,
         [](at_context *c, Outputs &) { return at_run_factory_firmware(c, 10000); }},
        {"get_project_info", AT_CMD_GET_PROJECT_INFO, Kind::Pointer, 5000, Slot::Project,
         [](at_context *c, Outputs &o) { return at_get_project_info(c, &o.project); }},
        {"load_project", AT_CMD_LOAD_PROJECT, Kind::Download, 5000, Slot::None,
         [](at_context *c, Outputs &) {
             // The row's command covers only the first request, the announcement. Once that is
             // acknowledged the operation sends more requests with the data.
             return at_load_project(c, "demo", data300().data(), 300, nullptr);
         }},
        {"load_project_data", AT_CMD_LOAD_PROJECT_DATA, Kind::Ack, 5000, Slot::None,
         [](at_context *c, Outputs &) { return at_load_project_data(c, data300().data(), 16, 0); }},
        {"project_204", AT_CMD_PROJECT_204, Kind::Ack, 5000, Slot::None,
         [](at_context *c, Outputs &) { return at_project_204(c); }},
        {"start_offline", AT_CMD_START_OFFLINE, Kind::Ack, 5000, Slot::None,
         [](at_context *c, Outputs &) { return at_start_offline(c); }},
        {"query_offline", AT_CMD_QUERY_OFFLINE, Kind::Offline, 5000, Slot::None,
         [](at_context *c, Outputs &o) { return at_query_offline(c, &o.offline); }},
        {"broadcast", AT_CMD_BROADCAST, Kind::Broadcast, 100, Slot::None,
         [](at_context *c, Outputs &) { return at_broadcast(c, data300().data(), 22, 9); }},
        {"broadcast_ex_wait", AT_CMD_BROADCAST, Kind::BroadcastWait, 700, Slot::None,
         [](at_context *c, Outputs &o) {
             // With the wait flag set, the caller's 700 ms applies and the answer record can be
             // filled, unlike in the plain broadcast row above with its 100 ms.
             return at_broadcast_ex(c, data300().data(), 22, 9, 1, true, &o.answer, 700);
         }},
    };
    return table;
}

} // namespace kvat_test
