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
// Every problem on standard error and, with --json, in the error document; the exit code.
int report_recipe_problems(const recipe::RecipeError &e, Console &console);

} // namespace kvat
