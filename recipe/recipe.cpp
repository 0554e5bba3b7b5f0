/*
 * Puts ranges, step kinds and the problems found in a recipe into words. Problem::text makes one
 * line of a problem, RecipeError joins such lines into its message while keeping the list itself,
 * and Problems::sorted gives the order for showing them.
 */
#include "recipe.hpp"

#include <algorithm>
#include <cstdio>

#include "recipe_check.hpp"

namespace kvat::recipe {

namespace {

std::string problems_text(const std::vector<Problem> &problems) {
    std::string text;
    for (const Problem &problem : problems) {
        text += (text.empty() ? "" : "\n") + problem.text();
    }
    return text;
}

} // namespace

// Both ends are inclusive, hence the minus one: an end() of 0x08001000 prints as 0x08000FFF. The
// text takes 22 characters, which fits the buffer.
std::string range_text(const Range &range) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%08X..0x%08X", range.address,
                  static_cast<uint32_t>(range.end() - 1));
    return text;
}

std::string Problem::text() const {
    if (file.empty()) {
        return message; // the message names the file itself
    }
    std::string out = file;
    if (where.line != 0) {
        out += ":" + std::to_string(where.line);
        if (where.column != 0) {
            out += ":" + std::to_string(where.column);
        }
    }
    out += ": ";
    if (!where.field.empty()) {
        out += where.field + ": ";
    }
    return out + message;
}

// The base class is initialised before the member, so the text is built from problems before the
// list is moved away.
RecipeError::RecipeError(std::vector<Problem> problems)
    : std::runtime_error(problems_text(problems)), problems_(std::move(problems)) {}

std::vector<Problem> Problems::sorted() const {
    std::vector<Problem> out = list;
    std::stable_sort(out.begin(), out.end(), [&](const Problem &a, const Problem &b) {
        const bool a_other = a.file != file;
        const bool b_other = b.file != file;
        if (a_other != b_other) {
            return b_other;
        }
        if (a_other) {
            return false; // files named by the recipe keep the order they were read in
        }
        return std::pair(a.where.line, a.where.column) < std::pair(b.where.line, b.where.column);
    });
    return out;
}

// Both option byte kinds share one name, so the name alone does not lead back to a kind.
const char *step_name(StepKind kind) {
    switch (kind) {
    case StepKind::Connect:
        return "connect";
    case StepKind::Erase:
        return "erase";
    case StepKind::Write:
        return "write";
    case StepKind::Verify:
        return "verify";
    case StepKind::OptionBytesCheck:
    case StepKind::OptionBytesWrite:
        return "option-bytes";
    case StepKind::Config:
        return "config";
    case StepKind::Project:
        return "project";
    case StepKind::Offline:
        return "offline";
    case StepKind::Firmware:
        return "firmware";
    case StepKind::Serial:
        return "serial";
    }
    return "?";
}

} // namespace kvat::recipe
