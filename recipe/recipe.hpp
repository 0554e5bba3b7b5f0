// A production recipe: the job's name and work rate, the input files pinned by their SHA-256, and
// the steps each board goes through, in order. Loaded from TOML and checked as a whole before
// any port is opened, so that a mistake in the file reaches no board.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kvat::recipe {

// Where in the recipe a value came from, for messages: "line.toml:12:9: step[3].image: ...".
struct Where {
    uint32_t line = 0; // 0: the file as a whole
    uint32_t column = 0;
    std::string field; // dotted path, e.g. "step[3].ranges[1].length"
};

struct Problem {
    std::string file; // empty when the message names the file itself
    Where where;
    std::string message;

    std::string text() const;
};

// Everything wrong with one recipe, in file order.
class RecipeError : public std::runtime_error {
public:
    explicit RecipeError(std::vector<Problem> problems);
    const std::vector<Problem> &problems() const { return problems_; }

private:
    std::vector<Problem> problems_;
};

// [address, address + length), length above 0, within the 32-bit address space.
struct Range {
    uint32_t address = 0;
    uint32_t length = 0;

    uint64_t end() const { return uint64_t{address} + length; }
    bool overlaps(const Range &other) const {
        return address < other.end() && other.address < end();
    }
    bool contains(const Range &other) const {
        return address <= other.address && other.end() <= end();
    }
};

// "0x08000000..0x0800FFFF", first and last address.
std::string range_text(const Range &range);

// An input file, read and hashed once: later steps use these bytes, never the file again.
struct InputFile {
    std::string key;  // its name in [files]
    std::string path; // as written, relative to the recipe's folder
    std::string resolved;
    std::string sha256;              // pinned, lower-case hex; matches bytes
    std::optional<uint32_t> address; // where a raw binary goes
    bool ihex = false;               // for an image: Intel HEX, else a raw binary placed at address
    std::vector<uint8_t> bytes;
    std::vector<Range> ranges; // what an image covers; empty for other files
    Where where;
};

enum class StepKind {
    Connect,
    Erase,
    Write,
    Verify,
    OptionBytesCheck,
    OptionBytesWrite,
    Config,
    Project,
    Offline,
    Firmware,
    Serial,
};

const char *step_name(StepKind kind); // as written in the recipe's "do"

struct ConfigValue {
    std::string field;
    std::string value; // as `config set FIELD=VALUE` takes it
    Where where;
};

enum class SerialSource { Counter, List };
enum class SerialFormat { LittleEndian, BigEndian, Text, Hex };
enum class FailedNumber { Return, Void };

struct SerialStep {
    SerialSource source = SerialSource::Counter;
    SerialFormat format = SerialFormat::LittleEndian;
    uint32_t width = 0; // bytes written at the address
    // Counter: start, start + step, ... up to last.
    uint64_t start = 0;
    uint64_t step = 1;
    uint64_t last = 0;
    std::string text_template; // Text counters: "KV-{seq:06}"
    // List: the file's values, each already width bytes (text padded with zero bytes).
    std::string list_file;
    std::vector<std::vector<uint8_t>> values;
    FailedNumber failed = FailedNumber::Void;
    bool same_number_for_known_board = true;
    bool overlap_allowed = false;
};

struct Step {
    StepKind kind = StepKind::Connect;
    Where where;                       // the step's table
    uint32_t timeout_ms = 0;           // connect, offline
    std::vector<Range> ranges;         // erase; the serial number's one range
    std::string file;                  // write, verify, project: a key of Recipe::files
    bool erase = true;                 // write
    bool verify = true;                // write
    std::vector<uint8_t> option_bytes; // OptionBytesCheck: the expected bytes
    bool vendor = false;               // OptionBytesWrite: vendor, else user
    std::vector<ConfigValue> config;   // set, then read back and compared
    std::string project_name;
    SerialStep serial;
};

struct Recipe {
    std::string path;
    std::string sha256; // of the recipe's own bytes
    std::string name;
    uint32_t baud = 0;
    std::optional<Range> flash;
    std::map<std::string, InputFile> files;
    std::vector<Step> steps;

    const InputFile &file(const std::string &key) const { return files.at(key); }
};

// What the recipe needs to know from the tool around it, so that it depends on no part of it.
struct Checks {
    // The whole file, read as the tool reads its inputs; throws std::exception naming the file.
    // A file given an address is a raw image, which must fit in the address space above it:
    // a larger one is refused before it is read.
    std::function<std::vector<uint8_t>(const std::string &path, std::optional<uint32_t> address)>
        read_file;
    // Whether a file is Intel HEX, by its name or its bytes, as the tool's commands decide it.
    std::function<bool(std::string_view path, std::string_view bytes)> is_ihex;
    // The address ranges an Intel HEX text covers; throws std::exception saying why it is bad.
    std::function<std::vector<Range>(std::string_view text)> ihex_ranges;
    // Throws std::exception when FIELD=VALUE is no valid configuration change.
    std::function<void(std::string_view field, std::string_view value)> config_value;
};

// Reads, parses and checks the recipe and every file it names; throws RecipeError.
Recipe load_recipe(const std::string &path, const Checks &checks);

// The same from the recipe's bytes, with relative file paths taken from folder (empty: the
// current folder).
Recipe parse_recipe(std::span<const uint8_t> bytes, const std::string &path,
                    const std::string &folder, const Checks &checks);

} // namespace kvat::recipe
