/*
 * Renders a recipe twice, as numbered text and as JSON, by walking the same files and steps
 * without changing them. For each step a switch on its kind decides which of the step's fields are
 * shown, and serial number steps go on to helpers of their own. A step names its image or project
 * by key, and the text form looks that key up in the recipe for ranges and sizes, while the JSON
 * form leaves the key for the reader to match with the files list. The JSON type keeps insertion
 * order, so the order of the assignments is the order of the output.
 */
#include "plan.hpp"

#include <cstdio>

#include "serial_number.hpp"

namespace kvat::recipe {

namespace {

using Json = nlohmann::ordered_json;

// The separator goes before every range but the first, recognised by the text still being empty.
// An empty list gives an empty string.
std::string ranges_text(const std::vector<Range> &ranges) {
    std::string text;
    for (const Range &range : ranges) {
        text += (text.empty() ? "" : ", ") + range_text(range);
    }
    return text;
}

// Scripts get the start and length as plain decimal numbers, so 0x08000000 appears as 134217728;
// the text form shows the first and last address in hex instead. Braced pairs that begin with a
// string make an object here, not an array.
Json range_json(const Range &range) {
    return Json{{"address", range.address}, {"length", range.length}};
}

Json ranges_json(const std::vector<Range> &ranges) {
    // Made an array explicitly, so that an empty list comes out as [] and not as null.
    Json list = Json::array();
    for (const Range &range : ranges) {
        list.push_back(range_json(range));
    }
    return list;
}

// %g drops trailing zeros and keeps six significant digits: 1500 gives "1.5 s", 30000 gives "30 s"
// and 1234567 gives "1234.57 s".
std::string seconds(uint32_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", ms / 1000.0);
    return text;
}

// These words are values in the JSON output, so changing one changes what scripts read. Without a
// default case the compiler can warn about a format that is not handled; the "?" covers only
// values outside the enumeration.
const char *format_name(SerialFormat format) {
    switch (format) {
    case SerialFormat::LittleEndian:
        return "le";
    case SerialFormat::BigEndian:
        return "be";
    case SerialFormat::Text:
        return "text";
    case SerialFormat::Hex:
        return "hex";
    }
    return "?";
}

// Two lower-case digits per byte without separators: the bytes 0x0A and 0xFF give "0aff". The
// leading zero matters, since without it the byte boundaries would be lost.
std::string hex_text(const std::vector<uint8_t> &bytes) {
    std::string text;
    char pair[4];
    for (const uint8_t byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

// Needs at least one range in the step, as front() on an empty vector is undefined; only the first
// range is shown.
std::string serial_text(const Step &step) {
    const SerialStep &serial = step.serial;
    std::string text = "serial number at " + range_text(step.ranges.front()) + " (" +
                       std::to_string(serial.width) + " bytes), ";
    // A list supplies its numbers itself, so there is no start, step or last to show, and its
    // format reads as either hex or text.
    if (serial.source == SerialSource::List) {
        text += std::string(serial.format == SerialFormat::Hex ? "hex" : "text") +
                " values of list " + serial.list_file;
    } else {
        text += serial.format == SerialFormat::Text        ? "text \"" + serial.text_template + "\""
                : serial.format == SerialFormat::BigEndian ? std::string("big-endian")
                                                           : std::string("little-endian");
        text += " from " + std::to_string(serial.start) + " by " + std::to_string(serial.step) +
                " to " + std::to_string(serial.last);
    }
    text += " (" + std::to_string(serial_count(serial)) + " numbers); a failed board's number is ";
    text += serial.failed == FailedNumber::Return ? "returned" : "voided";
    text += serial.same_number_for_known_board ? "; a known board gets its number again"
                                               : "; a known board gets a new number";
    return text + (serial.overlap_allowed ? "; may overlap an image" : "");
}

// Takes the recipe as well as the step because the ranges and bytes of an image belong to the file
// entry, not to the step that uses it.
std::string step_text(const Recipe &recipe, const Step &step) {
    switch (step.kind) {
    case StepKind::Connect:
        return "connect the target (time-out " + seconds(step.timeout_ms) + ")";
    case StepKind::Erase:
        return "erase " + ranges_text(step.ranges);
    case StepKind::Write:
        // The two flags are independent and each is spelled out either way: erase set and verify
        // clear gives ", erasing first, no verify".
        return "write image " + step.file + " to " + ranges_text(recipe.file(step.file).ranges) +
               (step.erase ? ", erasing first" : ", without erasing") +
               (step.verify ? ", then verify" : ", no verify");
    case StepKind::Verify:
        return "verify image " + step.file + " at " + ranges_text(recipe.file(step.file).ranges);
    case StepKind::OptionBytesCheck:
        return "read the option bytes and expect " + hex_text(step.option_bytes);
    case StepKind::OptionBytesWrite:
        return std::string("write the ") + (step.vendor ? "vendor" : "user") + " option bytes";
    // The braces give fields a scope of its own; without them the later case labels would jump
    // past its initialisation, which does not compile.
    case StepKind::Config: {
        std::string fields;
        for (const ConfigValue &value : step.config) {
            fields += (fields.empty() ? "" : ", ") + value.field + "=" + value.value;
        }
        return "set the configuration " + fields + ", then read it back and compare";
    }
    case StepKind::Project:
        return "load project \"" + step.project_name + "\" from " + step.file + " (" +
               std::to_string(recipe.file(step.file).bytes.size()) + " bytes), then check it";
    case StepKind::Offline:
        return "start offline programming and wait (time-out " + seconds(step.timeout_ms) + ")";
    case StepKind::Firmware:
        return "run the factory firmware";
    case StepKind::Serial:
        return serial_text(step);
    }
    return {};
}

// Adds to the document it is given, so the step's number, kind and address stay in front. A reader
// tells the sources apart by the keys: "list" appears for a list, and "start", "increment" and
// "last" for a counter.
Json serial_json(const SerialStep &serial, Json doc) {
    doc["width"] = serial.width;
    doc["format"] = format_name(serial.format);
    if (serial.source == SerialSource::List) {
        doc["list"] = serial.list_file;
    } else {
        if (serial.format == SerialFormat::Text) {
            doc["template"] = serial.text_template;
        }
        doc["start"] = serial.start;
        // Not called "step", because that key already holds the step's number in this same object
        // and would be overwritten.
        doc["increment"] = serial.step;
        doc["last"] = serial.last;
    }
    doc["count"] = serial_count(serial);
    doc["on_failure"] = serial.failed == FailedNumber::Return ? "return" : "void";
    doc["known_board"] = serial.same_number_for_known_board ? "same" : "new";
    doc["overlap"] = serial.overlap_allowed;
    return doc;
}

// number counts from 1, as in the text form. Both option byte kinds have the same "do" name, so a
// reader tells them apart by "expect" for the check and "write" for the write.
Json step_json(const Step &step, size_t number) {
    Json doc{{"step", number}, {"do", step_name(step.kind)}};
    switch (step.kind) {
    case StepKind::Connect:
    case StepKind::Offline:
        doc["timeout_ms"] = step.timeout_ms;
        break;
    case StepKind::Erase:
        doc["ranges"] = ranges_json(step.ranges);
        break;
    case StepKind::Write:
        doc["image"] = step.file;
        doc["erase"] = step.erase;
        doc["verify"] = step.verify;
        break;
    case StepKind::Verify:
        doc["image"] = step.file;
        break;
    case StepKind::OptionBytesCheck:
        doc["expect"] = hex_text(step.option_bytes);
        break;
    case StepKind::OptionBytesWrite:
        doc["write"] = step.vendor ? "vendor" : "user";
        break;
    case StepKind::Config:
        // Starts as an object so that an empty configuration prints {} and not null. A field set
        // twice keeps only its last value here, while the text form lists both.
        doc["set"] = Json::object();
        for (const ConfigValue &value : step.config) {
            doc["set"][value.field] = value.value;
        }
        break;
    case StepKind::Project:
        doc["file"] = step.file;
        doc["name"] = step.project_name;
        break;
    case StepKind::Firmware:
        break;
    case StepKind::Serial:
        doc["address"] = step.ranges.front().address;
        // doc is moved into the parameter before the result is assigned back, so the fields set so
        // far are kept without a copy.
        doc = serial_json(step.serial, std::move(doc));
        break;
    }
    return doc;
}

} // namespace

std::string plan_text(const Recipe &recipe) {
    std::string text = "recipe: " + recipe.path + "\nsha256: " + recipe.sha256 +
                       "\njob: " + recipe.name + "\nbaud: " + std::to_string(recipe.baud) + "\n";
    // Without a flash range the line is left out, whereas the JSON form keeps the key with null.
    // The "files:" heading also goes when there are none, but "steps:" always stays.
    if (recipe.flash) {
        text += "flash: " + range_text(*recipe.flash) + "\n";
    }
    if (!recipe.files.empty()) {
        text += "files:\n";
    }
    for (const auto &[key, file] : recipe.files) {
        text += "  " + key + ": " + file.path + ", " + std::to_string(file.bytes.size()) +
                " bytes, sha256 " + file.sha256 +
                (file.ranges.empty() ? "" : ", covers " + ranges_text(file.ranges)) + "\n";
    }
    text += "steps:\n";
    for (size_t i = 0; i < recipe.steps.size(); ++i) {
        char number[32];
        // Padded to three places so that the step texts line up: "  1. " and " 10. ". The buffer
        // has room for the largest 64-bit number.
        std::snprintf(number, sizeof number, "%3zu. ", i + 1);
        text += number + step_text(recipe, recipe.steps[i]) + "\n";
    }
    return text;
}

Json plan_json(const Recipe &recipe) {
    Json doc{{"recipe", recipe.path},
             {"sha256", recipe.sha256},
             {"name", recipe.name},
             {"baud", recipe.baud}};
    // The key is present in every document, so a script can test for null instead of for a missing
    // key.
    doc["flash"] = recipe.flash ? range_json(*recipe.flash) : Json();
    Json files = Json::array();
    for (const auto &[key, file] : recipe.files) {
        Json entry{{"name", key},
                   {"path", file.path},
                   {"sha256", file.sha256},
                   {"bytes", file.bytes.size()}};
        // Unlike "flash", this key is left out when the file covers no ranges.
        if (!file.ranges.empty()) {
            entry["ranges"] = ranges_json(file.ranges);
        }
        files.push_back(std::move(entry));
    }
    doc["files"] = std::move(files);
    Json steps = Json::array();
    for (size_t i = 0; i < recipe.steps.size(); ++i) {
        steps.push_back(step_json(recipe.steps[i], i + 1));
    }
    doc["steps"] = std::move(steps);
    return doc;
}

} // namespace kvat::recipe
