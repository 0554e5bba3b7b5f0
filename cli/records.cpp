/*
 * Decodes, prints and edits the writer's records through tables that hold each field's name,
 * offset, width and kind, so the same routines serve different structs. parse_field_change() turns
 * FIELD=VALUE into a checked change, and apply_change() stores it without checking again, so the
 * first has to come before the second. record_json() and record_text() walk a table in its order
 * and share the same two decoders. The tables are built on first use and live until the program
 * ends, which keeps the field pointer in a change valid.
 */
#include "records.hpp"

#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "errors.hpp"
#include "image.hpp"
#include "serial_port.hpp"
#include "user_text.hpp"

namespace kvat {

namespace {

// Name, offset and size are taken from the struct member itself, so a table follows when the
// layout changes.
#define KVAT_TEXT(record, field)                                                                   \
    Field {                                                                                        \
#field, offsetof(record, field), sizeof(record::field), FieldKind::Text                    \
    }
#define KVAT_UINT(record, field)                                                                   \
    Field {                                                                                        \
#field, offsetof(record, field), sizeof(record::field), FieldKind::Unsigned                \
    }
#define KVAT_SINT(record, field)                                                                   \
    Field {                                                                                        \
#field, offsetof(record, field), sizeof(record::field), FieldKind::Signed                  \
    }

int64_t read_number(const uint8_t *bytes, const Field &field) {
    uint64_t value = 0;
    // Goes from the last byte to the first, since the lowest comes first in the record: 34 12
    // gives 0x12, then 0x1234.
    for (size_t i = field.width; i-- > 0;) {
        value = value << 8 | bytes[i];
    }
    // Extends the sign: FE FF in a signed field of 2 bytes reads as 0xFFFE, its top bit is set,
    // and filling the bits above gives -2. A width of 8 has nothing to fill, and a shift by 64
    // would be undefined.
    if (field.kind == FieldKind::Signed && field.width < 8 &&
        (value >> (field.width * 8 - 1)) != 0) {
        value |= ~uint64_t{0} << (field.width * 8);
    }
    return static_cast<int64_t>(value);
}

std::string read_text(const uint8_t *bytes, const Field &field) {
    const auto *text = reinterpret_cast<const char *>(bytes);
    // A text that fills its field has no zero byte, so the search must end at the width.
    return std::string(text, strnlen(text, field.width));
}

// Looks only among the configuration fields, with an exact match of the name; the writer
// information cannot be set this way.
const Field *find_field(std::string_view name) {
    for (const Field &field : writer_config_fields()) {
        if (name == field.name) {
            return &field;
        }
    }
    return nullptr;
}

// A signed field's value of width bytes; every message quotes the value with its sign.
int64_t parse_signed(std::string_view value, const std::string &label, size_t width) {
    const bool negative = value.starts_with('-');
    const std::string_view digits = negative ? value.substr(1) : value;
    // One more fits below zero than above: for 1 byte limit is 128, which allows -128 to 127.
    const uint64_t limit = uint64_t{1} << (width * 8 - 1);
    const std::string quoted = "'" + std::string(value) + "'";
    uint64_t magnitude = 0;
    try {
        // Takes the full range here, because the real bound depends on the sign and is checked
        // below.
        magnitude = parse_number(digits, UINT64_MAX);
    } catch (const InputError &e) {
        // parse_number quotes the digits alone.
        throw usage_error(label + ": " + quoted + (e.what() + digits.size() + 2));
    }
    if (magnitude > (negative ? limit : limit - 1)) {
        // The bound is quoted in the notation of the input: 200 for 1 byte is reported as above
        // 127, a hex value with a hex bound.
        const bool hex = digits.starts_with("0x") || digits.starts_with("0X");
        const uint64_t bound = negative ? limit : limit - 1;
        throw usage_error(label + ": " + quoted + (negative ? " is below -" : " is above ") +
                          (hex ? hex_number(bound) : std::to_string(bound)));
    }
    return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
}

} // namespace

// Puts what in front of the parser's message and turns it into a usage error, so that the user
// sees which argument was wrong.
uint64_t parse_arg(std::string_view text, std::string_view what, uint64_t max) {
    try {
        return parse_number(text, max);
    } catch (const InputError &e) {
        throw usage_error(std::string(what) + ": " + e.what());
    }
}

// The order of the entries is the order of the output.
const std::vector<Field> &writer_info_fields() {
    static const std::vector<Field> fields = {
        KVAT_TEXT(at_writer_info, type),
        KVAT_TEXT(at_writer_info, sn),
        KVAT_TEXT(at_writer_info, hardware_version),
        KVAT_TEXT(at_writer_info, bootloader_version),
        KVAT_TEXT(at_writer_info, interface_version),
    };
    return fields;
}

// An entry here also makes the field settable, as find_field() searches this table. Its kind
// decides how a value is parsed and stored.
const std::vector<Field> &writer_config_fields() {
    static const std::vector<Field> fields = {
        KVAT_TEXT(at_writer_config, vendor),
        KVAT_TEXT(at_writer_config, series),
        KVAT_TEXT(at_writer_config, model),
        KVAT_UINT(at_writer_config, erase),
        KVAT_UINT(at_writer_config, vext),
        KVAT_UINT(at_writer_config, clock),
        KVAT_UINT(at_writer_config, buzzer),
        KVAT_UINT(at_writer_config, option_byte_type),
        KVAT_UINT(at_writer_config, limit_enable),
        KVAT_SINT(at_writer_config, limit_number),
        KVAT_UINT(at_writer_config, auto_flag),
        KVAT_UINT(at_writer_config, in_debounce),
        KVAT_UINT(at_writer_config, out_debounce),
        KVAT_UINT(at_writer_config, disable_power_after_programming),
        KVAT_UINT(at_writer_config, run_target_after_programming),
        KVAT_UINT(at_writer_config, power_on_debounce),
        KVAT_UINT(at_writer_config, power_off_debounce),
        KVAT_UINT(at_writer_config, reset_pin_ctrl),
    };
    return fields;
}

FieldChange parse_field_change(std::string_view assignment) {
    // Only the first sign splits: "a=b=c" is the name "a" with the value "b=c".
    const size_t equals = assignment.find('=');
    if (equals == std::string_view::npos) {
        throw usage_error("'" + std::string(assignment) + "': expected FIELD=VALUE");
    }
    const std::string_view name = assignment.substr(0, equals);
    const std::string_view value = assignment.substr(equals + 1);
    const Field *field = find_field(name);
    if (field == nullptr) {
        throw usage_error("unknown configuration field '" + std::string(name) + "'");
    }
    FieldChange change{field, {}, 0};
    const std::string label = "field " + std::string(name);
    switch (field->kind) {
    case FieldKind::Text:
        // A text exactly as long as the field is accepted and then stored without a zero byte. An
        // empty one is accepted too and clears the field.
        if (value.size() > field->width) {
            throw usage_error(label + ": '" + std::string(value) + "' is longer than " +
                              std::to_string(field->width) + " bytes");
        }
        change.text = value;
        break;
    case FieldKind::Unsigned:
        // The largest value has all bits of the width set: 2 bytes allow (1 << 16) - 1 = 65535.
        // The width must be below 8 for this shift to be defined.
        change.number =
            static_cast<int64_t>(parse_arg(value, label, (uint64_t{1} << (field->width * 8)) - 1));
        break;
    case FieldKind::Signed:
        change.number = parse_signed(value, label, field->width);
        break;
    }
    return change;
}

// Relies on a change from parse_field_change(): a longer text would run over into the fields
// behind.
void apply_change(at_writer_config &config, const FieldChange &change) {
    auto *bytes = reinterpret_cast<uint8_t *>(&config) + change.field->offset;
    if (change.field->kind == FieldKind::Text) {
        // Cleared first, so that a shorter text leaves no end of the old one behind it.
        std::memset(bytes, 0, change.field->width);
        std::memcpy(bytes, change.text.data(), change.text.size());
        return;
    }
    // As an unsigned value a negative number has its two's complement bits: -2 in 2 bytes is
    // stored as FE FF, which read_number() turns back into -2.
    auto value = static_cast<uint64_t>(change.number);
    for (size_t i = 0; i < change.field->width; ++i, value >>= 8) {
        bytes[i] = static_cast<uint8_t>(value);
    }
}

// record must point to the struct that fields describes; the untyped pointer lets nothing check
// it.
nlohmann::ordered_json record_json(const void *record, const std::vector<Field> &fields) {
    // Made an object at once, so that an empty table gives {} and not null.
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    const auto *bytes = static_cast<const uint8_t *>(record);
    for (const Field &field : fields) {
        if (field.kind == FieldKind::Text) {
            doc[field.name] = read_text(bytes + field.offset, field);
        } else {
            doc[field.name] = read_number(bytes + field.offset, field);
        }
    }
    return doc;
}

// Needs the same match of record and table as record_json(). Each line ends with a line feed, the
// last one included.
std::string record_text(const void *record, const std::vector<Field> &fields) {
    std::string text;
    const auto *bytes = static_cast<const uint8_t *>(record);
    for (const Field &field : fields) {
        text += std::string(field.name) + ": ";
        if (field.kind == FieldKind::Text) {
            // The writer's own bytes: a serial number must not move the cursor or forge a line.
            text += serial::printable(read_text(bytes + field.offset, field));
        } else {
            text += std::to_string(read_number(bytes + field.offset, field));
        }
        text += '\n';
    }
    return text;
}

} // namespace kvat
