// What a checked recipe will do, as `kvat job check` shows it: lines for people, a JSON document
// for scripts and for the records of a run.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "recipe.hpp"

namespace kvat::recipe {

std::string plan_text(const Recipe &recipe);
nlohmann::ordered_json plan_json(const Recipe &recipe);

} // namespace kvat::recipe
