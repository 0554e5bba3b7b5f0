// The recipe's TOML, read into the model. Every value is checked where it is read, with its
// line and field; the checks across steps are in recipe_check.cpp.
// Only the parser: the recipe is never written back.
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/impl/preprocessor.h>
// A branch that toml++ takes for unreachable ends the program instead of running on undefined
// (see toml_guard.hpp for the one known to be reached, which is kept from the parser).
#undef TOML_UNREACHABLE
// Has to stand after preprocessor.h, which brings the library's own definition, and before toml.h,
// whose code expands the macro.
#define TOML_UNREACHABLE ::std::abort()
#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "recipe_check.hpp"
#include "serial_number.hpp"
#include "sha256.hpp"
#include "toml_guard.hpp"

namespace kvat::recipe {

namespace {

constexpr int64_t k_baud_max = 4000000;
// Seven days are 604,800 s, or 604,800,000 ms once converted, which still fits the uint32_t of
// Step::timeout_ms.
constexpr double k_timeout_max_s = 86400.0 * 7;
constexpr double k_connect_timeout_s = 10;
constexpr double k_offline_timeout_s = 600;
// Compared with std::string::size(), so it counts bytes: in UTF-8 a name with letters beyond ASCII
// reaches it with fewer characters.
constexpr size_t k_project_name_max = 16;
constexpr int64_t k_serial_width_max = 256;

Where where_of(const toml::source_region &source, std::string field) {
    return Where{source.begin.line, source.begin.column, std::move(field)};
}

// Worded to follow "found" in the messages. The default stands for toml++'s date, time and
// date-time nodes.
std::string type_name(const toml::node &node) {
    switch (node.type()) {
    case toml::node_type::string:
        return "text";
    case toml::node_type::integer:
        return "an integer";
    case toml::node_type::floating_point:
        return "a number";
    case toml::node_type::boolean:
        return "true or false";
    case toml::node_type::table:
        return "a table";
    case toml::node_type::array:
        return "a list";
    default:
        return "a date or time";
    }
}

// One table of the recipe: values are taken by name, and whatever is left at the end is an
// unknown key, which is refused: a misspelt key must not be silently ignored.
class TableReader {
public:
    // Keeps references to both the problem list and the table, so it must not outlive them. Nested
    // readers are given the same list, which is how findings from any depth end up together.
    TableReader(Problems &problems, const toml::table &table, std::string path)
        : problems_(problems), table_(table), path_(std::move(path)) {}

    // Path "step[2]" and key "image" give "step[2].image"; the top-level table has an empty path,
    // so its keys stand alone.
    std::string field(std::string_view key) const {
        return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
    }
    Where where() const { return where_of(table_.source(), path_); }
    // For a key that is absent this falls back to the table's own position and path, without the
    // key's name.
    Where where(std::string_view key) const {
        const toml::node *node = table_.get(key);
        return node != nullptr ? where_of(node->source(), field(key)) : where();
    }
    // Asking does not mark the key as read: finish() still reports it unless it is also read or
    // allowed.
    bool has(std::string_view key) const { return table_.contains(key); }
    void fail(std::string_view key, const std::string &message) {
        problems_.add(where(key), message);
    }

    // Takes a value by key and exact type. The key is marked as read before anything is tested, so
    // a mistyped value gets one message here and not a second one from finish(). as<T>() does not
    // convert: 115200.0 where an integer is wanted is refused. Null means absent or mistyped, and
    // everything but an absent optional key has been reported by then.
    template <typename T>
    auto node(std::string_view key, bool required)
        -> decltype(std::declval<const toml::node &>().as<T>()) {
        used_.insert(std::string(key));
        const toml::node *node = table_.get(key);
        if (node == nullptr) {
            if (required) {
                // Built by hand, since where(key) would name just the table when the key is
                // absent, and the message must say which key is missing.
                problems_.add(Where{where().line, where().column, field(key)}, "missing");
            }
            return nullptr;
        }
        const auto *typed = node->as<T>();
        if (typed == nullptr) {
            problems_.add(where(key), "expected " + expected<T>() + ", found " + type_name(*node));
        }
        return typed;
    }

    // nullopt stands for absent and mistyped alike. Callers may put a default in its place without
    // telling them apart, because a reported problem keeps load() from returning the recipe.
    std::optional<std::string> text(std::string_view key, bool required = false) {
        const auto *value = node<std::string>(key, required);
        return value != nullptr ? std::optional(value->get()) : std::nullopt;
    }
    std::optional<bool> flag(std::string_view key) {
        const auto *value = node<bool>(key, false);
        return value != nullptr ? std::optional(value->get()) : std::nullopt;
    }
    std::optional<int64_t> integer(std::string_view key, int64_t min, int64_t max,
                                   bool required = false) {
        const auto *value = node<int64_t>(key, required);
        if (value == nullptr) {
            return std::nullopt;
        }
        // Both bounds are allowed values. A max of INT64_MAX is no bound an integer in TOML could
        // exceed, so the message then speaks of the minimum alone.
        if (value->get() < min || value->get() > max) {
            fail(key, std::to_string(value->get()) + (max == INT64_MAX
                                                          ? " is below " + std::to_string(min)
                                                          : " is outside " + std::to_string(min) +
                                                                ".." + std::to_string(max)));
            return std::nullopt;
        }
        return value->get();
    }
    // Seconds, integer or not, as milliseconds.
    std::optional<uint32_t> seconds(std::string_view key, double fallback) {
        used_.insert(std::string(key));
        const toml::node *node = table_.get(key);
        if (node == nullptr) {
            // The fallback skips the checks below, so callers must pass a sensible one: 10 becomes
            // 10000 ms.
            return static_cast<uint32_t>(fallback * 1000);
        }
        // Does not go through node<T>(), which demands one exact type: value<double>() accepts an
        // integer as well, so both 5 and 2.5 are seconds. That is why the key is marked as read by
        // hand above.
        const std::optional<double> value = node->value<double>();
        if (!value || !node->is_number()) {
            fail(key, "expected seconds, found " + type_name(*node));
            return std::nullopt;
        }
        // Written as a negation so that TOML's nan, for which every comparison is false, is
        // refused too; inf fails the upper bound.
        if (!(*value > 0) || *value > k_timeout_max_s) {
            fail(key, "expected seconds above 0, at most a week");
            return std::nullopt;
        }
        // Rounded up, so that a tiny value does not become a timeout of 0: 0.0004 s gives 1 ms,
        // and 1.5 s gives 1500 ms.
        return static_cast<uint32_t>(std::ceil(*value * 1000));
    }
    // One of the choices; nullopt (reported) for anything else.
    std::optional<std::string> choice(std::string_view key, std::initializer_list<const char *> all,
                                      bool required = false) {
        const std::optional<std::string> value = text(key, required);
        if (!value) {
            return std::nullopt;
        }
        std::string names;
        for (const char *name : all) {
            if (*value == name) {
                return value;
            }
            names += std::string(names.empty() ? "" : ", ") + "\"" + name + "\"";
        }
        fail(key, "\"" + *value + "\" is none of " + names);
        return std::nullopt;
    }
    std::optional<Range> range(std::string_view key, const char *size_key, bool required) {
        const auto *table = node<toml::table>(key, required);
        if (table == nullptr) {
            return std::nullopt;
        }
        // The inner reader has its own record of used keys, so the address and size of this range
        // are not mixed up with keys of the outer table.
        TableReader inner(problems_, *table, field(key));
        return inner.range_here(size_key);
    }
    // A table of address and length (or size) in this table.
    std::optional<Range> range_here(const char *size_key) {
        const auto address = integer("address", 0, UINT32_MAX, true);
        const auto length = integer(size_key, 1, int64_t{UINT32_MAX} + 1, true);
        // Called before the early returns, so a misspelt key is reported along with the "missing"
        // message it causes. Callers of range_here() need no finish() of their own.
        finish();
        if (!address || !length) {
            return std::nullopt;
        }
        if (*address + *length > int64_t{UINT32_MAX} + 1) {
            fail(size_key, "the range runs past the 32-bit address space");
            return std::nullopt;
        }
        return Range{static_cast<uint32_t>(*address), static_cast<uint32_t>(*length)};
    }

    // Keys that this table may hold whether or not they were read.
    void allow(std::initializer_list<const char *> keys) { used_.insert(keys.begin(), keys.end()); }

    // Has to come after all reads and allow() calls on this reader, since it reports whatever they
    // did not mark. The position is that of the key, not of its value.
    void finish() {
        for (const auto &[key, value] : table_) {
            if (!used_.contains(std::string(key.str()))) {
                problems_.add(where_of(key.source(), field(key.str())), "unknown key");
            }
        }
    }
    Problems &problems() { return problems_; }

private:
    // The counterpart of type_name() for the type a caller asked for. The last branch stands for
    // toml::array, the one other type used with node().
    template <typename T> static std::string expected() {
        if constexpr (std::is_same_v<T, std::string>) {
            return "text";
        } else if constexpr (std::is_same_v<T, int64_t>) {
            return "an integer";
        } else if constexpr (std::is_same_v<T, bool>) {
            return "true or false";
        } else if constexpr (std::is_same_v<T, toml::table>) {
            return "a table";
        } else {
            return "a list";
        }
    }

    Problems &problems_;
    const toml::table &table_;
    std::string path_;
    std::set<std::string> used_;
};

// Either letter case passes here; read_file() lowers the digits before it compares them.
bool is_sha256_hex(std::string_view text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == text.npos;
}

// Uses the list reader with a width worked out from the text itself, so the length always fits: 8
// digits ask for 4 bytes. An odd count is refused first, as the division would drop half a byte.
// Text that list_value() rejects gives nullopt, and the caller words the message.
std::optional<std::vector<uint8_t>> hex_bytes(std::string_view text) {
    if (text.empty() || text.size() % 2 != 0) {
        return std::nullopt;
    }
    try {
        return list_value(text, SerialFormat::Hex, static_cast<uint32_t>(text.size() / 2));
    } catch (const std::invalid_argument &) {
        return std::nullopt;
    }
}

// Turns one parsed TOML table into a Recipe. Problems are collected over the whole file instead of
// stopping at the first, so one run shows as many as possible. Defaults may stand in for bad
// values meanwhile, because load() throws at the end if anything was reported. An object serves a
// single load(), which moves the recipe out.
class Loader {
public:
    Loader(const std::string &path, const std::string &folder, const Checks &checks)
        : problems_{path, {}}, folder_(folder), checks_(checks) {}

    Recipe load(const toml::table &root, std::span<const uint8_t> bytes) {
        recipe_.path = problems_.file;
        recipe_.sha256 = sha256_hex(bytes);
        TableReader top(problems_, root, "");
        if (const auto *job = top.node<toml::table>("job", true)) {
            read_job(TableReader(problems_, *job, "job"));
        }
        if (const auto *target = top.node<toml::table>("target", false)) {
            TableReader reader(problems_, *target, "target");
            // The target table may be left out, but once it is there it must hold flash. Whether a
            // recipe can do without it is decided in check_recipe(), by whether a step has
            // addresses.
            recipe_.flash = reader.range("flash", "size", true);
            reader.finish();
        }
        // Files come before steps whatever their order in the recipe: file_key() looks names up in
        // recipe_.files and needs their bytes and hashes.
        if (const auto *files = top.node<toml::table>("files", false)) {
            read_files(*files);
        }
        if (const auto *steps = top.node<toml::array>("step", true)) {
            read_steps(*steps, top.where("step"));
        }
        top.finish();
        // The checks across steps need a complete recipe. A step with a problem was dropped on the
        // way, so a connect step with a bad timeout would make each later write complain of a
        // missing connect.
        if (problems_.empty()) {
            check_recipe(recipe_, problems_);
        }
        if (!problems_.empty()) {
            throw RecipeError(problems_.sorted());
        }
        return std::move(recipe_);
    }

private:
    void read_job(TableReader job) {
        recipe_.name = job.text("name", true).value_or("");
        // A missing name was already reported by text(); has() keeps this message for one that is
        // present but empty.
        if (job.has("name") && recipe_.name.empty()) {
            job.fail("name", "must not be empty");
        }
        recipe_.baud = static_cast<uint32_t>(job.integer("baud", 1, k_baud_max, true).value_or(0));
        job.finish();
    }

    // Reads each entry and, once path and sha256 are both there, the file itself. Whether the
    // address is needed or forbidden is not known yet: that depends on the steps that use the
    // file, see file_key() and image_ranges().
    void read_files(const toml::table &files) {
        for (const auto &[key, value] : files) {
            const std::string name(key.str());
            const std::string path = "files." + name;
            const auto *table = value.as_table();
            if (table == nullptr) {
                problems_.add(where_of(value.source(), path),
                              "expected a table with path and sha256, found " + type_name(value));
                continue;
            }
            TableReader reader(problems_, *table, path);
            InputFile file;
            file.key = name;
            file.where = reader.where();
            file.path = reader.text("path", true).value_or("");
            const std::optional<std::string> pinned = reader.text("sha256", true);
            if (const auto address = reader.integer("address", 0, UINT32_MAX)) {
                file.address = static_cast<uint32_t>(*address);
            }
            reader.finish();
            if (reader.has("path") && file.path.empty()) {
                reader.fail("path", "must not be empty");
            } else if (!file.path.empty() && pinned) {
                read_file(file, *pinned, reader);
            }
            // Stored even when something was wrong with it, so that a step using it is not told
            // that the file is not in [files].
            recipe_.files.emplace(name, std::move(file));
        }
    }

    // Fills in sha256 and bytes only when the content matches the pin. Each early return leaves
    // sha256 empty, and that is the mark by which file_key(), read_project() and
    // read_serial_list() know to leave the file alone. The pin is taken by value because it is
    // changed to lower case here.
    void read_file(InputFile &file, std::string pinned, TableReader &reader) {
        if (!is_sha256_hex(pinned)) {
            reader.fail("sha256", "expected 64 hex digits");
            return;
        }
        // The lambda takes unsigned char because std::tolower() is undefined for negative values,
        // which a plain char may hold.
        std::transform(pinned.begin(), pinned.end(), pinned.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const std::filesystem::path path(file.path);
        // An empty folder_ leaves a relative path as it is, so it is then taken from the current
        // folder.
        file.resolved =
            (path.is_absolute() ? path : std::filesystem::path(folder_) / path).string();
        std::vector<uint8_t> bytes;
        try {
            // The address goes along so that a raw image too large for the space above it can be
            // refused before it is read.
            bytes = checks_.read_file(file.resolved, file.address);
        } catch (const std::exception &e) {
            reader.fail("path", e.what());
            return;
        }
        // Left empty on a mismatch: the steps that use the file then say nothing more of it.
        const std::string found = sha256_hex(bytes);
        // The hash is taken over the very bytes that are kept, so nothing can change between the
        // check and their use.
        if (found != pinned) {
            reader.fail("sha256", file.resolved + " has SHA-256 " + found +
                                      ": the file changed since the recipe pinned it");
            return;
        }
        file.sha256 = found;
        file.bytes = std::move(bytes);
    }

    void read_steps(const toml::array &steps, Where where) {
        if (steps.empty()) {
            problems_.add(where, "the recipe has no steps");
        }
        size_t index = 0;
        for (const toml::node &node : steps) {
            // Counted from 1 and raised before any test, so an entry that is no table still takes
            // its number and later steps keep theirs.
            const std::string path = "step[" + std::to_string(++index) + "]";
            const auto *table = node.as_table();
            if (table == nullptr) {
                problems_.add(where_of(node.source(), path),
                              "expected a table, found " + type_name(node));
                continue;
            }
            TableReader reader(problems_, *table, path);
            if (std::optional<Step> step = read_step(reader)) {
                recipe_.steps.push_back(std::move(*step));
            }
            reader.finish();
        }
    }

    // Reads one step by its "do". It gives nullopt if any problem came up on the way, so a
    // half-read step does not enter the recipe; the remaining keys are still read, so several
    // mistakes in one step show together.
    std::optional<Step> read_step(TableReader &reader) {
        const std::optional<std::string> kind =
            reader.choice("do",
                          {"connect", "erase", "write", "verify", "option-bytes", "config",
                           "project", "offline", "firmware", "serial"},
                          true);
        if (!kind) {
            return std::nullopt;
        }
        Step step;
        step.where = reader.where();
        allow_keys(reader, *kind);
        // Compared at the end instead of passing a result through each helper. Problems that a
        // helper files under the [files] entry count as well.
        const size_t before = problems_.size();
        if (*kind == "connect") {
            step.kind = StepKind::Connect;
            // The 0 stands in for a value that was refused and reported; an absent timeout gives
            // the default instead.
            step.timeout_ms = reader.seconds("timeout", k_connect_timeout_s).value_or(0);
        } else if (*kind == "erase") {
            step.kind = StepKind::Erase;
            read_erase(reader, step);
        } else if (*kind == "write" || *kind == "verify") {
            step.kind = *kind == "write" ? StepKind::Write : StepKind::Verify;
            step.file = file_key(reader, "image", true);
            if (step.kind == StepKind::Write) {
                step.erase = reader.flag("erase").value_or(true);
                step.verify = reader.flag("verify").value_or(true);
            }
        } else if (*kind == "option-bytes") {
            read_option_bytes(reader, step);
        } else if (*kind == "config") {
            step.kind = StepKind::Config;
            read_config(reader, step);
        } else if (*kind == "project") {
            step.kind = StepKind::Project;
            read_project(reader, step);
        } else if (*kind == "offline") {
            step.kind = StepKind::Offline;
            step.timeout_ms = reader.seconds("timeout", k_offline_timeout_s).value_or(0);
        } else if (*kind == "firmware") {
            step.kind = StepKind::Firmware;
        } else {
            step.kind = StepKind::Serial;
            read_serial(reader, step);
        }
        if (problems_.size() != before) {
            return std::nullopt;
        }
        return step;
    }

    // Every key a step of this kind may have, so that one bad value does not make its neighbours
    // look unknown.
    static void allow_keys(TableReader &reader, const std::string &kind) {
        // Kinds without a branch here read each of their keys unconditionally, which marks them as
        // used. So "erase" in a verify step is still reported as unknown, while a write step may
        // have it.
        if (kind == "write") {
            reader.allow({"image", "erase", "verify"});
        } else if (kind == "option-bytes") {
            reader.allow({"expect", "write"});
        } else if (kind == "project") {
            reader.allow({"file", "name"});
        } else if (kind == "serial") {
            reader.allow({"address", "width", "on_failure", "known_board", "overlap", "list",
                          "format", "start", "increment", "last", "template"});
        }
    }

    // A key of [files], checked to exist; its image ranges are worked out on first use.
    std::string file_key(TableReader &reader, std::string_view key, bool image) {
        // With image set the file is to be placed in flash and needs ranges; without it the bytes
        // are used as they are. The result is empty if the name is missing or unknown, which is
        // reported. A file that failed its own checks still gives its name.
        const std::optional<std::string> name = reader.text(key, true);
        if (!name) {
            return {};
        }
        const auto found = recipe_.files.find(*name);
        if (found == recipe_.files.end()) {
            reader.fail(key, "no file \"" + *name + "\" in [files]");
            return {};
        }
        InputFile &file = found->second;
        if (file.sha256.empty()) {
            return *name; // its own problem is reported already
        }
        // insert() says whether the name is new, so an image used by both a write and a verify
        // step is worked out once, and its problems are reported once.
        if (image && images_.insert(*name).second) {
            image_ranges(file, reader, key);
        } else if (!image && file.address) {
            problems_.add(file.where, "address: only an image takes one; " + reader.field(key) +
                                          " uses the file as it is");
        }
        return *name;
    }

    bool is_ihex(const InputFile &file) const {
        return checks_.is_ihex(
            file.path,
            std::string_view(reinterpret_cast<const char *>(file.bytes.data()), file.bytes.size()));
    }

    // Decides between Intel HEX and raw binary, then fills in file.ranges. The two differ in the
    // address: HEX must not have one in the recipe, a raw binary must. A mistake in that is filed
    // under the [files] entry, where the address is written, and not under the step that brought
    // it up.
    void image_ranges(InputFile &file, TableReader &reader, std::string_view key) {
        const bool ihex = is_ihex(file);
        file.ihex = ihex;
        const Where where{file.where.line, file.where.column, "files." + file.key};
        if (ihex && file.address) {
            problems_.add(where, "address: an Intel HEX file carries its own addresses");
            return;
        }
        if (!ihex && !file.address) {
            problems_.add(where, "address: missing; a raw binary needs to be told where it goes");
            return;
        }
        try {
            if (ihex) {
                // Copied into a string of its own because ihex_ranges() takes text, while the file
                // is held as bytes.
                const std::string text(file.bytes.begin(), file.bytes.end());
                file.ranges = checks_.ihex_ranges(text);
            } else if (!file.bytes.empty()) {
                if (*file.address + uint64_t{file.bytes.size()} > uint64_t{UINT32_MAX} + 1) {
                    throw std::invalid_argument("data beyond the 32-bit address space");
                }
                file.ranges = {Range{*file.address, static_cast<uint32_t>(file.bytes.size())}};
            }
        } catch (const std::exception &e) {
            file.ranges.clear();
            problems_.add(where, file.resolved + ": " + e.what());
            return;
        }
        // Reached when a raw file is empty or the HEX text covers no address. Such an image is
        // refused, as a step writing it would do nothing.
        if (file.ranges.empty()) {
            reader.fail(key, file.resolved + ": holds no data");
        }
    }

    void read_erase(TableReader &reader, Step &step) {
        const auto *ranges = reader.node<toml::array>("ranges", true);
        if (ranges == nullptr) {
            return;
        }
        if (ranges->empty()) {
            reader.fail("ranges", "lists no range");
        }
        size_t index = 0;
        for (const toml::node &node : *ranges) {
            // Gives paths such as "step[2].ranges[1]", counted from 1 like the steps and like the
            // numbers in check_erase().
            const std::string path = reader.field("ranges") + "[" + std::to_string(++index) + "]";
            const auto *table = node.as_table();
            if (table == nullptr) {
                problems_.add(where_of(node.source(), path),
                              "expected { address = ..., length = ... }, found " + type_name(node));
                continue;
            }
            TableReader range(problems_, *table, path);
            // A bad range is left out and reading goes on with the next. The step is dropped later
            // anyway, since the problem list has grown.
            if (const std::optional<Range> found = range.range_here("length")) {
                step.ranges.push_back(*found);
            }
        }
    }

    void read_option_bytes(TableReader &reader, Step &step) {
        // True when both keys are present and when neither is. The message points at "do", which
        // is there in either case.
        if (reader.has("expect") == reader.has("write")) {
            reader.fail("do", "option-bytes takes either expect (read and compare) or write");
            return;
        }
        if (reader.has("write")) {
            step.kind = StepKind::OptionBytesWrite;
            // An absent or refused choice gives "", so vendor becomes true for exactly the word
            // "vendor".
            step.vendor = reader.choice("write", {"user", "vendor"}).value_or("") == "vendor";
            return;
        }
        step.kind = StepKind::OptionBytesCheck;
        const std::optional<std::string> expect = reader.text("expect");
        if (!expect) {
            return;
        }
        const std::optional<std::vector<uint8_t>> bytes = hex_bytes(*expect);
        if (!bytes) {
            reader.fail("expect", "expected the option bytes as pairs of hex digits");
        } else {
            step.option_bytes = *bytes;
        }
    }

    void read_config(TableReader &reader, Step &step) {
        const auto *set = reader.node<toml::table>("set", true);
        if (set == nullptr) {
            return;
        }
        if (set->empty()) {
            reader.fail("set", "names no field");
        }
        // toml++ keeps a table sorted by key, so step.config ends up in key order and not in the
        // order written in the recipe.
        for (const auto &[key, node] : *set) {
            ConfigValue value{
                std::string(key.str()),
                {},
                where_of(node.source(), reader.field("set") + "." + std::string(key.str()))};
            if (const auto *text = node.as_string()) {
                value.value = text->get();
            } else if (const auto *number = node.as_integer()) {
                // Integers are passed on in decimal, whatever base the recipe uses: 0x10 becomes
                // "16". A field that needs another spelling has to be given as text.
                value.value = std::to_string(number->get());
            } else {
                problems_.add(value.where, "expected text or an integer, found " + type_name(node));
                continue;
            }
            try {
                checks_.config_value(value.field, value.value);
            } catch (const std::exception &e) {
                problems_.add(value.where, e.what());
                continue;
            }
            step.config.push_back(std::move(value));
        }
    }

    void read_project(TableReader &reader, Step &step) {
        step.file = file_key(reader, "file", false);
        // The hash test comes first because a file that failed its checks has no bytes to judge
        // by, and its problem is reported already.
        if (!step.file.empty() && !recipe_.file(step.file).sha256.empty() &&
            is_ihex(recipe_.file(step.file))) {
            // Its text would go to the writer as the project: it has no addresses to go by.
            reader.fail("file", recipe_.file(step.file).resolved +
                                    ": is Intel HEX; a project is sent as it is, so give the "
                                    "project image itself");
        }
        const std::optional<std::string> name = reader.text("name");
        if (name) {
            step.project_name = *name;
        } else if (!step.file.empty()) {
            // Without a name the file's own is used, less folder and extension: "boards/main.bin"
            // gives "main". It is taken from the path as written, not the resolved one.
            step.project_name = std::filesystem::path(recipe_.file(step.file).path).stem().string();
        }
        if (step.project_name.empty() && name) {
            reader.fail("name", "must not be empty");
        } else if (step.project_name.size() > k_project_name_max) {
            // The blame goes to the key the name came from, so a long file name is reported at
            // "file" and can be cured by adding "name".
            reader.fail(name ? "name" : "file",
                        "project name \"" + step.project_name + "\" is longer than 16 bytes");
        }
    }

    // Reads the keys common to both sources first and all of them before the first return, so a
    // bad address does not hide a bad on_failure. The numbers themselves then come from a list
    // file if "list" is present, else from a counter.
    void read_serial(TableReader &reader, Step &step) {
        SerialStep &serial = step.serial;
        const auto address = reader.integer("address", 0, UINT32_MAX, true);
        const auto width = reader.integer("width", 1, k_serial_width_max, true);
        serial.failed =
            reader.choice("on_failure", {"return", "void"}, true).value_or("") == "return"
                ? FailedNumber::Return
                : FailedNumber::Void;
        // Absent means "same", which is also the default in SerialStep.
        serial.same_number_for_known_board =
            reader.choice("known_board", {"same", "new"}).value_or("same") == "same";
        serial.overlap_allowed = reader.flag("overlap").value_or(false);
        if (!address || !width) {
            return;
        }
        serial.width = static_cast<uint32_t>(*width);
        // The sum is made in 64 bits and may equal 2^32: address 0xFFFFFFFC with width 4 fills the
        // last bytes of the space and is accepted, width 5 is not.
        if (*address + *width > int64_t{UINT32_MAX} + 1) {
            reader.fail("width", "the number runs past the 32-bit address space");
            return;
        }
        // This single range is what check_serial() takes with front() and what the flash check
        // sees.
        step.ranges = {Range{static_cast<uint32_t>(*address), serial.width}};
        if (reader.has("list")) {
            read_serial_list(reader, serial);
        } else {
            read_serial_counter(reader, serial);
        }
    }

    // allow_keys() admits the keys of both serial sources, so finish() stays silent about one that
    // belongs to the other. Here such a key is refused with a reason.
    void refuse_keys(TableReader &reader, std::initializer_list<const char *> keys,
                     const std::string &why) {
        for (const char *key : keys) {
            if (reader.has(key)) {
                reader.fail(key, why);
            }
        }
    }

    // The order matters: counter_limit() is asked once format, width and template are known, and
    // its answer bounds start and last. Each part that fails returns early, since the later ones
    // would be judged against a wrong limit.
    void read_serial_counter(TableReader &reader, SerialStep &serial) {
        serial.source = SerialSource::Counter;
        const std::optional<std::string> format =
            reader.choice("format", {"le", "be", "text"}, true);
        if (!format) {
            return;
        }
        serial.format = *format == "le"   ? SerialFormat::LittleEndian
                        : *format == "be" ? SerialFormat::BigEndian
                                          : SerialFormat::Text;
        if (serial.format == SerialFormat::Text) {
            serial.text_template = reader.text("template", true).value_or("");
            // The missing template was reported by text() just above; going on would add a second
            // complaint about the same thing.
            if (!reader.has("template")) {
                return;
            }
        } else {
            refuse_keys(reader, {"template"}, "only a counter of format \"text\" takes one");
            if (serial.width > 8) {
                reader.fail("width", "a binary counter is at most 8 bytes wide");
                return;
            }
        }
        uint64_t limit = 0;
        try {
            limit = counter_limit(serial);
        } catch (const std::invalid_argument &e) {
            // The same failure is blamed on the key that sets the limit: the template for text,
            // the width for binary numbers.
            reader.fail(serial.format == SerialFormat::Text ? "template" : "width", e.what());
            return;
        }
        // TOML integers are signed 64-bit, so a larger limit cannot be written in the recipe and
        // is cut to INT64_MAX for the checks of start and last.
        const int64_t top = static_cast<int64_t>(std::min<uint64_t>(limit, INT64_MAX));
        const auto start = reader.integer("start", 0, top, true);
        serial.step = static_cast<uint64_t>(reader.integer("increment", 1, INT64_MAX).value_or(1));
        const auto last = reader.integer("last", 0, top);
        if (!start) {
            return;
        }
        serial.start = static_cast<uint64_t>(*start);
        // Without "last" the counter may run to the full limit, even beyond INT64_MAX. As start is
        // at most top, the comparison below can fail only for a "last" given in the recipe.
        serial.last = last ? static_cast<uint64_t>(*last) : limit;
        if (serial.last < serial.start) {
            reader.fail("last", "is below start");
        }
    }

    void read_serial_list(TableReader &reader, SerialStep &serial) {
        serial.source = SerialSource::List;
        refuse_keys(reader, {"start", "increment", "last", "template"},
                    "a list step takes its values from the list file");
        const std::optional<std::string> format = reader.choice("format", {"hex", "text"}, true);
        // Read before the test of format, so mistakes in both keys show in one run.
        serial.list_file = file_key(reader, "list", false);
        if (!format || serial.list_file.empty()) {
            return;
        }
        serial.format = *format == "hex" ? SerialFormat::Hex : SerialFormat::Text;
        const InputFile &file = recipe_.file(serial.list_file);
        if (file.sha256.empty()) {
            return;
        }
        read_list_values(file, serial);
        // A list whose lines are all bad ends up without values too, but those lines have their
        // own messages. So this one appears only if nothing at all was reported so far.
        if (serial.values.empty() && problems_.empty()) {
            reader.fail("list", file.resolved + ": holds no value");
        }
    }

    // One value a line; blank lines are skipped, and blanks around a value are no part of it.
    void read_list_values(const InputFile &file, SerialStep &serial) {
        const std::string text(file.bytes.begin(), file.bytes.end());
        std::set<std::vector<uint8_t>> seen;
        size_t line_number = 0;
        for (size_t at = 0; at < text.size();) {
            // The last line may lack its newline: find() then gives npos, and min() turns that
            // into the end of the text. For "A1\r\nB2" the first line ends at 3 and the next
            // starts at 4; the second ends at 6, which puts at on 7 and ends the loop.
            const size_t end = std::min(text.find('\n', at), text.size());
            std::string_view line(text.data() + at, end - at);
            at = end + 1;
            ++line_number;
            const size_t first = line.find_first_not_of(" \t\r");
            if (first == line.npos) {
                continue;
            }
            // The carriage return counts as a blank, so files with Windows line ends give the same
            // values.
            line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
            const Where where{static_cast<uint32_t>(line_number), 0, "value"};
            try {
                std::vector<uint8_t> value = list_value(line, serial.format, serial.width);
                // Compared after conversion, as the bytes that would be written, so two spellings
                // of one number count as a repeat. Throwing hands the message to the catch below,
                // which adds file and line.
                if (!seen.insert(value).second) {
                    throw std::invalid_argument("'" + std::string(line) + "' comes twice");
                }
                serial.values.push_back(std::move(value));
            } catch (const std::invalid_argument &e) {
                // Filed under the list file with its own line number, blank lines included,
                // because the recipe's line would not help to find the bad value. Reading goes on
                // with the next line.
                problems_.add_in(file.resolved, where, e.what());
            }
        }
    }

    Problems problems_;
    std::set<std::string> images_; // files whose image ranges were worked out (or refused)
    std::string folder_;
    // Held by reference, so the caller's Checks has to live until load() is done.
    const Checks &checks_;
    Recipe recipe_;
};

} // namespace

Recipe parse_recipe(std::span<const uint8_t> bytes, const std::string &path,
                    const std::string &folder, const Checks &checks) {
    const std::string_view text(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    // Must run before toml::parse(): it keeps from the parser the input that would lead it into
    // the branch that aborts the program.
    if (const std::optional<Where> where = unsafe_character(text)) {
        throw RecipeError({Problem{path, *where,
                                   "a character other than ASCII may stand only inside a string "
                                   "or a comment (and not first after a line-ending backslash)"}});
    }
    toml::table root;
    try {
        // The parser throws at the first syntax error, so such a recipe yields a single problem,
        // whereas Loader collects several.
        root = toml::parse(text, path);
    } catch (const toml::parse_error &e) {
        const toml::source_region &source = e.source();
        throw RecipeError({Problem{path, Where{source.begin.line, source.begin.column, {}},
                                   std::string(e.description())}});
    }
    return Loader(path, folder, checks).load(root, bytes);
}

Recipe load_recipe(const std::string &path, const Checks &checks) {
    std::vector<uint8_t> bytes;
    try {
        bytes = checks.read_file(path, std::nullopt);
    } catch (const std::exception &e) {
        // No file and no position are given, since the message from read_file() names the file
        // itself.
        throw RecipeError({Problem{{}, {}, e.what()}});
    }
    // A bare "line.toml" has an empty parent path, which parse_recipe() takes as the current
    // folder.
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    return parse_recipe(bytes, path, folder.string(), checks);
}

} // namespace kvat::recipe
