/*
 * Plays the writer's side of the protocol in memory. The responder counts a request under its
 * code, offers it to the fault, and passes it to answer only when the fault has no reply. Answers
 * come from fixed records or from state that earlier requests left: the configuration last set,
 * the project image and the number of offline queries. Order therefore matters: a project load
 * sizes the image before chunks can fill it, and an offline start rewinds the query count.
 */
#include "sound_writer.hpp"

#include <algorithm>
#include <cstring>

#include "at_bytes.h"

namespace kvat_test {

namespace {

// Takes the struct's bytes as they lie in memory, padding included, so the payload has this
// build's layout and byte order.
template <typename Record> Bytes record_bytes(const Record &record) {
    const auto *raw = reinterpret_cast<const uint8_t *>(&record);
    return Bytes(raw, raw + sizeof record);
}

// A field that does not fit wholly in the payload reads as 0; at offset 4 the payload needs at
// least 8 bytes.
uint32_t get_u32(const Bytes &payload, size_t offset) {
    return payload.size() >= offset + 4 ? at_get_u32(payload.data() + offset) : 0;
}

// Writes no terminator and checks no bound: the field must hold the whole text, and the bytes
// after it stay as the caller zeroed them.
void copy_text(char *field, const char *text) {
    std::memcpy(field, text, std::strlen(text));
}

} // namespace

at_writer_info SoundRecords::info() {
    at_writer_info info{};
    copy_text(info.type, "KVW-200");
    copy_text(info.sn, "KV200-2406-000117");
    copy_text(info.hardware_version, "HW1.2");
    copy_text(info.bootloader_version, "BL1.0.3");
    copy_text(info.interface_version, "AT2.1");
    return info;
}

at_writer_config SoundRecords::config() {
    at_writer_config config{};
    copy_text(config.vendor, "Kelvrano");
    copy_text(config.series, "KVW");
    copy_text(config.model, "KVW-200");
    config.erase = 1;
    config.vext = 33;
    config.clock = 4;
    config.buzzer = 1;
    config.option_byte_type = 0;
    config.limit_enable = 0;
    config.limit_number = 5000;
    config.auto_flag = 0;
    config.in_debounce = 20;
    config.out_debounce = 30;
    config.disable_power_after_programming = 1;
    config.run_target_after_programming = 0;
    config.power_on_debounce = 10;
    config.power_off_debounce = 15;
    config.reset_pin_ctrl = 2;
    return config;
}

Fault fault_at(uint32_t code, uint32_t occurrence, Reply reply) {
    return [=](const Request &request, uint32_t n) -> std::optional<Reply> {
        if (request.code == code && n == occurrence) {
            return reply;
        }
        return std::nullopt;
    };
}

Responder SoundWriter::responder() {
    return [this](const Request &request) {
        // Counted before the fault looks, so the first request is occurrence 1 and replaced
        // answers count too. A replaced request never reaches answer, which then changes no state
        // for it.
        const uint32_t occurrence = ++counts_[request.code];
        if (fault_) {
            if (std::optional<Reply> reply = fault_(request, occurrence)) {
                return *reply;
            }
        }
        return answer(request, occurrence);
    };
}

uint32_t SoundWriter::count(uint32_t code) const {
    const auto it = counts_.find(code);
    return it == counts_.end() ? 0 : it->second;
}

Reply SoundWriter::answer(const Request &request, uint32_t) {
    switch (request.code) {
    case AT_CMD_GET_WRITER_INFO:
        return Reply::data(AT_RSP_WRITER_INFO, record_bytes(SoundRecords::info()));
    case AT_CMD_GET_WRITER_CONFIG:
        return Reply::data(AT_RSP_WRITER_CONFIG, record_bytes(config_));
    case AT_CMD_SET_WRITER_CONFIG:
        // A payload shorter than the record overwrites only the leading bytes and keeps the rest
        // of the current configuration.
        std::memcpy(&config_, request.payload.data(),
                    std::min(request.payload.size(), sizeof config_));
        return Reply::ack();
    case AT_CMD_GET_TARGET_ID: {
        // The braces make a single length byte of 12; all 16 id bytes follow it, 17 in total.
        Bytes payload{SoundRecords::target_id_length};
        payload.insert(payload.end(), SoundRecords::target_id.begin(),
                       SoundRecords::target_id.end());
        return Reply::data(AT_RSP_TARGET_ID, payload);
    }
    case AT_CMD_READ_TARGET_MEMORY: {
        const uint32_t address = get_u32(request.payload, 0);
        // The reply carries this clamped size, which can be smaller than the one requested.
        const uint32_t size = std::min(get_u32(request.payload, 4), AT_DATA_MAX);
        Bytes payload = u32_bytes(address);
        append(payload, u32_bytes(size));
        for (uint32_t i = 0; i < size; ++i) {
            payload.push_back(SoundRecords::memory_byte(address + i));
        }
        return Reply::data(AT_RSP_TARGET_MEMORY, payload);
    }
    case AT_CMD_READ_OPTION_BYTE: {
        Bytes payload = u32_bytes(SoundRecords::option_bytes.size());
        payload.insert(payload.end(), SoundRecords::option_bytes.begin(),
                       SoundRecords::option_bytes.end());
        return Reply::data(AT_RSP_OPTION_BYTE, payload);
    }
    case AT_CMD_LOAD_PROJECT:
        project_.assign(get_u32(request.payload, 16), 0);
        return Reply::ack();
    case AT_CMD_LOAD_PROJECT_DATA: {
        const uint32_t offset = get_u32(request.payload, 0);
        const uint32_t length = get_u32(request.payload, 4);
        if (length > AT_DATA_MAX || offset + length > project_.size()) {
            return Reply::nack(0xBAD);
        }
        std::copy_n(request.payload.begin() + 8, length, project_.begin() + offset);
        return Reply::ack();
    }
    case AT_CMD_GET_PROJECT_INFO: {
        Bytes payload{1};
        append(payload, u32_bytes(static_cast<uint32_t>(project_.size())));
        append(payload,
               u32_bytes(at_crc32(project_.data(), static_cast<int32_t>(project_.size()))));
        return Reply::data(AT_RSP_PROJECT_INFO, payload);
    }
    case AT_CMD_START_OFFLINE:
        queries_ = 0;
        return Reply::ack();
    case AT_CMD_QUERY_OFFLINE: {
        // With a total of 8, queries 1 to 18 are answered busy with 0, 0, 1, 1 and so on up to 8,
        // 8; query 19 computes 9 and is acknowledged.
        const uint32_t done = queries_++ / 2;
        if (done <= SoundRecords::offline_total) {
            return Reply::frame(busy_frame(SoundRecords::offline_total, done));
        }
        return Reply::ack();
    }
    case AT_CMD_BROADCAST:
        // Nobody answers a broadcast.
        return Reply::silence();
    default:
        // Baud rate, target init and status, erase, option byte writes, factory firmware.
        return Reply::ack();
    }
}

} // namespace kvat_test
