/*
 * Checks a recipe without running it and reports either its plan or its problems. recipe_checks
 * bundles the tool's own file reading, HEX parsing and field parsing into callbacks for the recipe
 * loader. A real job run loads its recipe with the same callbacks and reports failures through the
 * same function, so both accept and refuse the same recipes.
 */
#include "job_check.hpp"

#include <nlohmann/json.hpp>

#include "errors.hpp"
#include "image.hpp"
#include "interrupt.hpp"
#include "plan.hpp"
#include "records.hpp"

namespace kvat {

namespace {

// Reduces a HEX text to the address ranges it fills, dropping the data. The end is summed in 64
// bits, so one byte at 0xFFFFFFFF passes and two do not.
std::vector<recipe::Range> ihex_ranges(std::string_view text) {
    std::vector<recipe::Range> ranges;
    for (const Segment &segment : parse_ihex(text)) {
        if (uint64_t{segment.address} + segment.data.size() > uint64_t{UINT32_MAX} + 1) {
            throw InputError("data beyond the 32-bit address space");
        }
        ranges.push_back({segment.address, static_cast<uint32_t>(segment.data.size())});
    }
    return ranges;
}

// Called for its exception alone: the parsed change is thrown away. It joins field and value just
// as step_jobs does for a run, so a value accepted here parses there too.
void check_config_value(std::string_view field, std::string_view value) {
    parse_field_change(std::string(field) + "=" + std::string(value));
}

nlohmann::ordered_json problems_json(const std::vector<recipe::Problem> &problems) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const recipe::Problem &problem : problems) {
        list.push_back({{"file", problem.file},
                        {"line", problem.where.line},
                        {"column", problem.where.column},
                        {"field", problem.where.field},
                        {"message", problem.message}});
    }
    return list;
}

bool is_ihex(std::string_view path, std::string_view bytes) {
    return is_ihex_path(path) || looks_like_ihex(bytes);
}

// A known load address bounds how much may be read; without one the default SizeLimit applies.
std::vector<uint8_t> read_input(const std::string &path, std::optional<uint32_t> address) {
    return read_file(path, address ? address_space_above(*address) : SizeLimit{});
}

} // namespace

// The functions are matched by position, so their order here must follow that of recipe::Checks.
recipe::Checks recipe_checks() {
    return recipe::Checks{read_input, is_ihex, ihex_ranges, check_config_value};
}

// Only RecipeError is turned into a report and an exit code here; other exceptions pass to the
// caller.
int run_job_check(const std::string &path, Console &console) {
    try {
        const recipe::Recipe recipe = recipe::load_recipe(path, recipe_checks());
        console.text(recipe::plan_text(recipe));
        if (console.json()) {
            console.document(recipe::plan_json(recipe));
        }
        return kExitOk;
    } catch (const recipe::RecipeError &e) {
        return report_recipe_problems(e, console);
    }
}

int report_recipe_problems(const recipe::RecipeError &e, Console &console) {
    // A recipe or input that blocked (a FIFO nobody writes) gave up because a stop was asked for.
    throw_if_interrupted();
    for (const recipe::Problem &problem : e.problems()) {
        console.error_line("kvat: error: " + problem.text());
    }
    if (console.json()) {
        // The CommandError is never thrown; it only gives the document the usual error shape, to
        // which the list of problems is then added.
        nlohmann::ordered_json doc =
            error_document(CommandError(kExitUsage, "recipe_invalid", e.what()));
        doc["error"]["problems"] = problems_json(e.problems());
        console.document(doc);
    }
    return kExitUsage;
}

} // namespace kvat
