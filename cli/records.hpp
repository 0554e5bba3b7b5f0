// The writer's records as kvat shows and edits them: field tables keyed by the records' own field
// names, number parsing for addresses and values, and their JSON form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "at_protocol.h"

namespace kvat {

// Decimal or 0x hex within [0, max]; throws CommandError (usage) naming what.
uint64_t parse_arg(std::string_view text, std::string_view what, uint64_t max = UINT32_MAX);

enum class FieldKind { Text, Unsigned, Signed };

struct Field {
    const char *name;
    size_t offset;
    size_t width;
    FieldKind kind;
};

const std::vector<Field> &writer_info_fields();
const std::vector<Field> &writer_config_fields();

// One FIELD=VALUE of `config set`, checked against its field's width.
struct FieldChange {
    const Field *field;
    std::string text;   // for text fields
    int64_t number = 0; // for number fields
};

// Throws CommandError (usage) for an unknown field, a missing '=' or a value outside the width.
FieldChange parse_field_change(std::string_view assignment);
void apply_change(at_writer_config &config, const FieldChange &change);

// Texts end at their first zero byte or the field's end; numbers little-endian.
nlohmann::ordered_json record_json(const void *record, const std::vector<Field> &fields);
// "name: value" lines in field order.
std::string record_text(const void *record, const std::vector<Field> &fields);

} // namespace kvat
