// Checks of option values that the commands' options share. For the .cpp files that parse
// options: it brings in CLI11.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace kvat {

// An empty name would be taken for one not given (no log, a dump instead of a file, every
// board instead of one) or for a folder: a script's unset variable must not quietly change
// what the command does.
inline const CLI::Validator &not_empty() {
    static const CLI::Validator check(
        [](const std::string &value) {
            return value.empty() ? std::string("may not be empty") : std::string();
        },
        "");
    return check;
}

} // namespace kvat
