// `kvat job check`: a recipe checked without a port, and the checks the recipe borrows from the
// tool (Intel HEX, configuration fields), so that a run checks it the same way.
#pragma once

#include <string>

#include "console.hpp"
#include "recipe.hpp"

namespace kvat {

recipe::Checks recipe_checks();

// Prints the plan (or every problem) and returns the exit code.
int run_job_check(const std::string &path, Console &console);

} // namespace kvat
