// A model of a sound writer for the benchmark tests: it answers every command of the sequence with
// the records listed in golden/README.md, and lets a test replace any single answer.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "scripted_writer.hpp"

namespace kvat_test {

// The records the sound writer reports; the golden transcript is written from these.
struct SoundRecords {
    static at_writer_info info();
    static at_writer_config config();
    static constexpr uint8_t target_id_length = 12;
    static constexpr std::array<uint8_t, 16> target_id = {
        0x4B, 0x56, 0x10, 0x32, 0x00, 0x00, 0x5A, 0xA5, 0x13, 0x37, 0xC0, 0xDE, 0, 0, 0, 0};
    static constexpr std::array<uint8_t, 12> option_bytes = {0xAA, 0x55, 0xFF, 0x00, 0xFF, 0x00,
                                                             0xFF, 0x00, 0x7F, 0x80, 0xFF, 0x00};
    // Offline programming of this many targets; query q after the start is answered busy with
    // done = q / 2 while that is at most the total, then acknowledged.
    static constexpr uint32_t offline_total = 8;
    // Target memory content: the same function for every address.
    static uint8_t memory_byte(uint32_t address) {
        return static_cast<uint8_t>(address ^ (address >> 8) ^ 0x5A);
    }
};

// Replaces the sound answer to the occurrence-th request (from 1) of its code when it returns one.
using Fault = std::function<std::optional<Reply>(const Request &request, uint32_t occurrence)>;

// Fault helper: the n-th request with code gets reply; every other request is answered soundly.
Fault fault_at(uint32_t code, uint32_t occurrence, Reply reply);

class SoundWriter {
public:
    explicit SoundWriter(Fault fault = {}) : fault_(std::move(fault)) {}

    // The responder for a ScriptedWriter; it keeps a reference to this model.
    Responder responder();

    // Counters for code, readable after the run.
    uint32_t count(uint32_t code) const;

private:
    Reply answer(const Request &request, uint32_t occurrence);

    Fault fault_;
    std::map<uint32_t, uint32_t> counts_;
    at_writer_config config_ = SoundRecords::config();
    Bytes project_;
    uint32_t queries_ = 0;
};

} // namespace kvat_test
