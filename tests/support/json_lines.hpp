// JSON-lines output and logs, one document a line.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kvat_test {

// Blank lines are not skipped: parse throws on an empty or malformed line, so bad output fails the
// calling test.
inline std::vector<nlohmann::json> json_lines(std::istream &in) {
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

inline std::vector<nlohmann::json> json_text_lines(const std::string &text) {
    std::istringstream in(text);
    return json_lines(in);
}

// A file that cannot be opened reads as no lines, giving an empty vector, not an error.
inline std::vector<nlohmann::json> json_file_lines(const std::string &path) {
    std::ifstream in(path);
    return json_lines(in);
}

} // namespace kvat_test
