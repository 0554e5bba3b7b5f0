// Fuzzes the recipe reader with arbitrary text. It must give a recipe that keeps the promises of
// the checks, or refuse with a RecipeError whose every problem names a place in the text; no
// other exception may come out. The files a recipe names are made up here, with fixed bytes, so
// that the seeds can pin them and mutations reach the steps.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "recipe.hpp"
#include "serial_number.hpp"

using namespace kvat_fuzz;
using namespace kvat::recipe;

namespace {

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Raw binaries are 64 bytes of 0x5A; "*.hex" covers 32 bytes at 0x08001000; "*.txt" lists two
// MAC addresses.
Checks fake_checks() {
    Checks checks;
    checks.read_file = [](const std::string &path,
                          std::optional<uint32_t>) -> std::vector<uint8_t> {
        if (ends_with(path, "none")) {
            throw std::runtime_error(path + ": no such file");
        }
        if (ends_with(path, ".txt")) {
            const std::string text = "00:11:22:33:44:55\n00:11:22:33:44:56\n";
            return {text.begin(), text.end()};
        }
        if (ends_with(path, ".hex")) {
            const std::string text = ":0400000508000000EF\n:00000001FF\n";
            return {text.begin(), text.end()};
        }
        return std::vector<uint8_t>(64, 0x5A);
    };
    checks.is_ihex = [](std::string_view path, std::string_view) {
        return ends_with(path, ".hex");
    };
    checks.ihex_ranges = [](std::string_view) { return std::vector<Range>{{0x08001000, 32}}; };
    checks.config_value = [](std::string_view field, std::string_view) {
        if (field != "buzzer" && field != "vendor") {
            throw std::invalid_argument("unknown configuration field");
        }
    };
    return checks;
}

void check_recipe_kept_its_promises(const Recipe &recipe) {
    FUZZ_CHECK(!recipe.name.empty() && recipe.baud > 0);
    FUZZ_CHECK(!recipe.steps.empty());
    bool connected = false;
    for (const Step &step : recipe.steps) {
        connected = connected || step.kind == StepKind::Connect;
        std::vector<Range> ranges = step.ranges;
        if (step.kind == StepKind::Write || step.kind == StepKind::Verify) {
            FUZZ_CHECK(recipe.files.contains(step.file));
            ranges = recipe.file(step.file).ranges;
            FUZZ_CHECK(!ranges.empty());
        }
        if (step.kind == StepKind::Erase || step.kind == StepKind::Write ||
            step.kind == StepKind::Verify || step.kind == StepKind::Serial) {
            FUZZ_CHECK(connected && recipe.flash);
        }
        for (const Range &range : ranges) {
            FUZZ_CHECK(range.length > 0 && recipe.flash->contains(range));
        }
        if (step.kind == StepKind::Serial) {
            const SerialStep &serial = step.serial;
            FUZZ_CHECK(serial_count(serial) > 0);
            FUZZ_CHECK(ranges.size() == 1 && ranges[0].length == serial.width);
            const SerialDate date;
            FUZZ_CHECK(serial_value(serial, 0, date).size() == serial.width);
            FUZZ_CHECK(serial_value(serial, serial_count(serial) - 1, date).size() == serial.width);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const Checks checks = fake_checks();
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    try {
        check_recipe_kept_its_promises(parse_recipe({data, size}, "fuzz.toml", "", checks));
    } catch (const RecipeError &error) {
        const size_t lines = 1 + static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
        FUZZ_CHECK(!error.problems().empty());
        for (const Problem &problem : error.problems()) {
            FUZZ_CHECK(!problem.message.empty());
            FUZZ_CHECK(problem.file != "fuzz.toml" || problem.where.line <= lines + 1);
        }
    }
    return 0;
}
