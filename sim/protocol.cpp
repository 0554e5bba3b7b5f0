/*
 * Packs records into little-endian bytes, unpacks the configuration again and computes the CRC-32.
 * The encoders append field after field to a growing buffer, while decode_config walks a pointer
 * over its input, so both config functions must name the fields in the same order and widths. No
 * struct is copied whole, which keeps padding between members out of the bytes.
 */
#include "protocol.hpp"

#include <cstring>

namespace sim {

namespace {

template <size_t N> void put_text(Bytes &to, const char (&field)[N]) {
    to.insert(to.end(), field, field + N);
}

template <size_t N> const uint8_t *get_text(const uint8_t *from, char (&field)[N]) {
    std::memcpy(field, from, N);
    return from + N;
}

void put_le(Bytes &to, uint32_t value, int size) {
    for (int i = 0; i < size; ++i) {
        to.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// Takes the pointer by reference and moves it past the bytes read, so successive calls walk along
// the record. Bytes 0x34 0x12 with size 2 give 0x1234.
uint32_t get_le(const uint8_t *&from, int size) {
    uint32_t value = 0;
    for (int i = 0; i < size; ++i) {
        value |= static_cast<uint32_t>(*from++) << (8 * i);
    }
    return value;
}

} // namespace

uint32_t crc32(const uint8_t *data, size_t size) {
    uint32_t r = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        r ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            // Subtracting the low bit from 0 gives all ones or zero, so the polynomial is mixed in
            // only when the bit shifted out was 1.
            r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1u)));
        }
    }
    return ~r;
}

Bytes encode(const WriterInfo &info) {
    Bytes b;
    put_text(b, info.type);
    put_text(b, info.sn);
    put_text(b, info.hardware_version);
    put_text(b, info.bootloader_version);
    put_text(b, info.interface_version);
    return b;
}

Bytes encode(const WriterConfig &c) {
    Bytes b;
    put_text(b, c.vendor);
    put_text(b, c.series);
    put_text(b, c.model);
    for (uint8_t v : {c.erase, c.vext, c.clock, c.buzzer, c.option_byte_type, c.limit_enable}) {
        put_le(b, v, 1);
    }
    // A negative limit travels as two's complement, -1 as four 0xFF bytes, and the cast in
    // decode_config restores it.
    put_le(b, static_cast<uint32_t>(c.limit_number), 4);
    put_le(b, c.auto_flag, 1);
    put_le(b, c.in_debounce, 2);
    put_le(b, c.out_debounce, 2);
    put_le(b, c.disable_power_after_programming, 1);
    put_le(b, c.run_target_after_programming, 1);
    put_le(b, c.power_on_debounce, 2);
    put_le(b, c.power_off_debounce, 2);
    put_le(b, c.reset_pin_ctrl, 1);
    return b;
}

WriterConfig decode_config(const uint8_t *p) {
    WriterConfig c{};
    p = get_text(p, c.vendor);
    p = get_text(p, c.series);
    p = get_text(p, c.model);
    for (uint8_t *v :
         {&c.erase, &c.vext, &c.clock, &c.buzzer, &c.option_byte_type, &c.limit_enable}) {
        *v = static_cast<uint8_t>(get_le(p, 1));
    }
    c.limit_number = static_cast<int32_t>(get_le(p, 4));
    c.auto_flag = static_cast<uint8_t>(get_le(p, 1));
    c.in_debounce = static_cast<uint16_t>(get_le(p, 2));
    c.out_debounce = static_cast<uint16_t>(get_le(p, 2));
    c.disable_power_after_programming = static_cast<uint8_t>(get_le(p, 1));
    c.run_target_after_programming = static_cast<uint8_t>(get_le(p, 1));
    c.power_on_debounce = static_cast<uint16_t>(get_le(p, 2));
    c.power_off_debounce = static_cast<uint16_t>(get_le(p, 2));
    c.reset_pin_ctrl = static_cast<uint8_t>(get_le(p, 1));
    return c;
}

} // namespace sim
